// One prediction per network on neutral inputs before the first chunk. Nothing of the
// recognizer changes and no failure reaches the load.
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Returns a Float32 array of the given shape with every element set to zero. It gives the neutral
// mel, encoder-step and decoder inputs below.
MultiArray zeros(std::vector<int64_t> shape) {
  MultiArray a(std::move(shape), MultiArrayDataType::Float32);
  resetData(a, 0.0);
  return a;
}

// Writes only element 0, so callers pass one-element shapes such as {1} or {1, 1}. Any other
// elements keep whatever the new array holds.
MultiArray int32Holding(std::vector<int64_t> shape, int64_t value) {
  MultiArray a(std::move(shape), MultiArrayDataType::Int32);
  a.data<int32_t>()[0] = static_cast<int32_t>(value);
  return a;
}

// A failed warm-up call costs only its speed-up.
template <class F>
void ignoringFailure(F&& call) {
  // Only exceptions derived from std::exception are swallowed; anything else still leaves warm-up.
  try {
    call();
  } catch (const std::exception&) {
  }
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::warmupModels() {
  Models m;
  StreamState s;
  NemotronMultilingualStreamingConfig c;
  int32_t prompt = 0;
  int64_t k = 0;
  std::optional<platform::PredictionOptions> batchedOptions;
  {
    // Everything the predictions need is taken under mutex_ in one step, so the slow calls below
    // run without holding the lock.
    std::lock_guard lock(mutex_);
    m = models_;
    s = stream_;
    c = config_;
    prompt = currentPromptId_;
    k = jointNoEncProjBatchedK_;
    batchedOptions = options_.jointNoEncProjBatched;
  }
  // Returns quietly when there is no encoder or the stream arrays are missing, for example before
  // a load or after cleanup().
  if (!m.encoder || !s.cacheChannel || !s.cacheTime || !s.cacheLen || !s.hState || !s.cState) return;

  // Always the cache-input form, never the encoder's state: warm-up must leave the stream alone.
  ignoringFailure([&] {
    DictionaryFeatureProvider in;
    // A zero mel of shape {1, melFeatures, totalMelFrames}, with mel_length claiming the whole
    // window, so the encoder runs at its full chunk size.
    in.set("mel", zeros({1, c.melFeatures, c.totalMelFrames}));
    in.set("mel_length", int32Holding({1}, c.totalMelFrames));
    in.set("cache_channel", *s.cacheChannel);
    in.set("cache_time", *s.cacheTime);
    in.set("cache_len", *s.cacheLen);
    in.set("prompt_id", int32Holding({1}, prompt));
    (void)m.encoder->prediction(in, platform::PredictionOptions{});
  });

  // Built inside a try block because building an array may throw. A failure here ends warm-up
  // before any decoder or joint call.
  std::optional<MultiArray> token, tokenLength, encoderStep;
  try {
    token = int32Holding({1, 1}, c.blankIdx);
    tokenLength = int32Holding({1}, 1);
    encoderStep = zeros({1, c.encoderDim, 1});
  } catch (const std::exception&) {
    return;
  }
  // Builds a fresh provider on each call, so the fused and bare paths each get their own inputs.
  const auto decoderInputs = [&] {
    DictionaryFeatureProvider in;
    in.set("token", *token);
    in.set("token_length", *tokenLength);
    in.set("h_in", *s.hState);
    in.set("c_in", *s.cState);
    return in;
  };
  // The one encoder frame is the zero step with shape {1, encoderDim, 1}, and the decoder starts
  // from the blank token.
  const auto fusedStep = [&](const platform::Model& fused) {
    ignoringFailure([&] {
      auto in = decoderInputs();
      in.set("encoder", *encoderStep);
      (void)fused.prediction(in, platform::PredictionOptions{});
    });
  };
  // Only one decode path is warmed, in this order of preference: the fused argmax network, then
  // the fused network, then the bare decoder and joint pair.
  if (m.decoderJointArgmax) {
    fusedStep(*m.decoderJointArgmax);
  } else if (m.decoderJoint) {
    fusedStep(*m.decoderJoint);
  } else if (m.decoder && m.joint) {
    ignoringFailure([&] { (void)m.decoder->prediction(decoderInputs(), platform::PredictionOptions{}); });
    ignoringFailure([&] {
      DictionaryFeatureProvider in;
      in.set("encoder", *encoderStep);
      // The decoder's output is not passed on to the joint. Its results are discarded, so a zero
      // decoder input is enough here.
      in.set("decoder", zeros({1, 640, 1}));
      (void)m.joint->prediction(in, platform::PredictionOptions{});
    });
  }

  // The batched joint gets k encoder projections and its own prediction options when they are set,
  // and default options otherwise.
  if (m.jointNoEncProjBatched) {
    ignoringFailure([&] {
      DictionaryFeatureProvider in;
      in.set("encoder_proj", zeros({1, k, 640}));
      in.set("decoder", zeros({1, 640, 1}));
      (void)m.jointNoEncProjBatched->prediction(in, batchedOptions.value_or(platform::PredictionOptions{}));
    });
  }
  // Logged even when every call failed, because each failure was swallowed above.
  logger_.info("Model warm-up complete");
}

}  // namespace sonalith
