/*
 * Runs the joint network one encoder frame at a time and reads and checks the outputs of the
 * decoder and joint networks. A missing output, a wrong element count, a wrong element type or an
 * out-of-range duration class raises ASRError::processingFailed. runJointPrepared copies the frame
 * into the reused joint input and binds the three output backings to the options object once per
 * model and token_id buffer. It then predicts and converts the three scalar outputs, reading the
 * top-K lists only on request. normalizeDecoderProjection copies a decoder projection in either of
 * two layouts into a [1, hiddenSize, 1] Float32 array with a strided copy. The extract helpers
 * turn optional outputs into plain vectors.
 */
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"

#include <limits>

#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// True when v lies within the int32 range; both strides given to stridedCopy are checked with it
// first.
bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The returned pointer comes from the value stored in `holder`, so it may be used only while
// `holder` lives. It is nullptr when `key` is absent or its value gives no multi-array.
const MultiArray* multiArrayOutput(const platform::FeatureProvider& output, const std::string& key,
                                   std::optional<platform::FeatureValue>& holder) {
  holder = output.featureValue(key);
  return holder ? holder->multiArrayValue() : nullptr;
}

}  // namespace

ReusableJointInputProvider::ReusableJointInputProvider(MultiArray encoderStep, MultiArray decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

std::optional<platform::FeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
  if (name == "encoder_step") return platform::FeatureValue(encoderStep_);
  if (name == "decoder_step") return platform::FeatureValue(decoderStep_);
  // Any name other than the two step inputs yields nullopt.
  return std::nullopt;
}

// Maps a duration class to its frame advance by indexing the bins. For example, bins {0, 1, 2, 3,
// 4} map index 2 to 2, while index 5 or -1 throws.
int TdtDurationMapping::mapDurationBin(int index, const std::vector<int>& durationBins) {
  if (index < 0 || index >= static_cast<int>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  }
  return durationBins[static_cast<size_t>(index)];
}

bool acceptsBacking(const platform::Model& model, const std::string& name, const MultiArray& backing) {
  const platform::FeatureDescription* output = model.modelDescription().output(name);
  return output && output->type == platform::FeatureType::multiArray &&
         output->multiArrayConstraint.dataType == backing.dataType() &&
         output->multiArrayConstraint.shapeConstraint.allows(backing.shape());
}

MultiArray extractFeatureValue(const platform::FeatureProvider& output, const std::string& key,
                               const std::string& errorMessage) {
  std::optional<platform::FeatureValue> holder;
  const MultiArray* array = multiArrayOutput(output, key, holder);
  if (!array) throw ASRError::processingFailed(errorMessage);
  // Returned by value because `holder`, which owns the output, goes out of scope at return.
  return *array;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                                     const platform::Model& model, float* encoderDestPtr,
                                                     int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const MultiArray& tokenIdBacking, const MultiArray& tokenProbBacking,
                                                     const MultiArray& durationBacking, bool needsTopK) {
  // The frame is written through encoderDestPtr with the given stride. The prediction sees it only
  // if that pointer addresses the storage of inputProvider's encoder step.
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  // Only the token_id buffer's address and the model's address are compared. Replacing just the
  // token_prob or duration backing therefore keeps the earlier bindings.
  if (jointOptionsModel_ != &model || jointOptionsBuffer_ != tokenIdBacking.dataPointer()) {
    jointOptions_.outputBackings.clear();
    for (const auto& [name, backing] : {std::pair<const char*, const MultiArray*>{"token_id", &tokenIdBacking},
                                        {"token_prob", &tokenProbBacking},
                                        {"duration", &durationBacking}}) {
      // An output the model cannot write into its backing stays unbound and is read from the
      // returned provider instead.
      if (acceptsBacking(model, name, *backing)) jointOptions_.outputBackings.emplace(name, *backing);
    }
    jointOptionsModel_ = &model;
    jointOptionsBuffer_ = tokenIdBacking.dataPointer();
  }
  auto output = model.prediction(inputProvider, jointOptions_);

  // The holders keep each output's value alive while its pointer is read below.
  std::optional<platform::FeatureValue> h1, h2, h3;
  const MultiArray* tokenId = multiArrayOutput(output, "token_id", h1);
  if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
  const MultiArray* tokenProb = multiArrayOutput(output, "token_prob", h2);
  if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
  const MultiArray* duration = multiArrayOutput(output, "duration", h3);
  if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
  // Each decision output must hold exactly one element; a batched or vector output throws rather
  // than being truncated.
  if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }

  TdtJointDecision decision;
  // Read through the element accessor so an output of another element type is converted, not
  // reinterpreted.
  decision.token = static_cast<int>(tokenId->value(0));
  decision.probability = static_cast<float>(tokenProb->value(0));
  decision.durationBin = static_cast<int>(duration->value(0));
  // When top-K is not requested, both lists stay nullopt. When it is, both outputs absent is
  // allowed, but one without the other throws. Lists of unequal length also throw; for example, 5
  // ids and 4 logits give "5 vs 4".
  if (needsTopK) {
    auto ids = extractInt32Array(output, "top_k_ids");
    auto logits = extractFloat32Array(output, "top_k_logits");
    if (ids.has_value() != logits.has_value()) {
      throw ASRError::processingFailed(
          "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    if (ids && ids->size() != logits->size()) {
      throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                       " vs " + std::to_string(logits->size()));
    }
    decision.topKIds = std::move(ids);
    decision.topKLogits = std::move(logits);
  }
  return decision;
}

// Accepts rank 3 with batch 1 and Float32 elements, looking for the hidden size on axis 2 first
// and then on axis 1. For example, [1, 1, hiddenSize] picks axis 2 and [1, hiddenSize, 1] picks
// axis 1.
MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection,
                                                         const std::optional<MultiArray>& destination) {
  constexpr int64_t width = TdtDecoderState::hiddenSize;
  const auto& shape = projection.shape();
  if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + formatShape(shape));
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  }
  if (projection.dataType() != MultiArrayDataType::Float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(platform::dataTypeName(projection.dataType())));
  }
  int hiddenAxis;
  if (shape[2] == width) {
    hiddenAxis = 2;
  } else if (shape[1] == width) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + formatShape(shape));
  }
  // The remaining axis is the time axis and must be 1; [1, hiddenSize, 3] throws.
  if (shape[hiddenAxis == 2 ? 1 : 2] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + formatShape(shape));
  }
  MultiArray out;
  // A given destination must already be Float32 with shape exactly [1, hiddenSize, 1], or the call
  // throws. Without one, a new aligned array of that shape is created.
  if (destination) {
    const auto& d = destination->shape();
    if (destination->dataType() != MultiArrayDataType::Float32 || d != std::vector<int64_t>{1, width, 1}) {
      std::string extents;
      for (size_t i = 0; i < d.size(); ++i) extents += (i ? "x" : "") + std::to_string(d[i]);
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + extents);
    }
    out = *destination;
  } else {
    out = ANEMemoryUtils::createAlignedArray({1, width, 1}, MultiArrayDataType::Float32, true);
  }
  // Copies hiddenSize elements along the source's hidden axis into the destination's axis 1, so
  // both source layouts end up with the same layout.
  const int64_t destStride = out.strides()[1];
  const int64_t sourceStride = projection.strides()[static_cast<size_t>(hiddenAxis)];
  if (!fitsInt32(destStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  stridedCopy(projection.data<float>(), sourceStride, out.data<float>(), destStride, width);
  return out;
}

// Returns nullopt for an absent output; a present output of another element type throws, with the
// type's raw value in the message.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const platform::FeatureProvider& output,
                                                                     const std::string& key) {
  std::optional<platform::FeatureValue> holder;
  const MultiArray* array = multiArrayOutput(output, key, holder);
  if (!array) return std::nullopt;
  if (array->dataType() != MultiArrayDataType::Int32) {
    throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                     std::to_string(platform::rawValue(array->dataType())));
  }
  std::vector<int> values(static_cast<size_t>(array->count()));
  // Each element is read through the accessor and narrowed to int.
  for (int64_t i = 0; i < array->count(); ++i) values[static_cast<size_t>(i)] = static_cast<int>(array->value(i));
  return values;
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const platform::FeatureProvider& output,
                                                                         const std::string& key) {
  std::optional<platform::FeatureValue> holder;
  const MultiArray* array = multiArrayOutput(output, key, holder);
  if (!array) return std::nullopt;
  if (array->dataType() != MultiArrayDataType::Float32) {
    throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                     std::to_string(platform::rawValue(array->dataType())));
  }
  // A Float32 output is returned as its float elements.
  return array->toFloats();
}

}  // namespace sonalith
