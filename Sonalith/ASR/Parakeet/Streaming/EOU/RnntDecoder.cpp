/*
 * Greedy RNN-T decoding with an end-of-utterance token over an encoder output shaped [1, H, T].
 * For each frame, runStep predicts one token with either the single fused model or the decoder
 * model followed by the joint model, and non-blank tokens are emitted until a blank or
 * maxSymbolsPerStep is reached. The hidden state, cell state and last token persist in state_
 * between calls until resetState(). Each decode works on a copy, so a throwing prediction leaves
 * state_ as it was. The StepInputs providers and buffers are built on the first decode and reused
 * on later ones.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include <algorithm>
#include <optional>

#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// A prediction lacking the named output throws RnntDecoderError::missingOutput, which ends the
// decode without touching state_.
MultiArray requireArray(const platform::DictionaryFeatureProvider& out, const char* name) {
  auto array = out.multiArray(name);
  if (!array) throw RnntDecoderError::missingOutput(name);
  return *array;
}

// Only element 0 is written; it serves the [1, 1] targets and the [1] target_length inputs.
MultiArray scalarInt(std::vector<int64_t> shape, int32_t value) {
  MultiArray a(std::move(shape), MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = value;
  return a;
}

}  // namespace

RnntDecoder::~RnntDecoder() = default;

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::Model> decoderModel,
                         std::shared_ptr<const platform::Model> jointModel,
                         std::shared_ptr<const platform::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
  resetState();
}

MultiArray RnntDecoder::makeZeroState() { return MultiArray({layers, 1, hiddenSize}, MultiArrayDataType::Float32); }

// lastToken starts as blankId, so the first prediction after a reset is conditioned on blank.
void RnntDecoder::resetState() { state_ = State{makeZeroState(), makeZeroState(), blankId}; }

namespace {

// Position `at` of the last axis of a [1, H, T] array into `out` [1, H, 1].
void copyStep(const MultiArray& from, int64_t at, const MultiArray& out) {
  // The Float32 path follows the strides, so a non-contiguous layout is read correctly; other
  // element types go through valueAt one element at a time.
  const int64_t hidden = from.shape()[1];
  float* o = out.data<float>();
  const auto& strides = from.strides();
  if (from.dataType() == MultiArrayDataType::Float32) {
    const float* in = from.data<float>() + at * strides[2];
    for (int64_t i = 0; i < hidden; ++i) o[i] = in[i * strides[1]];
  } else {
    for (int64_t i = 0; i < hidden; ++i) {
      const int64_t idx[] = {0, i, at};
      o[i] = static_cast<float>(from.valueAt(idx));
    }
  }
}

// `buffer` as a [1, H, 1] float array, made again only when H changes.
const MultiArray& stepBuffer(std::optional<MultiArray>& buffer, int64_t hidden) {
  // A new buffer is made only when H changes, so frame after frame of one encoder output reuses
  // the same array.
  if (!buffer || buffer->shape()[1] != hidden) buffer.emplace(std::vector<int64_t>{1, hidden, 1}, MultiArrayDataType::Float32);
  return *buffer;
}

}  // namespace

MultiArray RnntDecoder::extractEncoderStep(const MultiArray& encoderOutput, int64_t timeIndex) {
  MultiArray step({1, encoderOutput.shape()[1], 1}, MultiArrayDataType::Float32);
  copyStep(encoderOutput, timeIndex, step);
  return step;
}

MultiArray RnntDecoder::sliceDecoderStep(const MultiArray& decoderOutput) {
  // Returns the input unchanged unless it is rank 3 with at least two time positions; a [1, 640,
  // 2] output yields its position 1.
  if (decoderOutput.rank() != 3 || decoderOutput.shape()[2] < 2) return decoderOutput;
  MultiArray step({1, decoderOutput.shape()[1], 1}, MultiArrayDataType::Float32);
  copyStep(decoderOutput, decoderOutput.shape()[2] - 1, step);
  return step;
}

struct RnntDecoder::StepInputs {
  MultiArray targets = scalarInt({1, 1}, 0);
  platform::DictionaryFeatureProvider fused, decoder, joint;
  // Refilled step after step: each prediction has read its inputs when it returns.
  std::optional<MultiArray> encoderStep, decoderStep;
  // The outputs' arrays, kept from call to call: a step writes its state into a set nobody holds,
  // so neither the state kept between calls (which a failed call leaves as it was) nor the
  // working one.
  std::optional<StepOutputBuffers> fusedOut, decoderOut, jointOut;
  // With a fused model only fusedOut is set up; otherwise decoderOut and jointOut are, matching
  // the two branches of runStep.
  explicit StepInputs(const RnntDecoder& d) {
    fused.set("targets", targets);
    decoder.set("targets", targets);
    decoder.set("target_length", scalarInt({1}, 1));
    if (d.fusedModel_) {
      fusedOut.emplace(*d.fusedModel_, std::initializer_list<std::string_view>{"h_out", "c_out"},
                       std::initializer_list<std::string_view>{"token_id"}, 3);
    } else {
      decoderOut.emplace(*d.decoderModel_, std::initializer_list<std::string_view>{"h_out", "c_out"},
                         std::initializer_list<std::string_view>{"decoder"}, 3);
      jointOut.emplace(*d.jointModel_, std::initializer_list<std::string_view>{},
                       std::initializer_list<std::string_view>{"token_id"});
    }
  }
};

// Returns the token with the new h and c but leaves `state` alone; decodeWithEOU decides whether
// to adopt them.
RnntDecoder::Step RnntDecoder::runStep(const State& state, const MultiArray& encoderStep, StepInputs& in) const {
  in.targets.data<int32_t>()[0] = state.lastToken;
  if (fusedModel_) {
    in.fused.set("h_in", state.hState);
    in.fused.set("c_in", state.cState);
    in.fused.set("encoder_step", encoderStep);
    const auto out = compatPrediction(*fusedModel_, in.fused, in.fusedOut->freeOptions());
    const MultiArray token = requireArray(out, "token_id");
    MultiArray h = requireArray(out, "h_out");
    MultiArray c = requireArray(out, "c_out");
    return {static_cast<int32_t>(token.value(0)), std::move(h), std::move(c)};
  }
  in.decoder.set("h_in", state.hState);
  in.decoder.set("c_in", state.cState);
  const auto decoderOut = compatPrediction(*decoderModel_, in.decoder, in.decoderOut->freeOptions());
  in.joint.set("encoder_step", encoderStep);
  const MultiArray decoder = requireArray(decoderOut, "decoder");
  // A decoder output carrying a time axis of two or more is cut to its last position before it
  // feeds the joint model.
  if (decoder.rank() == 3 && decoder.shape()[2] >= 2) {
    const MultiArray& step = stepBuffer(in.decoderStep, decoder.shape()[1]);
    copyStep(decoder, decoder.shape()[2] - 1, step);
    in.joint.set("decoder_step", step);
  } else {
    in.joint.set("decoder_step", decoder);
  }
  const auto jointOut = compatPrediction(*jointModel_, in.joint, in.jointOut->options(0));
  const MultiArray token = requireArray(jointOut, "token_id");
  MultiArray h = requireArray(decoderOut, "h_out");
  MultiArray c = requireArray(decoderOut, "c_out");
  return {static_cast<int32_t>(token.value(0)), std::move(h), std::move(c)};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int64_t /*timeOffset*/,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
  const int64_t frames = encoderOutput.shape()[2];
  // validOutLen caps the frames read: 100 frames with validOutLen 80 decodes frames 0..79 (from
  // skipFrames on).
  const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
  State working = state_;
  if (!steps_) steps_ = std::make_unique<StepInputs>(*this);
  StepInputs& inputs = *steps_;
  DecodeResult result;
  // A negative skipFrames is treated as 0.
  for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
    const MultiArray& step = stepBuffer(inputs.encoderStep, encoderOutput.shape()[1]);
    copyStep(encoderOutput, t, step);
    // At most maxSymbolsPerStep tokens per frame, so the decode cannot stay on one frame
    // indefinitely.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      Step s = runStep(working, step, inputs);
      // On EOU the state kept is the one from before this step, the EOU token is not emitted and
      // the remaining frames are not decoded.
      if (s.token == eouId) {
        result.eouDetected = true;
        state_ = std::move(working);
        return result;
      }
      // A blank moves on to the next frame without adopting the blank step's h and c.
      if (s.token == blankId) break;
      result.tokenIds.push_back(s.token);
      result.tokenFrames.push_back(t);
      // An emitted token becomes the next step's context, together with the h and c its prediction
      // produced.
      working = State{std::move(s.h), std::move(s.c), s.token};
    }
  }
  state_ = std::move(working);
  return result;
}

}  // namespace sonalith
