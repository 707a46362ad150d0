/*
 * Wraps the model store with an initialization gate and a default voice. Every synthesis first
 * calls gate() under the mutex, which throws until initialize() has loaded the store, then runs
 * the synthesizer inside withModelStore with this store bound. Voice cloning skips the gate and
 * loads the Mimi encoder on demand, while saving and loading cloned voices go straight to the
 * cloner. cleanup() only clears the flag.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Base/AtomicFile.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

namespace sonalith {

namespace Synth = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        std::move(computeUnits))),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

void PocketTtsManager::initialize() {
  // The store loads outside the lock, so isAvailable() and gate() never wait on model loading; if
  // loading throws, isInitialized_ stays false.
  modelStore_->loadIfNeeded();
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  // Only the flag is cleared; the store keeps its models and streams or sessions already running
  // carry on.
  isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

std::string PocketTtsManager::gate(const std::optional<std::string>& voice) const {
  std::lock_guard lock(mutex_);
  if (!isInitialized_) throw PocketTTSError(PocketTTSError::Kind::modelNotFound, "PocketTTS model not initialized");
  // The voice name is copied under the lock, so a concurrent setDefaultVoice cannot change it
  // mid-synthesis.
  return voice.value_or(defaultVoice_);
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const Options& options) {
  // The one-shot form drops the result's other fields and returns only the audio bytes.
  return synthesizeDetailed(text, options).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                  const Options& options) {
  // Only the initialization check matters here; the returned voice name is discarded because the
  // voice data is given.
  gate(std::nullopt);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesize(text, voiceData, options.temperature, std::nullopt, options.deEss,
                             options.maxTokensPerChunk, language_);
  }).audio;
}

Synth::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, const Options& options) {
  // The named voice, or the default when options.voice is absent.
  const auto voice = gate(options.voice);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesize(text, voice, options.temperature, std::nullopt, options.deEss, options.maxTokensPerChunk,
                             language_);
  });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const Options& options) {
  const auto voice = gate(options.voice);
  return Synth::withModelStore(*modelStore_, [&] {
    // Streaming forms take no de-essing argument, so options.deEss has no effect here.
    return Synth::synthesizeStreaming(text, voice, options.temperature, std::nullopt, options.maxTokensPerChunk,
                                      language_);
  });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           const Options& options) {
  gate(std::nullopt);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::synthesizeStreaming(text, voiceData, options.temperature, std::nullopt, options.maxTokensPerChunk,
                                      language_);
  });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const SessionOptions& options) {
  const auto voice = gate(options.voice);
  // The voice's data is looked up by name in the store before the session is built.
  const auto voiceData = modelStore_->voiceData(voice);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::makeSession(*voiceData, options.temperature, options.seed, language_);
  });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                const SessionOptions& options) {
  gate(std::nullopt);
  return Synth::withModelStore(*modelStore_, [&] {
    return Synth::makeSession(voiceData, options.temperature, options.seed, language_);
  });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& output,
                                        const Options& options) {
  // Gate and synthesize first: a refused or failed call leaves the user's file as it was.
  const auto audio = synthesizeDetailed(text, options).audio;
  writeFileAtomically(output, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  // Only the file name, not the full path, goes to the log.
  logger_.notice("Saved synthesized audio to: " + output.filename().string());
}

// Reports the store's encoder availability; it does not look at isInitialized_.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  // Cloning does not call gate(), so it works before initialize(); each call loads the encoder
  // first if it is not yet loaded.
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples24k) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(samples24k);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& output) {
  // Cloning happens first, so if saveVoice refuses the prompt, its exception propagates and
  // nothing is written even though cloning succeeded.
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, output);
  return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonalith
