/*
 * Runs a speaking session on its own thread. enqueue() pushes texts onto a channel; run() pops
 * each one, trims and chunks it, and generates every chunk in one of two ways: through the IO
 * models with a KV cache cloned from the voice snapshot, or through a state engine reset to a
 * cached fp16 voice snapshot. Frames go onto a frame channel that consumers read through
 * PocketTtsFrameStream. A stream's cancel, requestStop() or a closed frame channel each end
 * generation; finish() lets the queue drain, and the destructor joins the thread.
 */
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsSession.hpp"

#include <algorithm>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameLoop.hpp"

namespace sonalith {

namespace Synth = PocketTtsSynthesizer;

namespace {

constexpr int kDim = PocketTtsConstants::embeddingDim;

[[noreturn]] void fail(const std::string& message) {
  throw PocketTTSError(PocketTTSError::Kind::processingFailed, message);
}

std::string trimmed(const std::string& text) {
  constexpr const char* space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  // Text that is all whitespace becomes empty, which run() skips.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::vector<float>> embedded(const std::string& normalized, const PocketTtsConstantsBundle& constants) {
  // Empty text yields no embeddings and no tokenizer call; callers then skip conditioning or
  // prefill.
  if (normalized.empty()) return {};
  const auto ids = constants.tokenizer.encode(normalized);
  return Synth::embedTokens(ids, constants);
}

}  // namespace

// The generator is seeded once per session, so chunks and utterances draw from one continuing
// stream; the chunk token limit is derived once from the voice's cache position.
PocketTtsSession::PocketTtsSession(std::optional<KVParts> kv, std::optional<StateParts> state, Common common,
                                   int64_t voicePosition)
    : frameChannel_(std::make_shared<Channel<Synth::AudioFrame>>()),
      textChannel_(std::make_shared<Channel<std::string>>()),
      frames_(frameChannel_, [stop = stopSource_, text = textChannel_]() mutable {
        // Cancelling or dropping the session's own stream also closes the text queue, so run()'s
        // pop returns nothing and the loop ends.
        stop.request_stop();
        text->close();
      }),
      kv_(std::move(kv)),
      state_(std::move(state)),
      common_(std::move(common)),
      maxTokensPerChunk_(Synth::effectiveMaxTokensPerChunk(common_.maxTokensPerChunk, voicePosition)),
      voiceCachePosition_(voicePosition),
      rng_(common_.seed) {}

std::shared_ptr<PocketTtsSession> PocketTtsSession::start(KVParts kv, Common common) {
  // The KV form reads its start position from the voice's cache snapshot.
  const int64_t position = Synth::kvCachePosition(kv.voiceKVSnapshot);
  std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(kv), std::nullopt, std::move(common), position));
  // The thread captures a raw pointer, so the session's lifetime rests on the destructor joining
  // it first; the jthread's own stop token is ignored, and stopping goes through stopSource_.
  session->thread_ = std::jthread([s = session.get()](std::stop_token) { s->run({}); });
  return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSession::start(StateParts state, Common common) {
  // The state form takes its position from the voice data instead.
  const int64_t position = Synth::voiceCachePosition(state.voiceData);
  std::shared_ptr<PocketTtsSession> session(
      new PocketTtsSession(std::nullopt, std::move(state), std::move(common), position));
  session->thread_ = std::jthread([s = session.get()](std::stop_token) { s->run({}); });
  return session;
}

PocketTtsSession::~PocketTtsSession() {
  // Closing the text queue lets run() finish the texts already queued and exit, so the join waits
  // for pending generation rather than cancelling it.
  finish();
  if (thread_.joinable()) thread_.join();
  // Frames still buffered stay readable through streams from framesOwning().
  frames_.release();
}

void PocketTtsSession::enqueue(std::string text) { textChannel_->send(std::move(text)); }

void PocketTtsSession::finish() { textChannel_->close(); }

void PocketTtsSession::requestStop() {
  stopSource_.request_stop();
  textChannel_->close();
}

void PocketTtsSession::cancel() {
  requestStop();
  // The session thread never joins itself, which would deadlock; there the call only requests the
  // stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PocketTtsFrameStream PocketTtsSession::framesOwning(std::shared_ptr<void> owner) {
  return PocketTtsFrameStream(
      frameChannel_,
      [stop = stopSource_, text = textChannel_]() mutable {
        stop.request_stop();
        text->close();
      },
      std::move(owner));
}

// A closed frame channel also counts, so generation ends once frames can no longer be delivered.
bool PocketTtsSession::stopped() const { return stopSource_.stop_requested() || frameChannel_->isClosed(); }

void PocketTtsSession::run(std::stop_token) {
  int utterance = 0;
  try {
    while (auto text = textChannel_->pop()) {
      // Checked after each pop, so a text that arrives after a stop is dropped without chunking.
      if (stopped()) break;
      const std::string clean = trimmed(*text);
      if (clean.empty()) continue;
      // The preferred chunk size never exceeds the maximum.
      const auto chunks = Synth::chunkTextWithMetadata(clean, common_.constants->tokenizer, maxTokensPerChunk_,
                                                       std::min(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk),
                                                       voiceCachePosition_, common_.language);
      // Lengths only: what users dictate stays out of the log.
      logger_.info("Session enqueued " + std::to_string(clean.size()) + " characters, " +
                   std::to_string(chunks.size()) + " chunk(s)");
      const int count = static_cast<int>(chunks.size());
      for (int i = 0; i < count && !stopped(); ++i) {
        // The state form is used whenever state parts were given at start.
        if (state_)
          generateChunkStateful(chunks[i].text, chunks[i].isMidSentence, i, count, utterance);
        else
          generateChunk(chunks[i].text, chunks[i].isMidSentence, i, count, utterance);
      }
      // The utterance index counts only non-empty texts, since empty ones continue before this
      // line.
      ++utterance;
    }
    frameChannel_->close();
  } catch (...) {
    // A failure in any chunk ends the whole session; consumers see it as the exception thrown by
    // next().
    frameChannel_->close(std::current_exception());
  }
  // Once frames has ended, later texts are dropped.
  requestStop();
}

void PocketTtsSession::deliver(std::vector<float> samples, int frameIndex, int chunkIndex, int chunkCount,
                               int utterance) {
  frameChannel_->send(Synth::AudioFrame{std::move(samples), frameIndex, chunkIndex, chunkCount, utterance});
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utterance) {
  if (!kv_ || !kv_->condModel || !kv_->stepModel || !kv_->flowModel)
    fail("PocketTTS session misconfigured: IO models missing");
  const auto& kv = *kv_;
  const auto normalized = Synth::normalizeText(text, isMidSentence, common_.language);
  logger_.info("Session chunk " + std::to_string(chunkIndex) + ": " + std::to_string(normalized.text.size()) +
               " characters");
  const auto embeddings = embedded(normalized.text, *common_.constants);
  // Every chunk is conditioned on the voice alone.
  auto cache = Synth::cloneKVCacheState(kv.voiceKVSnapshot);
  if (!embeddings.empty()) {
    // Batched prefill runs only when enabled and its layer keys exist; it uses the dedicated
    // prefill model if one is loaded, else the conditioning model.
    const bool fast = kv.useCondPrefill && kv.condPrefillLayerKeys;
    const platform::Model* prefill = fast ? (kv.condPrefillModel ? kv.condPrefillModel.get() : kv.condModel.get()) : nullptr;
    Synth::appendConditioning(embeddings, cache, *kv.condModel, kv.condLayerKeys, prefill, kv.condPrefillLayerKeys);
  }
  auto sequence = kv.flowlmLayerKeys.vCacheKeys ? Synth::createSequenceFromLatent(common_.constants->bosEmbedding)
                                                : Synth::createNaNSequence();
  Synth::FlowLMStepResult step;
  Synth::runChunkLoop({
      .position = Synth::kvCachePosition(cache),
      .estimate = Synth::estimateMaxFrames(normalized.text),
      .framesAfterEos = normalized.framesAfterEos,
      .eosLogPrefix = "Session chunk " + std::to_string(chunkIndex),
      .log = &logger_,
      .advance =
          [&] {
            // The step result is kept in the enclosing variable so that emit decodes this same
            // step's transformer output.
            step = Synth::runFlowLMStep(sequence, common_.bosEmb, cache, *kv.stepModel, kv.flowlmLayerKeys);
            return step.eosLogit;
          },
      .emit =
          [&](int s) {
            auto latent = Synth::flowDecode(step.transformerOut, common_.temperature, *kv.flowModel, rng_);
            auto samples = Synth::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
            deliver(std::move(samples), s, chunkIndex, chunkCount, utterance);
            // Each decoded latent becomes the next step's input, so steps are autoregressive; a
            // step that breaks the loop is never decoded.
            sequence = Synth::createSequenceFromLatent(latent);
          },
      .stopped = [&] { return stopped(); },
  });
}

PocketTtsStateEngine& PocketTtsSession::stateEngine() {
  if (!stateEngine_) {
    if (!state_) fail("PocketTTS state session missing multifunction models");
    // Built lazily on the first stateful chunk and reused; a KV-form session never builds one.
    stateEngine_ = std::make_unique<PocketTtsStateEngine>(state_->stateModels, transformerLayers(common_.language));
  }
  return *stateEngine_;
}

const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
  if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
  if (!state_) fail("PocketTTS state session missing voice data");
  const auto& voice = state_->voiceData;
  // Three sources are tried in order: a stored cache snapshot converted to fp16, an empty state
  // for a prompt under one frame, or a prefill of bosBeforeVoice followed by the prompt's frames.
  if (voice.cacheSnapshot) {
    stateVoiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, engine.layers());
  } else if (voice.promptLength < 1) {
    engine.resetToZero();
    stateVoiceSnapshot_ = engine.captureSnapshot();
  } else {
    const auto& bos = common_.constants->bosBeforeVoice;
    if (!bos)
      fail("PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack");
    // Example: a promptLength of 125 needs 125 rows of kDim floats; a longer audioPrompt is cut to
    // that, and a shorter one fails.
    const auto needed = static_cast<std::size_t>(voice.promptLength) * kDim;
    if (voice.audioPrompt.size() < needed)
      fail("PocketTTS voice prompt has " + std::to_string(voice.audioPrompt.size()) + " floats, expected " +
           std::to_string(needed));
    std::vector<float> flat(*bos);
    flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(needed));
    engine.resetToZero();
    // The length counts the BOS row as one position besides the prompt's frames.
    engine.prefill(flat, voice.promptLength + 1);
    stateVoiceSnapshot_ = engine.captureSnapshot();
  }
  logger_.info("Session state voice snapshot ready at position " +
               std::to_string(static_cast<int64_t>(stateVoiceSnapshot_->position)));
  return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utterance) {
  auto& engine = stateEngine();
  const auto& snapshot = stateVoiceFp16Snapshot(engine);
  const auto normalized = Synth::normalizeText(text, isMidSentence, common_.language);
  logger_.info("Session chunk " + std::to_string(chunkIndex) + " (state): " +
               std::to_string(normalized.text.size()) + " characters");
  const auto embeddings = embedded(normalized.text, *common_.constants);
  std::vector<float> flat;
  flat.reserve(embeddings.size() * kDim);
  for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());
  // Every chunk restarts from the voice snapshot, so it is conditioned on the voice alone, as in
  // the KV form.
  engine.reset(snapshot);
  if (!embeddings.empty()) engine.prefill(flat, static_cast<int>(embeddings.size()));
  const auto position = static_cast<int64_t>(engine.position());
  logger_.info("State KV prefilled to position " + std::to_string(position));
  // The state form always starts from the BOS embedding, with no NaN alternative.
  std::vector<float> sequence = common_.constants->bosEmbedding;
  PocketTtsStateEngine::Frame frame;
  Synth::runChunkLoop({
      .position = position,
      .estimate = Synth::estimateMaxFrames(normalized.text),
      .framesAfterEos = normalized.framesAfterEos,
      .eosLogPrefix = "Session chunk " + std::to_string(chunkIndex) + " (state)",
      .log = &logger_,
      // The noise is drawn before every engine step, the step that ends the chunk included.
      .advance =
          [&] {
            const auto noise = Synth::frameNoise(rng_, common_.temperature);
            frame = engine.generateFrame(sequence, noise);
            return frame.eosLogit;
          },
      .emit =
          [&](int s) {
            auto samples = Synth::runMimiDecoder(frame.latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys);
            deliver(std::move(samples), s, chunkIndex, chunkCount, utterance);
            // The latent of the emitted frame feeds the next step.
            sequence = frame.latent;
          },
      .stopped = [&] { return stopped(); },
  });
}

}  // namespace sonalith
