#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const platform::Model> decoderModel,
                                       std::shared_ptr<const platform::Model> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState()),
      cState_(zeroState()),
      lastToken_(static_cast<int32_t>(config.blankIdx)) {}

MultiArray UnifiedRnntDecoder::zeroState() const {
  return MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, MultiArrayDataType::Float32);
}

void UnifiedRnntDecoder::reset() {
  hState_ = zeroState();
  cState_ = zeroState();
  lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

MultiArray UnifiedRnntDecoder::extractEncoderStep(const MultiArray& encoded, int64_t t) {
  const int64_t D = encoded.shape()[1];
  MultiArray out({1, D, 1}, MultiArrayDataType::Float32);
  float* o = out.data<float>();
  const auto& s = encoded.strides();
  if (encoded.dataType() == MultiArrayDataType::Float32) {
    const float* in = encoded.data<float>();
    for (int64_t i = 0; i < D; ++i) o[i] = in[t * s[2] + i * s[1]];
  } else {
    const auto view = encoded.view(t * s[2], {1, D, 1}, {s[0], s[1], s[2]});
    readFloats(view, std::span<float>(o, static_cast<std::size_t>(D)));
  }
  return out;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const MultiArray& h,
                                                               const MultiArray& c) const {
  MultiArray targets({1, 1}, MultiArrayDataType::Int32);
  targets.data<int32_t>()[0] = token;
  MultiArray length({1}, MultiArrayDataType::Int32);
  length.data<int32_t>()[0] = 1;
  const auto out = compatPrediction(*decoderModel_, unifiedDecoderFeatures(targets, length, h, c));
  auto decoder = out.multiArray("decoder");
  auto hOut = out.multiArray("h_out");
  auto cOut = out.multiArray("c_out");
  if (!decoder || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
  return {std::move(*decoder), std::move(*hOut), std::move(*cOut)};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, int64_t first,
                                                                     int64_t last, int64_t offset) {
  std::vector<Emission> emissions;
  if (first >= last) return emissions;
  DecoderStep step = runDecoder(lastToken_, hState_, cState_);
  MultiArray baseH = hState_, baseC = cState_;
  int32_t token = lastToken_;
  for (int64_t t = first; t < last; ++t) {
    const MultiArray enc = extractEncoderStep(encoded, t);
    for (int64_t n = 0; n < config_.maxSymbolsPerFrame; ++n) {
      const auto joint = compatPrediction(*jointDecisionModel_, unifiedJointDecisionFeatures(enc, step.out));
      const auto id = joint.multiArray("token_id");
      if (!id) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const auto k = static_cast<int32_t>(id->value(0));
      if (k == config_.blankIdx) break;
      const auto prob = joint.multiArray("token_prob");
      emissions.push_back({k, offset + t, prob ? static_cast<float>(prob->value(0)) : 0.0f});
      baseH = step.h;
      baseC = step.c;
      token = k;
      step = runDecoder(k, step.h, step.c);
    }
  }
  lastToken_ = token;
  hState_ = std::move(baseH);
  cState_ = std::move(baseC);
  return emissions;
}

}  // namespace sonalith
