/*
 * Greedy transducer decoding. The prediction network turns the last token and its h/c state into a
 * decoder output and the next state. The joint decision picks a token from that output and one
 * encoder frame. decode walks the frames in order. It emits each non-blank token with its absolute
 * frame and advances the prediction network, until a blank or maxSymbolsPerFrame moves it on to
 * the next frame. Between calls only two things are kept: the last token, and the state that
 * produced the current output. Both are written back only once the whole range succeeds.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include <optional>

#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedFeatureProviders.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Starts like reset(): the first decode feeds blank to the prediction network from the fresh
// state.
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
  MultiArray out({1, encoded.shape()[1], 1}, MultiArrayDataType::Float32);
  extractEncoderStepInto(encoded, t, out);
  return out;
}

void UnifiedRnntDecoder::extractEncoderStepInto(const MultiArray& encoded, int64_t t, const MultiArray& out) {
  const int64_t D = encoded.shape()[1];
  float* o = out.data<float>();
  const auto& s = encoded.strides();
  if (encoded.dataType() == MultiArrayDataType::Float32) {
    const float* in = encoded.data<float>();
    // Only batch 0 is read, so stride 0 is unused. For a contiguous [1, D, T] with strides {D·T,
    // T, 1}, element i of frame t sits at i·T + t.
    for (int64_t i = 0; i < D; ++i) o[i] = in[t * s[2] + i * s[1]];
  } else {
    // For other element types, a strided [1, D, 1] view starting at frame t is read into the D
    // floats of `out` by readFloats.
    const auto view = encoded.view(t * s[2], {1, D, 1}, {s[0], s[1], s[2]});
    readFloats(view, std::span<float>(o, static_cast<std::size_t>(D)));
  }
}

// The steps' inputs and output arrays, kept from one decode to the next. The decoder's state
// outputs go into a set of arrays no live state is in: not the state kept between calls (which a
// failed call leaves as it was), nor the one decode resumes from, nor the one it reads.
struct UnifiedRnntDecoder::Steps {
  MultiArray targets{std::vector<int64_t>{1, 1}, MultiArrayDataType::Int32};
  platform::DictionaryFeatureProvider decoderIn, jointIn;
  StepOutputBuffers decoderOut, jointOut;
  std::optional<MultiArray> encoderStep;
  Steps(const platform::Model& decoder, const platform::Model& joint)
      : decoderOut(decoder, {"h_out", "c_out"}, {"decoder"}, 3), jointOut(joint, {}, {"token_id", "token_prob"}) {
    MultiArray length({1}, MultiArrayDataType::Int32);
    length.data<int32_t>()[0] = 1;
    decoderIn = unifiedDecoderFeatures(targets, length, targets, targets);
  }
};

UnifiedRnntDecoder::~UnifiedRnntDecoder() = default;

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const MultiArray& h, const MultiArray& c,
                                                               Steps& steps) const {
  // The token is written into the targets array held by Steps; runDecoder never sets it again on
  // decoderIn.
  steps.targets.data<int32_t>()[0] = token;
  steps.decoderIn.set("h_in", h);
  steps.decoderIn.set("c_in", c);
  const auto out = compatPrediction(*decoderModel_, steps.decoderIn, steps.decoderOut.freeOptions());
  auto decoder = out.multiArray("decoder");
  auto hOut = out.multiArray("h_out");
  auto cOut = out.multiArray("c_out");
  if (!decoder || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
  return {std::move(*decoder), std::move(*hOut), std::move(*cOut)};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, int64_t first,
                                                                     int64_t last, int64_t offset) {
  std::vector<Emission> emissions;
  // An empty range leaves the state untouched and builds no step buffers.
  if (first >= last) return emissions;
  if (!steps_) steps_ = std::make_unique<Steps>(*decoderModel_, *jointDecisionModel_);
  Steps& steps = *steps_;
  // base tracks the input state of the prediction that produced `step`; that input, not step's
  // output state, is what gets stored.
  std::pair<MultiArray, MultiArray> base{hState_, cState_};
  // Recomputes the decoder output the last call ended on, from lastToken_ and its input state.
  DecoderStep step = runDecoder(lastToken_, hState_, cState_, steps);
  int32_t token = lastToken_;
  const int64_t D = encoded.shape()[1];
  // Allocated again only when D changes. It is set on jointIn once and refilled in place for each
  // frame.
  if (!steps.encoderStep || steps.encoderStep->shape()[1] != D)
    steps.encoderStep.emplace(std::vector<int64_t>{1, D, 1}, MultiArrayDataType::Float32);
  const MultiArray& enc = *steps.encoderStep;
  steps.jointIn.set("encoder_step", enc);
  for (int64_t t = first; t < last; ++t) {
    extractEncoderStepInto(encoded, t, enc);
    for (int64_t n = 0; n < config_.maxSymbolsPerFrame; ++n) {
      steps.jointIn.set("decoder_step", step.out);
      const auto joint = compatPrediction(*jointDecisionModel_, steps.jointIn, steps.jointOut.options(0));
      const auto id = joint.multiArray("token_id");
      if (!id) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const auto k = static_cast<int32_t>(id->value(0));
      // Blank ends this frame without advancing the prediction network, so the next frame reuses
      // step.out.
      if (k == config_.blankIdx) break;
      const auto prob = joint.multiArray("token_prob");
      emissions.push_back({k, offset + t, prob ? static_cast<float>(prob->value(0)) : 0.0f});
      // Trace: starting from blank and h0, which give out0 and h1, token 5 is emitted. base
      // becomes h1, and step comes from feeding 5 at h1. A later decode recomputes that step by
      // feeding 5 at h1 again.
      base = {step.h, step.c};
      token = k;
      step = runDecoder(k, step.h, step.c, steps);
    }
  }
  lastToken_ = token;
  hState_ = std::move(base.first);
  cState_ = std::move(base.second);
  return emissions;
}

}  // namespace sonalith
