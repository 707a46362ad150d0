// Greedy transducer decoding of one chunk, frame by frame, on whichever step model is loaded.
#include <span>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualDecoding.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Both overloads end in the span version, which applies the bias.
int64_t StreamingNemotronMultilingualAsrManager::selectToken(const DecodeContext& context, ChunkWork& work,
                                                            const MultiArray& logits) {
  // Float logits are read in place; float16 ones are widened. The first maximum wins ties.
  if (logits.dataType() == MultiArrayDataType::Float32 && logits.isContiguous())
    return selectToken(context, work,
                       std::span<const float>(logits.data<float>(), static_cast<std::size_t>(logits.count())));
  // Any other type or layout is first read out into a vector.
  const std::vector<float> scores = readFloats(logits);
  return selectToken(context, work, std::span<const float>(scores));
}

int64_t StreamingNemotronMultilingualAsrManager::selectToken(const DecodeContext& context, ChunkWork& work,
                                                            std::span<const float> scores) {
  // Empty logits give the blank, which ends the frame in decodeFrames.
  const int64_t pick = scores.empty() ? context.config.blankIdx : LogitsArgmax::firstMaximum(scores);
  // Without a bias, or with no current candidates, the argmax stands.
  if (!work.bias) return pick;
  const auto& candidates = work.bias->candidates();
  if (candidates.empty()) return pick;
  int64_t choice = pick;
  float score = scores[static_cast<std::size_t>(pick)];
  for (const auto& candidate : candidates) {
    // Candidate ids outside the score range are ignored.
    if (candidate.tokenId < 0 || candidate.tokenId >= static_cast<int64_t>(scores.size())) continue;
    // A boosted candidate must strictly beat the best so far, so ties keep the argmax: a pick of
    // 2.0 against a candidate of 1.5 with boost 0.5 does not flip.
    if (const float v = scores[static_cast<std::size_t>(candidate.tokenId)] + candidate.boost; v > score) {
      score = v;
      choice = candidate.tokenId;
    }
  }
  if (choice != pick && biasLogEnabled())
    logBiasFlip(pick, scores[static_cast<std::size_t>(pick)], choice, scores[static_cast<std::size_t>(choice)]);
  return choice;
}

namespace {

// At most ten tokens are emitted per frame before decoding moves on to the next frame.
constexpr int kMaxSymbolsPerFrame = 10;

// The four step-model paths, in the order decodeStep prefers them.
enum class Path { b3b1, b2, b1, bare };

const platform::PredictionOptions& noOptions() {
  static const platform::PredictionOptions none;
  return none;
}

const platform::PredictionOptions& optionsOr(const std::optional<platform::PredictionOptions>& options) {
  return options ? *options : noOptions();
}

// Throws processingFailed with the given message when the output lacks name.
MultiArray require(const platform::DictionaryFeatureProvider& out, const char* name, const char* failure) {
  auto value = out.multiArray(name);
  if (!value) throw ASRError::processingFailed(failure);
  return std::move(*value);
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::emitToken(const DecodeContext& context, ChunkWork& work, int64_t token,
                                                        int64_t frame, MultiArray h, MultiArray c) {
  // Every token, tag or not, goes into newTokens and is shown to the bias.
  work.newTokens.push_back(token);
  if (work.bias) work.bias->observe(token);
  const bool tag = context.config.langTagTokenIds.contains(token);
  if (!tag) {
    // One frame per token: frame 3 of a chunk based at 100 starts at 8.24 s and ends at 8.32 s.
    // Tags get no timing, and rescueDecode relies on that when it matches timings to non-tag ids.
    const double start = static_cast<double>(work.frameBase + frame) * 0.08;
    work.timings.push_back({context.tokenizer->rawToken(token).value_or(""), token, start, start + 0.08, 1.0f});
  }
  work.token = static_cast<int32_t>(token);
  work.h = std::move(h);
  work.c = std::move(c);
  // Only the first tag of the chunk sets its language, with the angle brackets stripped.
  if (tag && !work.language) {
    if (const auto piece = tokenizerPiece(token, *context.tokenizer))
      work.language = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
  }
}

StreamingNemotronMultilingualAsrManager::StepResult StreamingNemotronMultilingualAsrManager::decodeStep(
    const DecodeContext& context, ChunkWork& work, bool reuseTokenBuffers, const MultiArray& encoderStep,
    const std::optional<MultiArray>& projStep, bool drain) {
  const Models& m = context.models;
  // A reused buffer keeps its earlier contents, so the length is written only into a fresh array;
  // the token itself is written every step.
  MultiArray token = reuseTokenBuffers && buffers_.tokenInput ? *buffers_.tokenInput
                                                              : MultiArray({1, 1}, MultiArrayDataType::Int32);
  token.data<int32_t>()[0] = work.token;
  MultiArray length = reuseTokenBuffers && buffers_.tokenLength ? *buffers_.tokenLength
                                                                : MultiArray({1}, MultiArrayDataType::Int32);
  if (!(reuseTokenBuffers && buffers_.tokenLength)) length.data<int32_t>()[0] = 1;

  Path path;
  // B3+B1 needs both its model and a projected frame. B2 returns only an id, so it is passed over
  // when a bias needs logits. The bare path needs both decoder and joint.
  if (m.decoderJointNoEncProj && projStep)
    path = Path::b3b1;
  else if (m.decoderJointArgmax && !context.biasPrefersLogits)
    path = Path::b2;
  else if (m.decoderJoint)
    path = Path::b1;
  else if (m.decoder && m.joint)
    path = Path::bare;
  else if (drain)
    throw ASRError::processingFailed("Drain has no step model: need decoder_joint or bare decoder+joint");
  else
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");

  // Kept from step to step: the entries are overwritten, their nodes stay. A model reads only
  // the inputs it declares, so the frame of another path left in it does no harm.
  platform::DictionaryFeatureProvider& in = stepInputs_.step;
  in.set("token", token);
  in.set("token_length", length);
  in.set("h_in", work.h);
  in.set("c_in", work.c);
  StepResult r;
  switch (path) {
    case Path::b3b1: {
      in.set("encoder_proj", *projStep);
      const auto out = m.decoderJointNoEncProj->prediction(in, optionsOr(context.options.decoderJointNoEncProj));
      const char* failure = drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed";
      // Paths that return logits go through selectToken, so the bias applies; B2 takes its id as
      // given.
      r.token = selectToken(context, work, require(out, "logits", failure));
      r.h = require(out, "h_out", failure);
      r.c = require(out, "c_out", failure);
      break;
    }
    case Path::b2: {
      in.set("encoder", encoderStep);
      const auto out = m.decoderJointArgmax->prediction(in, optionsOr(context.options.decoderJointArgmax));
      const char* failure = drain ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed";
      const MultiArray id = require(out, "token_id", failure);
      // An empty token_id output fails the step.
      if (id.count() < 1) throw ASRError::processingFailed(failure);
      r.token = static_cast<int32_t>(id.value(0));
      r.h = require(out, "h_out", failure);
      r.c = require(out, "c_out", failure);
      break;
    }
    case Path::b1: {
      in.set("encoder", encoderStep);
      const auto out = m.decoderJoint->prediction(in, optionsOr(context.options.decoderJoint));
      const char* failure = drain ? "Drain B1 failed" : "Fused decoder_joint failed";
      r.token = selectToken(context, work, require(out, "logits", failure));
      r.h = require(out, "h_out", failure);
      r.c = require(out, "c_out", failure);
      break;
    }
    case Path::bare: {
      const char* decoderFailure = drain ? "Drain decoder failed" : "Decoder failed";
      // A drain step on the bare path runs with default options instead of the configured ones.
      const auto out = m.decoder->prediction(in, drain ? noOptions() : optionsOr(context.options.decoder));
      const MultiArray decoderOut = require(out, "decoder_out", decoderFailure);
      r.h = require(out, "h_out", decoderFailure);
      r.c = require(out, "c_out", decoderFailure);
      platform::DictionaryFeatureProvider& jointIn = stepInputs_.joint;
      jointIn.set("encoder", encoderStep);
      jointIn.set("decoder", sliceDecoderOutput(decoderOut));
      const auto jointOut = m.joint->prediction(jointIn, drain ? noOptions() : optionsOr(context.options.joint));
      r.token = selectToken(context, work, require(jointOut, "logits", drain ? "Drain joint failed" : "Joint failed"));
      break;
    }
  }
  return r;
}

// With a preallocated buffer, frame t is copied into it and the buffer is returned; without one, a
// new array is extracted.
MultiArray StreamingNemotronMultilingualAsrManager::encoderStepFor(const DecodeContext& context, int64_t t) {
  if (!buffers_.encoderStep) return extractEncoderStep(context.encoded, t);
  copyFrame(context.encoded, t, true, buffers_.encoderStep->data<float>());
  return *buffers_.encoderStep;
}

std::optional<MultiArray> StreamingNemotronMultilingualAsrManager::projStepFor(const DecodeContext& context, int64_t t) {
  // There is no projected frame unless encoder_proj exists and the B3+B1 model is loaded, and that
  // is what lets decodeStep choose that path.
  if (!context.encoderProj || !context.models.decoderJointNoEncProj) return std::nullopt;
  if (!buffers_.encoderProjStep) return extractEncoderProjStep(*context.encoderProj, t);
  copyFrame(*context.encoderProj, t, false, buffers_.encoderProjStep->data<float>());
  return *buffers_.encoderProjStep;
}

void StreamingNemotronMultilingualAsrManager::decodeFrames(const DecodeContext& context, ChunkWork& work) {
  // Buffer reuse is on unless SONALITH_DISABLE_TOKEN_PREALLOC is set.
  const bool reuse = !Environment::get("SONALITH_DISABLE_TOKEN_PREALLOC");
  for (int64_t t = 0; t < context.frames; ++t) {
    const MultiArray encoderStep = encoderStepFor(context, t);
    const auto projStep = projStepFor(context, t);
    for (int symbols = 0; symbols < kMaxSymbolsPerFrame; ++symbols) {
      auto step = decodeStep(context, work, reuse, encoderStep, projStep, false);
      // A blank ends the frame without touching work, so h, c and the last token change only on
      // emitted steps.
      if (step.token == context.config.blankIdx) break;
      emitToken(context, work, step.token, t, std::move(step.h), std::move(step.c));
    }
  }
}

}  // namespace sonalith
