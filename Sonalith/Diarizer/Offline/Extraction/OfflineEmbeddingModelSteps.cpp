// The extractor's layer over the filter-bank and embedding models: checks, shapes, inputs, calls.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Platform/NeuralRuntime/BatchPrediction.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

// Dimension i of the fallback, repeating its last entry past its end and never below 1; an empty
// fallback gives 1.
int64_t fallbackAt(const std::vector<int64_t>& fallback, std::size_t i) {
  if (fallback.empty()) return 1;
  return std::max<int64_t>(1, i < fallback.size() ? fallback[i] : fallback.back());
}

// For example {1, 1, 80000} becomes "1×1×80000", used only in the configuration log line.
std::string joinShape(const std::vector<int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00d7" : "") + std::to_string(shape[i]);
  return text;
}

// Passes through only a present feature of multi-array type; anything else becomes null, which the
// constructor treats as missing.
const platform::FeatureDescription* arrayFeature(const platform::FeatureDescription* f) {
  return f && f->type == platform::FeatureType::multiArray ? f : nullptr;
}

}  // namespace

// Prefers the last dimension when it is fixed (≥ 1), then the one before it; for example {1, 589,
// -1} gives 589, and a missing or empty constraint gives the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<platform::ShapeConstraint>& constraint,
                                                       int64_t fallback) {
  if (!constraint || constraint->shape.empty()) return fallback;
  const auto& shape = constraint->shape;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Rank of the constraint: the first enumerated shape's length, else the shape's, else the number
// of size ranges, so 0 when none is declared.
int64_t OfflineEmbeddingExtractor::dimensionHint(const platform::ShapeConstraint& c) {
  if (!c.enumeratedShapes.empty() && !c.enumeratedShapes.front().empty()) {
    return static_cast<int64_t>(c.enumeratedShapes.front().size());
  }
  if (!c.shape.empty()) return static_cast<int64_t>(c.shape.size());
  return static_cast<int64_t>(c.sizeRanges.size());
}

// Keeps fixed dimensions and fills the others position by position from the fallback; {-1, 1, 0}
// with fallback {1, 1, 80000} gives {1, 1, 80000}.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
  std::vector<int64_t> out;
  if (shape.empty()) {
    for (std::size_t i = 0; i < fallback.size(); ++i) out.push_back(fallbackAt(fallback, i));
    return out;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) out.push_back(shape[i] >= 1 ? shape[i] : fallbackAt(fallback, i));
  return out;
}

// Same precedence as dimensionHint, with size ranges contributing their lower bounds where those
// are at least 1.
std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const platform::ShapeConstraint& c,
                                                               const std::vector<int64_t>& fallback) {
  if (!c.enumeratedShapes.empty() && !c.enumeratedShapes.front().empty()) {
    return sanitizedShape(c.enumeratedShapes.front(), fallback);
  }
  if (!c.shape.empty()) return sanitizedShape(c.shape, fallback);
  if (!c.sizeRanges.empty()) {
    std::vector<int64_t> out;
    for (std::size_t i = 0; i < c.sizeRanges.size(); ++i) {
      out.push_back(c.sizeRanges[i].lower >= 1 ? c.sizeRanges[i].lower : fallbackAt(fallback, i));
    }
    return out;
  }
  return sanitizedShape(std::vector<int64_t>{}, fallback);
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::Model> fbankModel,
                                                     std::shared_ptr<platform::Model> embeddingModel,
                                                     PLDATransform pldaTransform, const OfflineDiarizerConfig& config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(config),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Logs then throws processingFailed; used for a model that is present but lacks a required input
  // or output.
  const auto refuse = [this](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
  };
  if (!fbankModel_ || !embeddingModel_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer embedding");
  if (!pldaTransform_.pldaRhoModel()) throw OfflineDiarizationError::modelNotLoaded("PldaRho");
  const auto& fbank = fbankModel_->modelDescription();
  const auto& embedding = embeddingModel_->modelDescription();

  const auto* audio = arrayFeature(fbank.input(fbankInputName_));
  if (!audio) refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  windowSamples_ = config_.checkedSamplesPerWindow();
  const auto& audioShape = audio->multiArrayConstraint.shapeConstraint;
  // The model's fixed sample count capped at the window length and floored at 1; a model declaring
  // 160000 with an 80000-sample window uses 80000.
  audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audioShape, windowSamples_), windowSamples_));
  {
    // At least rank 3, with the sample count last, so an undeclared shape becomes {1, 1,
    // audioSampleCount_}.
    const int64_t rank = std::max<int64_t>(3, dimensionHint(audioShape));
    std::vector<int64_t> fallback(static_cast<std::size_t>(rank - 1), 1);
    fallback.push_back(audioSampleCount_);
    fbankInputShape_ = sanitizedShape(audioShape, fallback);
  }
  if (!arrayFeature(fbank.output(fbankOutputName_))) refuse("FBANK model missing `fbank_features` multiarray output");
  if (!arrayFeature(embedding.input(fbankFeatureName_))) refuse("Embedding model missing `fbank_features` multiarray input");
  const auto* weights = arrayFeature(embedding.input(weightInputName_));
  if (!weights) refuse("Embedding model missing `weights` multiarray input");
  const auto& weightShape = weights->multiArrayConstraint.shapeConstraint;
  // Weight frames from the declared shape, with the constant here used when neither of its last
  // two dimensions is fixed.
  weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weightShape, 589));
  {
    // At least rank 2, so an undeclared weight shape becomes {1, weightFrameCount_}.
    const int64_t rank = std::max<int64_t>(2, dimensionHint(weightShape));
    std::vector<int64_t> fallback(static_cast<std::size_t>(rank - 1), 1);
    fallback.push_back(weightFrameCount_);
    weightInputShape_ = sanitizedShape(weightShape, fallback);
  }
  // Kept in [1, 32]; extractEmbeddings clamps its own batch sizes against this limit.
  modelBatchLimit_ = std::min(32, std::max(1, config_.embedding.batchSize));
  // The embedding output is checked for presence only; its layout and type are handled when
  // reading it.
  if (!embedding.output(embeddingOutputName_)) refuse("Embedding model missing `embedding` multiarray output");
  logger_.debug("Offline embedding configured with FBANK input " + fbankInputName_ + "[" + joinShape(fbankInputShape_) +
                "] \u2192 " + fbankOutputName_ + "; embedding consumes " + fbankFeatureName_ + " + " + weightInputName_ +
                "[" + joinShape(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName_);
}

platform::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
  auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, platform::MultiArrayDataType::Float32);
  // Copies at most the array's size, the model's sample count and the given length from the start;
  // positions past that are not written here.
  const int64_t count = std::max<int64_t>(0, std::min({array.count(), audioSampleCount_, length}));
  memoryOptimizer_->optimizedCopy(std::span(chunk, static_cast<std::size_t>(count)), array, 0, false);
  return array;
}

platform::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, platform::MultiArrayDataType::Float32);
  // Weights longer than the model's frame count are cut at weightFrameCount_.
  const auto count = std::max<int64_t>(
      0, std::min({array.count(), weightFrameCount_, static_cast<int64_t>(weights.size())}));
  memoryOptimizer_->optimizedCopy(std::span(weights.data(), static_cast<std::size_t>(count)), array, 0, false);
  return array;
}

std::vector<platform::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<platform::MultiArray>& audioArrays) const {
  // An empty batch returns without calling the model.
  if (audioArrays.empty()) return {};
  std::vector<ZeroCopyDiarizerFeatureProvider> providers;
  // Reserving first keeps every provider at a fixed address, so the pointers collected below stay
  // valid.
  providers.reserve(audioArrays.size());
  std::vector<const platform::FeatureProvider*> inputs;
  for (const auto& array : audioArrays) {
    providers.emplace_back(std::map<std::string, platform::FeatureValue>{{fbankInputName_, platform::FeatureValue(array)}});
    prefetchToNeuralEngine(array);
  }
  for (const auto& p : providers) inputs.push_back(&p);
  // One batched prediction; result i is expected to answer input i, which the count check below
  // enforces.
  const auto results = platform::predictions(*fbankModel_, inputs);
  if (results.size() != audioArrays.size()) {
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  }
  std::vector<platform::MultiArray> features;
  features.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto array = results[i].multiArray(fbankOutputName_);
    if (!array) {
      throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName_ +
                                                      " output at batch index " + std::to_string(i));
    }
    features.push_back(std::move(*array));
  }
  return features;
}

// A batch of one either yields exactly one result or throws, so front() always has an element.
platform::MultiArray OfflineEmbeddingExtractor::runFbankModel(const platform::MultiArray& audioArray) const {
  return runFbankBatch({audioArray}).front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const platform::MultiArray& fbankFeatures,
                                                                const platform::MultiArray& weightsArray) const {
  // Both inputs go into one provider under the names the constructor checked.
  const ZeroCopyDiarizerFeatureProvider provider(
      {{fbankFeatureName_, platform::FeatureValue(fbankFeatures)}, {weightInputName_, platform::FeatureValue(weightsArray)}});
  prefetchToNeuralEngine(fbankFeatures);
  prefetchToNeuralEngine(weightsArray);
  const auto output = embeddingModel_->prediction(provider);
  const auto embedding = output.multiArray(embeddingOutputName_);
  if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName_ + " output");
  // Through the array's strides and type, whatever its layout.
  return readFloats(*embedding);
}

// Runs one default array of the filter-bank input shape through both models with all-zero weights
// and discards the embedding; any exception reaches extractEmbeddings, which logs it and carries
// on.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  const auto audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, platform::MultiArrayDataType::Float32);
  const auto features = runFbankModel(audio);
  (void)runEmbeddingModel(features, prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f)));
}

}  // namespace sonalith
