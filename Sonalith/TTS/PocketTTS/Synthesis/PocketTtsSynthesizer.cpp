/*
 * Turns text into audio frames for the model store bound to the calling thread.
 * synthesizeStreaming reads every model, key set and constant on the caller's thread. In the
 * key-value-cache placements it then hands a StreamingGenerator to a jthread that writes
 * AudioFrames into a channel wrapped as a PocketTtsFrameStream. On aneState it builds a stateful
 * session, queues the text as one utterance and closes the input. synthesize drains such a stream
 * into one buffer and encodes WAV. makeSession and makeStateSession build long-lived sessions
 * instead.
 */
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/SamplingChecks.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameLoop.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"

namespace sonalith::PocketTtsSynthesizer {

namespace {

// Width of one prompt frame in floats; checkPrompt multiplies promptLength by it.
constexpr int kDim = PocketTtsConstants::embeddingDim;
using ModelPtr = PocketTtsModelStore::ModelPtr;

// Marked noreturn, so callers such as checkPrompt need no return path after it.
[[noreturn]] void fail(const std::string& message) {
  throw PocketTTSError(PocketTTSError::Kind::processingFailed, message);
}

// One request's generation, owned by its thread.
struct StreamingGenerator {
  std::shared_ptr<const PocketTtsConstantsBundle> constants;
  PocketTtsVoiceData voiceData;
  std::vector<TextChunk> chunks;
  ModelPtr condModel;
  ModelPtr condPrefillModel;
  bool useCondPrefill = false;
  ModelPtr stepModel;
  ModelPtr flowModel;
  ModelPtr mimiModel;
  PocketTtsLayerKeys condLayerKeys;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
  PocketTtsLayerKeys flowlmLayerKeys;
  PocketTtsMimiKeys mimiKeys;
  // Decoder state carried through every chunk, so audio runs on across chunk boundaries instead of
  // restarting.
  MimiState mimiState;
  platform::MultiArray bosEmb;
  // Seed 0 is only a placeholder; synthesizeStreaming always replaces it before the thread starts.
  SeededRNG rng{0};
  float temperature = 0;
  PocketTtsLanguage language = PocketTtsLanguage::english;

  // Called only on the generator's own thread. Chunks run in order, and it returns early once a
  // stop is requested or the consumer has closed the channel.
  void generate(std::stop_token stop, Channel<AudioFrame>& out) {
    const auto stopped = [&] { return stop.stop_requested() || out.isClosed(); };
    const int count = static_cast<int>(chunks.size());
    // The stop check runs before each chunk; the same lambda also goes into runChunkLoop, so a
    // stop can also end a chunk between frames.
    for (int i = 0; i < count && !stopped(); ++i) {
      const auto normalized = normalizeText(chunks[i].text, chunks[i].isMidSentence, language);
      logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(count) + ": " +
                    std::to_string(normalized.text.size()) + " characters");
      std::vector<int> ids;
      // Text that normalises to nothing yields no ids, and the cache then holds only the voice
      // conditioning.
      if (!normalized.text.empty()) ids = constants->tokenizer.encode(normalized.text);
      const auto embeddings = embedTokens(ids, *constants);
      // A fresh cache is prefilled per chunk from the voice plus this chunk's tokens. Unlike
      // mimiState and rng, nothing of the cache survives into the next chunk.
      auto cache = prefillKVCache(voiceData, embeddings, constants->bosBeforeVoice, *condModel, condLayerKeys,
                                  condPrefillModel.get(), condPrefillLayerKeys, useCondPrefill);
      // The first step input is built from the BOS latent when the step model exposes value-cache
      // keys, otherwise from a NaN sequence.
      auto sequence = flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(constants->bosEmbedding) : createNaNSequence();
      FlowLMStepResult step;
      // The loop starts at the position the prefill left and uses a frame estimate derived from
      // the normalised text.
      runChunkLoop({
          .position = kvCachePosition(cache),
          .estimate = estimateMaxFrames(normalized.text),
          .framesAfterEos = normalized.framesAfterEos,
          .eosLogPrefix = "Stream chunk " + std::to_string(i + 1),
          .log = nullptr,
          .advance =
              [&] {
                // `step` is captured by reference and read by emit, so each emit must follow an
                // advance that produced its transformer output.
                step = runFlowLMStep(sequence, bosEmb, cache, *stepModel, flowlmLayerKeys);
                return step.eosLogit;
              },
          .emit =
              [&](int s) {
                auto latent = flowDecode(step.transformerOut, temperature, *flowModel, rng);
                auto samples = runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
                out.send(AudioFrame{std::move(samples), s, i, count, std::nullopt});
                // The latent just decoded becomes the next step's input, which makes generation
                // autoregressive frame by frame.
                sequence = createSequenceFromLatent(latent);
              },
          .stopped = stopped,
      });
    }
  }
};

// The generator's thread lives as long as the stream; dropping the stream stops and joins it.
struct StreamOwner {
  // std::jthread's destructor requests stop and joins, so releasing the last owner ends generation
  // and waits for it.
  std::jthread thread;
};

// A normal end closes the channel, and an exception closes it with that error, so the consumer's
// next() ends in both cases rather than waiting.
PocketTtsFrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
  auto channel = std::make_shared<Channel<AudioFrame>>();
  auto owner = std::make_shared<StreamOwner>();
  // The generator is moved into the thread and lives only as long as the thread does.
  owner->thread = std::jthread([generator = std::move(generator), channel](std::stop_token stop) {
    try {
      generator->generate(stop, *channel);
      channel->close();
    } catch (...) {
      channel->close(std::current_exception());
    }
  });
  // The stop source is taken out before returning, so the stream's cancel callback can stop the
  // thread without reaching the owner.
  auto stopper = owner->thread.get_stop_source();
  return PocketTtsFrameStream(channel, [stopper]() mutable { stopper.request_stop(); }, owner);
}

// Both session builders refuse a prompt shorter than it claims before any prediction.
void checkPrompt(const PocketTtsVoiceData& voice) {
  // A voice with a cache snapshot, or with no prompt frames, has nothing to check. Otherwise a
  // prompt of 10 frames needs at least 10 * kDim floats.
  if (voice.cacheSnapshot || voice.promptLength < 1) return;
  const auto needed = static_cast<std::size_t>(voice.promptLength) * kDim;
  if (voice.audioPrompt.size() < needed)
    fail("PocketTTS voice prompt has " + std::to_string(voice.audioPrompt.size()) + " floats, expected " +
         std::to_string(needed));
}

}  // namespace

// The temperature is checked first, and the voice's cache position is computed once. That position
// feeds both the chunk budget and the chunker.
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk,
                                         PocketTtsLanguage language) {
  sampling::checkTemperature(temperature);
  auto& store = requireModelStore();
  logger().info("PocketTTS streaming synthesis with custom voice: " + std::to_string(text.size()) + " characters");
  const int64_t position = voiceCachePosition(voiceData);
  const int budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position);
  // Enqueue followed by finish makes the stream end after this one utterance. Passing the session
  // as owner keeps it alive until the stream is dropped.
  if (store.placement() == PocketTtsModelPlacement::aneState) {
    auto session = makeStateSession(voiceData, temperature, seed, language, budget);
    session->enqueue(std::string(text));
    session->finish();
    return session->framesOwning(session);
  }
  auto generator = std::make_shared<StreamingGenerator>();
  generator->constants = store.constants();
  // The preferred chunk size is capped at the budget, so it can never exceed the hard limit.
  generator->chunks = chunkTextWithMetadata(text, generator->constants->tokenizer, budget,
                                            std::min(budget, PocketTtsConstants::preferredTokensPerChunk), position,
                                            language);
  generator->condModel = store.condStep();
  generator->stepModel = store.flowlmStep();
  generator->flowModel = store.flowDecoder();
  generator->mimiModel = store.mimiDecoder();
  generator->condLayerKeys = store.condStepLayerKeys();
  generator->condPrefillLayerKeys = store.condPrefillStepLayerKeys();
  // Prefill runs through the separate model only when the store has it and its layer keys.
  // Otherwise condPrefillModel aliases condModel, so it is never left empty.
  generator->useCondPrefill = store.hasCondPrefill() && generator->condPrefillLayerKeys.has_value();
  generator->condPrefillModel = generator->useCondPrefill ? store.condPrefill() : generator->condModel;
  generator->flowlmLayerKeys = store.flowLMStepLayerKeys();
  generator->mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  generator->mimiState = loadMimiInitialState(root, generator->mimiKeys);
  generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
  generator->rng = SeededRNG(seedOrRandom(seed));
  // The voice is copied into the generator, so the thread keeps no reference to the caller's
  // object.
  generator->voiceData = voiceData;
  generator->temperature = temperature;
  generator->language = language;
  return makeStream(std::move(generator));
}

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk,
                                         PocketTtsLanguage language) {
  sampling::checkTemperature(temperature);
  // The named voice is looked up on the calling thread, while the store is still bound.
  const auto voiceData = requireModelStore().voiceData(voice);
  return synthesizeStreaming(text, *voiceData, temperature, seed, maxTokensPerChunk, language);
}

// Runs on the calling thread and blocks until next() returns nothing; frameCount counts the frames
// received.
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
  sampling::checkTemperature(temperature);
  logger().info("PocketTTS synthesizing with custom voice: " + std::to_string(text.size()) + " characters");
  const auto start = std::chrono::steady_clock::now();
  auto stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
  SynthesisResult result;
  while (auto frame = stream.next()) {
    result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
    ++result.frameCount;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + fixedDecimals(seconds, 2) + "s");
  // Post-processing runs before WAV encoding, so the WAV bytes come from the processed samples.
  if (deEss)
    AudioPostProcessor::applyTtsPostProcessing(result.samples, PocketTtsConstants::audioSampleRate, -3.0f, false);
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
  logger().info("Audio duration: " +
                fixedDecimals(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate, 2) +
                "s");
  return result;
}

SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language) {
  sampling::checkTemperature(temperature);
  const auto voiceData = requireModelStore().voiceData(voice);
  return synthesize(text, *voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

// On aneState the stateful path takes the default chunk limit. Otherwise models and keys are
// gathered as in synthesizeStreaming, but into the session's KVParts and Common.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<uint64_t> seed, PocketTtsLanguage language) {
  sampling::checkTemperature(temperature);
  auto& store = requireModelStore();
  if (store.placement() == PocketTtsModelPlacement::aneState)
    return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
  PocketTtsSession::Common common;
  PocketTtsSession::KVParts kv;
  common.constants = store.constants();
  kv.condModel = store.condStep();
  kv.stepModel = store.flowlmStep();
  kv.flowModel = store.flowDecoder();
  common.mimiModel = store.mimiDecoder();
  kv.condLayerKeys = store.condStepLayerKeys();
  kv.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
  kv.useCondPrefill = store.hasCondPrefill() && kv.condPrefillLayerKeys.has_value();
  kv.condPrefillModel = kv.useCondPrefill ? store.condPrefill() : kv.condModel;
  kv.flowlmLayerKeys = store.flowLMStepLayerKeys();
  common.mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  common.mimiState = loadMimiInitialState(root, common.mimiKeys);
  common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
  common.seed = seedOrRandom(seed);
  // The prompt is checked before the voice prefill, so a short prompt fails before any model call.
  checkPrompt(voiceData);
  // The voice is conditioned once; every chunk starts from a copy of this cache.
  kv.voiceKVSnapshot = prefillKVCache(voiceData, {}, common.constants->bosBeforeVoice, *kv.condModel, kv.condLayerKeys,
                                      kv.condPrefillModel.get(), kv.condPrefillLayerKeys, kv.useCondPrefill);
  logger().info("Session voice prefill at position " + std::to_string(kvCachePosition(kv.voiceKVSnapshot)));
  common.temperature = temperature;
  common.language = language;
  // Sessions use the constant limit; no caller-supplied limit reaches this path.
  common.maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
  return PocketTtsSession::start(std::move(kv), std::move(common));
}

// No key-value models or voice prefill happen here. The voice data goes into StateParts whole,
// after the same prompt check.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk) {
  sampling::checkTemperature(temperature);
  auto& store = requireModelStore();
  PocketTtsSession::Common common;
  PocketTtsSession::StateParts state;
  common.constants = store.constants();
  state.stateModels = store.stateModels();
  common.mimiModel = store.mimiDecoder();
  common.mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  common.mimiState = loadMimiInitialState(root, common.mimiKeys);
  common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
  common.seed = seedOrRandom(seed);
  checkPrompt(voiceData);
  state.voiceData = voiceData;
  common.temperature = temperature;
  common.language = language;
  common.maxTokensPerChunk = maxTokensPerChunk;
  return PocketTtsSession::start(std::move(state), std::move(common));
}

}  // namespace sonalith::PocketTtsSynthesizer
