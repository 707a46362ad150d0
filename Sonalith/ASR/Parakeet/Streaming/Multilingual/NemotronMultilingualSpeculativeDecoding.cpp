// Speculative blank decoding: K frames scored at once by the batched joint against the prediction
// network's output for the current token; all-blank windows are skipped, a hit frame is drained.
#include <algorithm>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualDecoding.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

constexpr int kDrainSymbols = 9;  // after the window's token: 10 per frame in all

// A missing output throws processingFailed carrying the caller's message, so every model call
// fails with a message naming its stage.
MultiArray require(const platform::DictionaryFeatureProvider& out, const char* name, const char* failure) {
  auto value = out.multiArray(name);
  if (!value) throw ASRError::processingFailed(failure);
  return std::move(*value);
}

}  // namespace

// Walks the chunk in windows of up to K frames. For each window, one decoder call on the current
// token feeds one batched-joint call over K frame rows, and the rows are scanned in order for the
// first non-blank. An all-blank window advances by its length. A hit emits at frame f, drains up
// to kDrainSymbols more symbols on that frame with decodeStep(), and resumes at f + 1.
void StreamingNemotronMultilingualAsrManager::decodeSpeculative(const DecodeContext& context, ChunkWork& work) {
  const int64_t k = context.windowLength;
  const int64_t width = kEncoderProjWidth;
  // Reallocated only when K changes, before the frame check, so the buffer matches the window even
  // for an empty chunk.
  if (!buffers_.encProjBatch || buffers_.encProjBatch->shape()[1] != k) buffers_.encProjBatch = MultiArray({1, k, width}, MultiArrayDataType::Float32);
  if (context.frames < 1) return;
  if (!context.models.joint && !context.models.decoderJoint && !context.models.decoderJointArgmax &&
      !context.models.decoderJointNoEncProj)
    throw ASRError::processingFailed("Drain has no step model: need decoder_joint or bare decoder+joint");
  const MultiArray& proj = *context.encoderProj;
  const int64_t blank = context.config.blankIdx;
  const bool reuse = !Environment::get("SONALITH_DISABLE_TOKEN_PREALLOC");
  std::vector<float> widened;  // float16 logits only
  int64_t t = 0;
  while (t < context.frames) {
    const int64_t n = std::min(context.frames - t, k);
    MultiArray token = reuse && buffers_.tokenInput ? *buffers_.tokenInput : MultiArray({1, 1}, MultiArrayDataType::Int32);
    token.data<int32_t>()[0] = work.token;
    MultiArray length = reuse && buffers_.tokenLength ? *buffers_.tokenLength : MultiArray({1}, MultiArrayDataType::Int32);
    // A freshly made length array needs its 1. The preallocated one already holds it from
    // prepareInputsLocked().
    if (!(reuse && buffers_.tokenLength)) length.data<int32_t>()[0] = 1;
    platform::DictionaryFeatureProvider& in = stepInputs_.step;
    in.set("token", token);
    in.set("token_length", length);
    in.set("h_in", work.h);
    in.set("c_in", work.c);
    const auto decoded = context.options.decoder ? context.models.decoder->prediction(in, *context.options.decoder)
                                                 : context.models.decoder->prediction(in);
    const char* decoderFailure = "Speculative decoder failed";
    const MultiArray decoderOut = require(decoded, "decoder_out", decoderFailure);
    MultiArray h = require(decoded, "h_out", decoderFailure);
    MultiArray c = require(decoded, "c_out", decoderFailure);

    float* rows = buffers_.encProjBatch->data<float>();
    // Zeroing pads a short last window. With 10 frames and K = 4 the windows hold 4, 4 and 2
    // frames; in the last, rows 2 and 3 are zero and never scanned, because the scan stops at n.
    std::fill(rows, rows + k * width, 0.0f);
    for (int64_t i = 0; i < n; ++i) copyFrame(proj, t + i, false, rows + i * width);
    platform::DictionaryFeatureProvider& jointIn = stepInputs_.batched;
    jointIn.set("encoder_proj", *buffers_.encProjBatch);
    jointIn.set("decoder", sliceDecoderOutput(decoderOut));
    const auto scored = context.options.jointNoEncProjBatched
                            ? context.models.jointNoEncProjBatched->prediction(jointIn, *context.options.jointNoEncProjBatched)
                            : context.models.jointNoEncProjBatched->prediction(jointIn);
    const MultiArray logits = require(scored, "logits", "Speculative joint_noencproj_batched failed");
    if (logits.rank() < 4 || logits.shape()[1] < k)
      throw ASRError::processingFailed("Speculative joint_noencproj_batched \"logits\" has fewer rows than the window");
    // [1, K, 1, V] in logical order, float16 widened; row i starts at i * (dim 2) * V.
    std::span<const float> scores;
    // Contiguous float32 logits are read in place; any other type or layout is copied and widened
    // into `widened`, which lives across windows to reuse its storage.
    if (logits.dataType() == MultiArrayDataType::Float32 && logits.isContiguous()) {
      scores = {logits.data<float>(), static_cast<std::size_t>(logits.count())};
    } else {
      widened = readFloats(logits);
      scores = widened;
    }
    const int64_t v = logits.shape()[3];
    // For a [1, K, 1, V] output the row stride is V, so row i starts at i * V.
    const int64_t rowStride = logits.shape()[2] * v;

    int64_t hit = -1, chosen = blank;
    for (int64_t i = 0; i < n && hit < 0; ++i) {
      chosen = selectToken(context, work, std::span<const float>(scores.data() + i * rowStride, static_cast<std::size_t>(v)));
      if (chosen != blank) hit = i;
    }
    {
      std::lock_guard lock(mutex_);
      stats_.specWindowsTotal += 1;
      (hit < 0 ? stats_.specWindowsAllBlank : stats_.specWindowsHitNonBlank) += 1;
    }
    if (hit < 0) {
      t += n;
      continue;
    }
    const int64_t f = t + hit;
    // The decoder state from this window's call goes with the emitted token, so the next window or
    // drain step continues from it.
    emitToken(context, work, chosen, f, std::move(h), std::move(c));
    const MultiArray encoderStep = encoderStepFor(context, f);
    const auto projStep = projStepFor(context, f);
    for (int count = 0; count < kDrainSymbols; ++count) {
      auto step = decodeStep(context, work, reuse, encoderStep, projStep, true);
      if (step.token == blank) break;
      emitToken(context, work, step.token, f, std::move(step.h), std::move(step.c));
    }
    // Frames after the hit in this window are scored again, since the joint's scores depended on
    // the token before the emit.
    t = f + 1;
  }
}

}  // namespace sonalith
