#include "Sonalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include <algorithm>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

MultiArray requireArray(const platform::DictionaryFeatureProvider& out, const char* name) {
  auto array = out.multiArray(name);
  if (!array) throw RnntDecoderError::missingOutput(name);
  return *array;
}

MultiArray scalarInt(std::vector<int64_t> shape, int32_t value) {
  MultiArray a(std::move(shape), MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = value;
  return a;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::Model> decoderModel,
                         std::shared_ptr<const platform::Model> jointModel,
                         std::shared_ptr<const platform::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
  resetState();
}

MultiArray RnntDecoder::makeZeroState() { return MultiArray({layers, 1, hiddenSize}, MultiArrayDataType::Float32); }

void RnntDecoder::resetState() { state_ = State{makeZeroState(), makeZeroState(), blankId}; }

MultiArray RnntDecoder::extractEncoderStep(const MultiArray& encoderOutput, int64_t timeIndex) {
  const int64_t hidden = encoderOutput.shape()[1];
  MultiArray step({1, hidden, 1}, MultiArrayDataType::Float32);
  float* out = step.data<float>();
  const auto& strides = encoderOutput.strides();
  const int64_t base = timeIndex * strides[2];
  if (encoderOutput.dataType() == MultiArrayDataType::Float32) {
    const float* in = encoderOutput.data<float>();
    for (int64_t i = 0; i < hidden; ++i) out[i] = in[base + i * strides[1]];
  } else {
    for (int64_t i = 0; i < hidden; ++i) {
      std::vector<int64_t> idx{0, i, timeIndex};
      out[i] = static_cast<float>(encoderOutput.valueAt(idx));
    }
  }
  return step;
}

MultiArray RnntDecoder::sliceDecoderStep(const MultiArray& decoderOutput) {
  if (decoderOutput.rank() != 3 || decoderOutput.shape()[2] < 2) return decoderOutput;
  const int64_t d = decoderOutput.shape()[1];
  const int64_t last = decoderOutput.shape()[2] - 1;
  MultiArray step({1, d, 1}, MultiArrayDataType::Float32);
  float* out = step.data<float>();
  const auto& strides = decoderOutput.strides();
  if (decoderOutput.dataType() == MultiArrayDataType::Float32) {
    const float* in = decoderOutput.data<float>() + last * strides[2];
    for (int64_t i = 0; i < d; ++i) out[i] = in[i * strides[1]];
  } else {
    for (int64_t i = 0; i < d; ++i) {
      std::vector<int64_t> idx{0, i, last};
      out[i] = static_cast<float>(decoderOutput.valueAt(idx));
    }
  }
  return step;
}

struct RnntDecoder::StepInputs {
  MultiArray targets = scalarInt({1, 1}, 0);
  platform::DictionaryFeatureProvider fused, decoder, joint;
  StepInputs() {
    fused.set("targets", targets);
    decoder.set("targets", targets);
    decoder.set("target_length", scalarInt({1}, 1));
  }
};

RnntDecoder::Step RnntDecoder::runStep(const State& state, const MultiArray& encoderStep, StepInputs& in) const {
  in.targets.data<int32_t>()[0] = state.lastToken;
  if (fusedModel_) {
    in.fused.set("h_in", state.hState);
    in.fused.set("c_in", state.cState);
    in.fused.set("encoder_step", encoderStep);
    const auto out = compatPrediction(*fusedModel_, in.fused);
    const MultiArray token = requireArray(out, "token_id");
    MultiArray h = requireArray(out, "h_out");
    MultiArray c = requireArray(out, "c_out");
    return {static_cast<int32_t>(token.value(0)), std::move(h), std::move(c)};
  }
  in.decoder.set("h_in", state.hState);
  in.decoder.set("c_in", state.cState);
  const auto decoderOut = compatPrediction(*decoderModel_, in.decoder);
  in.joint.set("encoder_step", encoderStep);
  in.joint.set("decoder_step", sliceDecoderStep(requireArray(decoderOut, "decoder")));
  const auto jointOut = compatPrediction(*jointModel_, in.joint);
  const MultiArray token = requireArray(jointOut, "token_id");
  MultiArray h = requireArray(decoderOut, "h_out");
  MultiArray c = requireArray(decoderOut, "c_out");
  return {static_cast<int32_t>(token.value(0)), std::move(h), std::move(c)};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
  const int64_t frames = encoderOutput.shape()[2];
  const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
  State working = state_;
  StepInputs inputs;
  DecodeResult result;
  for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
    const MultiArray step = extractEncoderStep(encoderOutput, t);
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      Step s = runStep(working, step, inputs);
      if (s.token == eouId) {
        result.eouDetected = true;
        state_ = std::move(working);
        return result;
      }
      if (s.token == blankId) break;
      result.tokenIds.push_back(s.token);
      result.tokenFrames.push_back(t);
      working = State{std::move(s.h), std::move(s.c), s.token};
    }
  }
  state_ = std::move(working);
  return result;
}

}  // namespace sonalith
