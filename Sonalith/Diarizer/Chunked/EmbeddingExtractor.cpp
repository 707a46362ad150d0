/*
 * Runs the embedding model once per speaker mask. For each getEmbeddings call the audio is copied
 * into a fresh aligned waveform array and repeated to full length. Each mask is written to row 0
 * of a mask array, cut to the frames the real audio covers and repeated the same way, so it lines
 * up with the repeated waveform. The first embedding in each prediction is read out. Light masks
 * and predictions without an "embedding" output give an all-zero vector, so the result has one
 * entry per mask row, in order.
 */
#include "Sonalith/Diarizer/Chunked/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Sonalith/Shared/DiarizerError.hpp"

namespace sonalith {

namespace {

// Repeats the first `filled` values of `data` until `length` are filled, doubling each time.
void repeatToFill(float* data, int64_t filled, int64_t length) {
  // The source and destination never overlap because count <= filled. Example: filled 3, length 10
  // copies 3, 3, then 1 value; filled 0 leaves the data as it is.
  while (filled > 0 && filled < length) {
    const int64_t count = std::min(length - filled, filled);
    std::memcpy(data + filled, data, static_cast<std::size_t>(count) * sizeof(float));
    filled += count;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, platform::MultiArray& buffer) {
  // [3, 160000] rows are contiguous: 160000 is a multiple of the tile size.
  float* data = buffer.data<float>();
  // Audio shorter than waveformLength is repeated afterwards; a clip of a quarter of it doubles to
  // half, then to full.
  const auto filled = std::min<int64_t>(static_cast<int64_t>(audio.size()), buffer.count());
  // Empty audio has no data pointer to copy from.
  if (filled > 0) std::memcpy(data, audio.data(), static_cast<std::size_t>(filled) * sizeof(float));
  repeatToFill(data, filled, waveformLength);
}

int64_t EmbeddingExtractor::coveredFrames(int64_t maskFrames, int64_t samples) {
  // In 128 bits: a clip of any length must not overflow the product.
  const auto covered = (static_cast<__int128>(maskFrames) * samples + waveformLength / 2) / waveformLength;
  // Capped at maskFrames, so audio longer than waveformLength covers the whole mask.
  return static_cast<int64_t>(std::min<__int128>(maskFrames, covered));
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const platform::MultiArray& output,
                                                                 int64_t speakerIndex) {
  const int64_t first = speakerIndex * embeddingLength;
  // Embeddings are laid out in rows of embeddingLength, so row r starts at r × embeddingLength; an
  // output shorter than that row is processingFailed.
  if (output.count() < first + embeddingLength) {
    throw DiarizerError::processingFailed("\"embedding\" has " + std::to_string(output.count()) +
                                          " values, fewer than " + std::to_string(first + embeddingLength));
  }
  std::vector<float> embedding(static_cast<std::size_t>(embeddingLength));
  // Fast path only for Float32 whose first and last values of the row are embeddingLength - 1
  // apart in storage; otherwise value() reads each element through the array's own layout and
  // type.
  const bool rowContiguous = output.dataType() == platform::MultiArrayDataType::Float32 &&
                             output.offsetOfLinearIndex(first + embeddingLength - 1) - output.offsetOfLinearIndex(first) ==
                                 embeddingLength - 1;
  if (rowContiguous) {
    std::memcpy(embedding.data(), output.data<float>() + output.offsetOfLinearIndex(first),
                embedding.size() * sizeof(float));
  } else {
    for (int64_t k = 0; k < embeddingLength; ++k) {
      embedding[static_cast<std::size_t>(k)] = static_cast<float>(output.value(first + k));
    }
  }
  return embedding;
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio, const FrameRows& masks,
                                                                  float minActivityThreshold) {
  if (!wespeakerModel_) throw DiarizerError(DiarizerError::Code::notInitialized);
  std::vector<std::vector<float>> embeddings;
  // No masks means no model call and no arrays allocated.
  if (masks.rows == 0) return embeddings;
  const int64_t frames = masks.width;
  auto waveform = memoryOptimizer_.createAlignedArray({batchRows, waveformLength}, platform::MultiArrayDataType::Float32);
  auto maskArray = memoryOptimizer_.createAlignedArray({batchRows, frames}, platform::MultiArrayDataType::Float32);
  fillWaveformBuffer(audio, waveform);
  const int64_t covered = coveredFrames(frames, static_cast<int64_t>(audio.size()));
  // Only row 0 of the mask array is ever written; its rows may be padded.
  float* maskRow = maskArray.data<float>();

  embeddings.reserve(static_cast<std::size_t>(masks.rows));
  for (int64_t m = 0; m < masks.rows; ++m) {
    const auto mask = masks.row(m);
    const float weight = std::accumulate(mask.begin(), mask.end(), 0.0f);
    // The weight counts every mask frame, even those past the covered ones. Example: with
    // threshold 10, a sum of 9.5 gives an all-zero vector without running the model.
    if ((!mask.empty() && weight < minActivityThreshold) || (mask.empty() && minActivityThreshold > 0)) {
      embeddings.emplace_back(static_cast<std::size_t>(embeddingLength), 0.0f);
      continue;
    }
    // Zeroing first keeps the row clean between speakers; with 0 covered frames the row stays all
    // zero.
    std::fill(maskRow, maskRow + frames, 0.0f);
    std::memcpy(maskRow, mask.data(), static_cast<std::size_t>(covered) * sizeof(float));
    repeatToFill(maskRow, covered, frames);

    // Both arrays are reused across speakers, so each prediction sees the mask just written.
    const ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", platform::FeatureValue(waveform)}, {"mask", platform::FeatureValue(maskArray)}});
    const auto output = wespeakerModel_->prediction(provider);
    if (const auto embedding = output.multiArray("embedding")) {
      // Only the first embedding row of the output is read.
      embeddings.push_back(extractEmbeddingOptimized(*embedding, 0));
    } else {
      embeddings.emplace_back(static_cast<std::size_t>(embeddingLength), 0.0f);
    }
  }
  return embeddings;
}

}  // namespace sonalith
