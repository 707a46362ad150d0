/*
 * Turns 256-value speaker embeddings into 128-value rho rows by running the PLDA-rho network. The
 * list overload checks the model and every length, runs one zero-input warmup prediction, then
 * sends the embeddings to transformBatch in slices of at most 32 and joins the rows in input
 * order. transformBatch copies a slice into an aligned input array, runs one prediction and reads
 * the "rho" output through its own shape and strides. Time spent in the warmup and the predictions
 * is added to the caller's modelSeconds, and the time of the whole call to totalSeconds.
 */
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineVectorMath.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the monotonic clock, in seconds.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<platform::Model> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop, OfflineStageTimings* timings) const {
  // An empty list returns before the model check, so it succeeds even without a model.
  if (embeddings.empty()) return {};
  if (!pldaRhoModel_) throw OfflineDiarizationError::modelNotLoaded("PldaRho");
  // All lengths are checked before any prediction runs: a wrong length at index 40 throws before
  // the first slice is sent.
  for (const auto& e : embeddings) {
    if (e.size() != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
    }
  }
  const auto start = Clock::now();
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  double modelSeconds = 0;
  const auto warmStart = Clock::now();
  // The warmup runs on every call; a failure is only logged, and its time still counts as model
  // time.
  try {
    performWarmup();
  } catch (const std::exception& e) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
  modelSeconds += secondsSince(warmStart);
  // Example: 70 embeddings give slices at s = 0, 32 and 64, with counts 32, 32 and 6.
  for (std::size_t s = 0; s < embeddings.size(); s += maxBatchSize) {
    // A stop request is checked before each slice, not within one.
    throwIfCancelled(stop);
    const auto count = std::min<std::size_t>(maxBatchSize, embeddings.size() - s);
    auto batch = transformBatch(std::span(embeddings).subspan(s, count), &modelSeconds);
    for (auto& row : batch) rows.push_back(std::move(row));
  }
  // Timings are added to, not overwritten, so one record can sum several calls.
  if (timings) {
    timings->modelSeconds += modelSeconds;
    timings->totalSeconds += secondsSince(start);
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
  if (embedding.size() != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  // No timings are passed here, so a single-embedding call records none.
  auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) const {
  // Only a's length is checked; b goes to cosineSimilarity as given.
  if (a.size() != rhoDimension) return 0;
  return cosineSimilarity(a, b);
}

void PLDATransform::performWarmup() const {
  auto input = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                 {1, embeddingDimension}, platform::MultiArrayDataType::Float32);
  // The pooled buffer is zeroed so the warmup input does not depend on what the buffer held
  // before; the prediction's result is discarded.
  std::memset(input.dataPointer(), 0, input.byteCount());
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::FeatureValue(input)}});
  prefetchToNeuralEngine(input);
  (void)pldaRhoModel_->prediction(provider);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch,
                                                               double* modelSeconds) const {
  if (batch.empty()) return {};
  const auto b = static_cast<int64_t>(batch.size());
  // Any batch above maxBatchSize is refused here; the slices made by transform never exceed it.
  if (b > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(b));
  }
  auto input = memoryOptimizer_->createAlignedArray({b, embeddingDimension}, platform::MultiArrayDataType::Float32);
  for (int64_t j = 0; j < b; ++j) {
    // Row j starts at j * strides[0] floats, so any row padding in the aligned layout stays
    // outside the copied data.
    std::memcpy(input.data<float>() + j * input.strides()[0], batch[static_cast<std::size_t>(j)].data(),
                embeddingDimension * sizeof(float));
  }
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::FeatureValue(input)}});
  prefetchToNeuralEngine(input);
  const auto start = Clock::now();
  const auto output = pldaRhoModel_->prediction(provider);
  // Only the prediction is timed; copying into the input is not.
  if (modelSeconds) *modelSeconds += secondsSince(start);
  auto rho = output.multiArray("rho");
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // Read through the array's own layout; a network that answers with other rows is refused.
  const auto& shape = rho->shape();
  // Exactly b rows and at least 128 columns are required; columns past 128 are ignored.
  if (shape.size() != 2 || shape[0] != b || shape[1] < rhoDimension) {
    throw OfflineDiarizationError::processingFailed("PldaRho output \"rho\" has shape " + platform::shapeText(shape) +
                                                    ", expected " + std::to_string(b) + "x" +
                                                    std::to_string(rhoDimension));
  }
  if (rho->dataType() != platform::MultiArrayDataType::Float32) *rho = rho->converted(platform::MultiArrayDataType::Float32);
  const float* base = rho->data<float>();
  const auto& strides = rho->strides();
  std::vector<std::vector<double>> rows(batch.size(), std::vector<double>(rhoDimension));
  for (int64_t j = 0; j < b; ++j) {
    for (int64_t k = 0; k < rhoDimension; ++k) {
      // Element (j, k) is read at j * strides[0] + k * strides[1], so a non-contiguous output is
      // read correctly; each float is widened to double.
      rows[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] = base[j * strides[0] + k * strides[1]];
    }
  }
  return rows;
}

}  // namespace sonalith
