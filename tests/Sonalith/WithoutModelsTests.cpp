// Every public recognizer, streaming manager, detector, diarizer, embedder and synthesizer of
// Sonalith on an instance that holds no models: each call that needs a model gives the engine's
// own error (never a crash), and the calls that need none answer. Engines that load on first use
// find no files and a hub that does not answer, so their first use fails with the load's error.
// One test per engine, so that a crash names its engine.

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "Base/Environment.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/SlidingWindowAsrSession.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "Sonalith/Diarizer/Chunked/EmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Types.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
#include "Sonalith/Speaker/CampPlusEmbedder.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsManager.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsManager.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzManager.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Units = platform::ComputeUnits;

// Gives the dynamic type of a caught exception for failure messages, so a wrong error shows its
// class name instead of the raw typeid name.
std::string typeName(const std::exception& error) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  // Falls back to the raw name whenever demangling fails, that is when status is non-zero or no
  // string comes back.
  std::string out = status == 0 && name ? name : typeid(error).name();
  // __cxa_demangle allocates its result with malloc, so it is released with std::free, which does
  // nothing on null, covering both paths.
  std::free(name);
  return out;
}

// The calls of one engine, each checked as it is made.
class Calls {
 public:
  // Must throw E, which `check` (when given) inspects further.
  template <class E>
  void refuses(const std::string& call, const std::function<void()>& run,
               const std::function<void(const E&)>& check = {}) {
    // SCOPED_TRACE attaches the call's label to every failure raised inside, including those from
    // check, so a long engine table still points at the failing call.
    SCOPED_TRACE(call);
    try {
      run();
      // Reached only if run returned normally, meaning a call that needs a model produced a result
      // without one.
      ADD_FAILURE() << call << " answered without its models";
    } catch (const E& error) {
      // E is caught before std::exception, so an E or anything derived from it is inspected here.
      // Any other standard exception falls through to the next handler as a wrong error type.
      if (check) check(error);
    } catch (const std::exception& error) {
      // Records the failure without rethrowing, so the engine's remaining calls still run.
      ADD_FAILURE() << call << " threw " << typeName(error) << ": " << error.what();
    }
  }
  // Keeps audio for later (a stream may start before its models are loaded): returns, or refuses
  // with E.
  template <class E>
  void buffers(const std::string& call, const std::function<void()>& run,
               const std::function<void(const E&)>& check = {}) {
    SCOPED_TRACE(call);
    try {
      // Unlike refuses, a normal return passes here: the call may keep the audio or refuse with E,
      // and only a different exception is a failure.
      run();
    } catch (const E& error) {
      if (check) check(error);
    } catch (const std::exception& error) {
      ADD_FAILURE() << call << " threw " << typeName(error) << ": " << error.what();
    }
  }
  // Must fail with some error (an engine that loads on first use: the load's error).
  void fails(const std::string& call, const std::function<void()>& run) {
    SCOPED_TRACE(call);
    // Any standard exception counts, because the load's error type depends on where loading stops
    // (an empty cache or a hub that doesn't answer). Only a normal return fails.
    try {
      run();
      ADD_FAILURE() << call << " answered without its models";
    } catch (const std::exception&) {
    }
  }
  // Needs no model: returns.
  void answers(const std::string& call, const std::function<void()>& run) {
    SCOPED_TRACE(call);
    try {
      // A call that needs no model must return; any standard exception is reported with its
      // demangled type.
      run();
    } catch (const std::exception& error) {
      ADD_FAILURE() << call << " threw " << typeName(error) << ": " << error.what();
    }
  }
};

// The kinds each family's "not initialized" has.
void asrNotInitialized(const ASRError& e) { EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized) << e.what(); }
// Each helper matches one error family's own not-initialized kind or code, so a refusal of the
// right type but the wrong kind still fails. The error text goes into the failure message.
void diarizerNotInitialized(const DiarizerError& e) {
  EXPECT_EQ(e.code(), DiarizerError::Code::notInitialized) << e.what();
}
void sortformerNotInitialized(const SortformerError& e) {
  EXPECT_EQ(e.code(), SortformerError::Code::notInitialized) << e.what();
}
void lseendNotInitialized(const LSEENDError& e) { EXPECT_EQ(e.code(), LSEENDError::Code::notInitialized) << e.what(); }
void vadNotInitialized(const VadError& e) { EXPECT_EQ(e.kind(), VadError::Kind::notInitialized) << e.what(); }
void styleNotInitialized(const StyleTTS2Error& e) {
  EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::notInitialized) << e.what();
}
void supertonicNotInitialized(const Supertonic3Error& e) {
  EXPECT_EQ(e.kind(), Supertonic3Error::Kind::notInitialized) << e.what();
}
void vedevuzNotInitialized(const VedevuzError& e) {
  EXPECT_EQ(e.kind(), VedevuzError::Kind::notInitialized) << e.what();
}
// Chatterbox reports empty text and a missing model as two kinds of the same type, and each
// engine's table uses the one it expects.
void emptyText(const ChatterboxError& e) { EXPECT_EQ(e.kind(), ChatterboxError::Kind::emptyText) << e.what(); }
void modelNotFound(const ChatterboxError& e) {
  EXPECT_EQ(e.kind(), ChatterboxError::Kind::modelNotFound) << e.what();
}
// LuxTTS has its own notInitialized kind, used by both its manager and its synthesizer.
void luxNotInitialized(const LuxTtsError& e) { EXPECT_EQ(e.kind(), LuxTtsError::Kind::notInitialized) << e.what(); }

// One second of steady audio at 16 kHz, as samples and as a buffer (the fixture writes it as a file).
std::vector<float> second() { return std::vector<float>(16000, 0.1f); }
// make gets a mono 16 kHz float format with room for 16000 frames. The frame length is set to that
// full size before any sample is written, then channel 0 is filled with 0.1, matching second().
PcmBuffer secondBuffer() {
  auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(16000), 16000);
  buffer->setFrameLength(16000);
  for (std::uint32_t i = 0; i < 16000; ++i) buffer->setSample(i, 0, 0.1f);
  // make's result is dereferenced and the buffer is returned by value.
  return *buffer;
}

// One engine: its name and the calls made on an instance of it without models (given the path of a
// short WAV file).
struct Engine {
  // Serves as both the row label in listings and the test-name suffix, so it must stay unique and
  // made of letters and digits only.
  const char* name;
  // Builds the engine's instance itself and runs every call through the given Calls. The path is
  // the WAV file written in SetUp, and its parent is the test's temporary folder.
  void (*calls)(Calls&, const fs::path& audioFile);
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

// Every engine runs with its folders in a fresh temporary folder and a hub that refuses every
// connection: nothing is found, nothing is fetched, and nothing is written outside the test's folder.
class WithoutModels : public ::testing::TestWithParam<Engine> {
 protected:
  // Runs after the temp and environment members exist, so HOME and the XDG folders already point
  // into the temporary folder when the registry is reset.
  void SetUp() override {
    // A hub server is started only to get a free local port and is stopped when the block ends.
    // The base URL below therefore points at a port with nothing listening, and every download
    // attempt fails.
    int port = 0;
    {
      parlune::testing::TestHubServer closed;
      port = closed.port();
    }
    // Clears whatever a previous test left in the registry before the base URL is set.
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(port));
    // Offline mode is off, so engines that load on first use do try the hub and fail there.
    HFClient::setOfflineMode(false);
    // The sleeper returns at once, so retries against the closed port don't wait between attempts.
    RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
    // The same second as second(), encoded as WAV bytes and written to second.wav in the temporary
    // folder. Every call that takes a file reads this one.
    const auto wav = AudioWAV::data(second(), 16000, false);
    parlune::testing::writeFile(audioFile(), std::string(wav.begin(), wav.end()));
  }
  // Puts back the real sleeper and a clean registry, so the next test doesn't inherit the closed
  // port or the sleeper that returns at once.
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  // Several engines put their model folders and output files under this file's parent, which keeps
  // everything they write inside temp.
  fs::path audioFile() const { return temp / "second.wav"; }

  // Declared before environment so it is constructed first, because the override reads temp's
  // path. Swapping the two would build the override from a folder that doesn't exist yet.
  parlune::testing::TempDir temp{"without-models"};
  // Sets HOME, XDG_DATA_HOME and XDG_CACHE_HOME to folders inside temp, so default model and cache
  // folders are empty.
  Environment::ScopedOverride environment{{{"HOME", temp.path().string()},
                                           {"XDG_DATA_HOME", (temp / "data").string()},
                                           {"XDG_CACHE_HOME", (temp / "cache").string()}}};
};

// ---- speech recognition ----

void canary(Calls& calls, const fs::path& file) {
  // Built from an empty model set. Every call that needs the models must refuse with
  // notInitialized, even on no samples at all, rather than return an empty text.
  CanaryManager canary{CanaryModels{}};
  const auto audio = second();
  calls.refuses<ASRError>("transcribe samples", [&] { canary.transcribe(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe no samples", [&] { canary.transcribe(std::span<const float>()); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribe a file", [&] { canary.transcribe(file); }, asrNotInitialized);
  calls.refuses<ASRError>("detokenize", [&] { canary.detokenize(std::vector<int64_t>{1, 2}); }, asrNotInitialized);
  // The prompt needs no model and must still be non-empty.
  calls.answers("prompt", [&] { EXPECT_FALSE(canary.prompt().empty()); });
}

void paraformer(Calls& calls, const fs::path& file) {
  // Same shape as Canary: an empty model set, and each transcription form (samples, an empty span,
  // the file, and both timestamp variants) refuses.
  ParaformerManager paraformer{ParaformerModels{}};
  const auto audio = second();
  calls.refuses<ASRError>("transcribe samples", [&] { paraformer.transcribe(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe no samples", [&] { paraformer.transcribe(std::span<const float>()); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribe a file", [&] { paraformer.transcribe(file); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribeWithTimestamps samples", [&] { paraformer.transcribeWithTimestamps(audio); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribeWithTimestamps a file", [&] { paraformer.transcribeWithTimestamps(file); },
                          asrNotInitialized);
}

void senseVoice(Calls& calls, const fs::path& file) {
  SenseVoiceManager senseVoice{SenseVoiceModels{}};
  const auto audio = second();
  calls.refuses<ASRError>("transcribe samples", [&] { senseVoice.transcribe(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe no samples", [&] { senseVoice.transcribe(std::span<const float>()); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribe a file", [&] { senseVoice.transcribe(file); }, asrNotInitialized);
  // The detailed form is tried on samples only; the empty span and the file go through transcribe.
  calls.refuses<ASRError>("transcribeDetailed", [&] { senseVoice.transcribeDetailed(audio); }, asrNotInitialized);
}

void cohere(Calls& calls, const fs::path&) {
  // The pipeline holds only its mel extractor, whose settings are passed as they stand. The models
  // come with each call, so passing the empty LoadedModels below makes both calls refuse, with
  // modelNotFound rather than notInitialized.
  const CoherePipeline cohere{CohereMelSpectrogram({16000, 400, 160, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f})};
  const CoherePipeline::LoadedModels none;
  const auto audio = second();
  const auto notLoaded = [](const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound) << e.what();
  };
  calls.refuses<CohereAsrError>(
      "transcribe", [&] { cohere.transcribe(audio, none, CohereAsrConfig::Language::english, 16, 1.0f, 0); },
      notLoaded);
  // The long form gets the same arguments and must refuse the same way.
  calls.refuses<CohereAsrError>(
      "transcribeLong", [&] { cohere.transcribeLong(audio, none, CohereAsrConfig::Language::english, 16, 1.0f, 0); },
      notLoaded);
}

void cuaKelvraForms(Calls& calls, const fs::path&) {
  // Construction itself must throw for a null model, so no instance ever exists. No check is
  // given, so any CuaKelvraFormsError passes.
  calls.refuses<CuaKelvraFormsError>("construct without a model", [] { CuaKelvraFormsManager forms(nullptr); });
}

void parakeet(Calls& calls, const fs::path& file) {
  // Default-constructed, so it holds no models at all.
  AsrManager parakeet;
  const auto audio = second();
  const auto buffer = secondBuffer();
  // One decoder state is passed to every stateful call below.
  auto state = TdtDecoderState::make(2);
  // Every transcription path, from plain samples through buffers, files, chunks and raw inference,
  // must refuse with notInitialized.
  calls.refuses<ASRError>("transcribe samples", [&] { parakeet.transcribe(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe samples with a state", [&] { parakeet.transcribe(audio, state); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribe a buffer", [&] { parakeet.transcribe(buffer, state); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe a file", [&] { parakeet.transcribe(file, state); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribeDiskBacked", [&] { parakeet.transcribeDiskBacked(file, state); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribeWithState", [&] { parakeet.transcribeWithState(audio, state, std::nullopt); },
                          asrNotInitialized);
  calls.refuses<ASRError>("transcribeChunk",
                          [&] { parakeet.transcribeChunk(audio, state, {}, std::nullopt, 0, true); },
                          asrNotInitialized);
  calls.refuses<ASRError>("executeMLInferenceWithTimings",
                          [&] { parakeet.executeMLInferenceWithTimings(audio, state, {}); }, asrNotInitialized);
  // With no vocabulary loaded, token ids become an empty string instead of an error.
  calls.answers("convertTokensToText", [&] { EXPECT_EQ(parakeet.convertTokensToText({1, 2, 3}), ""); });
  // Before any load, isAvailable is false and asrModels is empty.
  calls.answers("isAvailable", [&] { EXPECT_FALSE(parakeet.isAvailable()); });
  calls.answers("asrModels", [&] { EXPECT_FALSE(parakeet.asrModels()); });
  // These helpers run on their arguments alone and must return without models; their results are
  // not checked beyond that.
  calls.answers("decoderLayerCount", [&] { parakeet.decoderLayerCount(); });
  calls.answers("vocabulary", [&] { parakeet.vocabulary(); });
  calls.answers("punctuationTokenIds", [&] { parakeet.punctuationTokenIds(); });
  calls.answers("frameAlignedAudio", [&] { parakeet.frameAlignedAudio(audio, true); });
  calls.answers("preparePreprocessorInput", [&] { parakeet.preparePreprocessorInput(audio, std::nullopt); });
  calls.answers("calculateConfidence", [&] { parakeet.calculateConfidence(2, false, {0.5f, 0.5f}); });
  calls.answers("createTokenTimings", [&] { parakeet.createTokenTimings({1, 2}, {0, 1}, {0.5f, 0.5f}, {1, 1}); });
  calls.answers("removeDuplicateTokenSequence", [&] { parakeet.removeDuplicateTokenSequence({1, 2, 3}, {2, 3, 4}, 3); });
  // reset and cleanup must return on a manager that never loaded.
  calls.answers("reset", [&] { parakeet.reset(); });
  calls.answers("cleanup", [&] { parakeet.cleanup(); });
  // A set without its models counts as none.
  AsrManager given(ASRConfig::defaultConfig(), AsrModels{});
  // An AsrModels given at construction but holding no models must not count as available.
  calls.answers("isAvailable with an empty set", [&] { EXPECT_FALSE(given.isAvailable()); });
  calls.refuses<ASRError>("transcribe with an empty set", [&] { given.transcribe(audio); }, asrNotInitialized);
  // Loading an empty set is accepted but changes nothing: the transcription after it still
  // refuses.
  calls.answers("loadModels of an empty set", [&] { given.loadModels(AsrModels{}); });
  calls.refuses<ASRError>("transcribe after loading an empty set", [&] { given.transcribe(audio); },
                          asrNotInitialized);
}

void slidingWindow(Calls& calls, const fs::path&) {
  // A default-constructed streaming manager: both transcripts start empty, and the update stream
  // can be taken without models.
  SlidingWindowAsrManager manager;
  calls.answers("volatileTranscript", [&] { EXPECT_EQ(manager.volatileTranscript(), ""); });
  calls.answers("confirmedTranscript", [&] { EXPECT_EQ(manager.confirmedTranscript(), ""); });
  calls.answers("transcriptionUpdates", [&] { manager.transcriptionUpdates(); });
  // startStreaming refuses, while streamAudio below only has to keep the audio or refuse with
  // notInitialized.
  calls.refuses<ASRError>("startStreaming", [&] { manager.startStreaming(AudioSource::microphone); },
                          asrNotInitialized);
  calls.buffers<ASRError>("streamAudio", [&] { manager.streamAudio(secondBuffer()); }, asrNotInitialized);
  // finish returns even though streaming never started.
  calls.answers("finish", [&] { manager.finish(); });
  // CTC models without their folder: no tokenizer to read.
  calls.refuses<CtcTokenizer::Error>("configureVocabularyBoosting",
                                     [&] { manager.configureVocabularyBoosting(CustomVocabularyContext{}, CtcModels{}); });
  // Counters and the last window error read as their empty values, and boosting can be set to null
  // without models.
  calls.answers("processedChunks", [&] { EXPECT_EQ(manager.processedChunks(), 0); });
  calls.answers("failedWindowCount", [&] { manager.failedWindowCount(); });
  calls.answers("lastWindowError", [&] { manager.lastWindowError(); });
  calls.answers("vocabularyBoosting", [&] { EXPECT_FALSE(manager.vocabularyBoosting()); });
  calls.answers("setVocabularyBoosting", [&] { manager.setVocabularyBoosting(nullptr); });
  // cancel, reset and cleanup on a manager that never streamed must all return.
  calls.answers("cancel", [&] { manager.cancel(); });
  calls.answers("reset", [&] { manager.reset(); });
  calls.answers("cleanup", [&] { manager.cleanup(); });
}

void slidingWindowSession(Calls& calls, const fs::path&) {
  // Streams and engines are looked up per audio source. None exists before a stream is created,
  // and each lookup below comes back empty.
  SlidingWindowAsrSession session;
  calls.answers("hasLoadedModels", [&] { EXPECT_FALSE(session.hasLoadedModels()); });
  // Loads on first use: the load's error.
  calls.fails("createStream",
              [&] { session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()); });
  // createStream failed above, so no stream or engine for the microphone may be left behind.
  calls.answers("getStream", [&] { EXPECT_FALSE(session.getStream(AudioSource::microphone)); });
  calls.answers("activeStreams", [&] { EXPECT_TRUE(session.activeStreams().empty()); });
  calls.answers("getEngine", [&] { EXPECT_FALSE(session.getEngine(AudioSource::microphone)); });
  // Removing what doesn't exist must return quietly.
  calls.answers("removeStream", [&] { session.removeStream(AudioSource::microphone); });
  calls.answers("removeEngine", [&] { session.removeEngine(AudioSource::microphone); });
  calls.answers("cleanup", [&] { session.cleanup(); });
}

void keywordSpotter(Calls& calls, const fs::path&) {
  // Built over an empty CtcModels, with 0 passed as it stands. Each call, including one on no
  // samples, refuses with notInitialized.
  const CtcKeywordSpotter spotter(CtcModels{}, 0);
  const auto audio = second();
  calls.refuses<ASRError>("computeLogProbs", [&] { spotter.computeLogProbs(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("computeLogProbs of nothing", [&] { spotter.computeLogProbs({}); }, asrNotInitialized);
  calls.refuses<ASRError>("spotKeywordsWithLogProbs",
                          [&] { spotter.spotKeywordsWithLogProbs(audio, CustomVocabularyContext{}); },
                          asrNotInitialized);
}

// Twenty seconds at 16 kHz: more than any chunk of any streaming manager.
PcmBuffer twentySeconds() {
  // 20 s × 16000 Hz = 320000 frames, filled with 0.1 like secondBuffer.
  auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(16000), 320000);
  buffer->setFrameLength(320000);
  for (std::uint32_t i = 0; i < 320000; ++i) buffer->setSample(i, 0, 0.1f);
  return *buffer;
}

// The calls every streaming manager shares. A batch manager keeps the audio for finish() and
// processes nothing before it.
void streamingCalls(Calls& calls, StreamingAsrManager& manager, bool batch = false) {
  // Twenty seconds is more than any manager's chunk. After appendAudio a non-batch manager has at
  // least one full chunk queued, so processBufferedAudio must attempt model work, which is why it
  // refuses.
  const auto buffer = twentySeconds();
  calls.answers("displayName", [&] { EXPECT_FALSE(manager.displayName().empty()); });
  // Runs before processBufferedAudio so there is audio to process; it may keep the audio or
  // refuse.
  calls.buffers<ASRError>("appendAudio", [&] { manager.appendAudio(buffer); }, asrNotInitialized);
  // A batch manager processes only in finish(), so processBufferedAudio returns even with twenty
  // seconds queued.
  if (batch) {
    calls.answers("processBufferedAudio", [&] { manager.processBufferedAudio(); });
  } else {
    calls.refuses<ASRError>("processBufferedAudio", [&] { manager.processBufferedAudio(); }, asrNotInitialized);
  }
  // finish refuses for both kinds, since that is where a batch manager finally needs its models.
  calls.refuses<ASRError>("finish", [&] { manager.finish(); }, asrNotInitialized);
  // The partial transcript stays empty because nothing was decoded.
  calls.answers("getPartialTranscript", [&] { EXPECT_EQ(manager.getPartialTranscript(), ""); });
  calls.answers("setPartialTranscriptCallback", [&] { manager.setPartialTranscriptCallback([](const std::string&) {}); });
  // reset and cleanup come after the failed calls and must still return.
  calls.answers("reset", [&] { manager.reset(); });
  calls.answers("cleanup", [&] { manager.cleanup(); });
}

void eou(Calls& calls, const fs::path& folder) {
  // Default-constructed end-of-utterance manager: process refuses, while injectSilence only has to
  // keep its silence or refuse.
  StreamingEouAsrManager eou;
  calls.refuses<ASRError>("process", [&] { eou.process(secondBuffer()); }, asrNotInitialized);
  calls.buffers<ASRError>("injectSilence", [&] { eou.injectSilence(1.0); }, asrNotInitialized);
  // The parameter is the WAV file, not a folder; its parent is the temporary folder, so the debug
  // features file is written inside it. Writing the features needs no model.
  calls.answers("saveDebugFeatures", [&] { eou.saveDebugFeatures(folder.parent_path() / "features.json"); });
  // Timestamps, raw tokens and EOU timestamps are all empty, and no end of utterance is detected,
  // because nothing was decoded.
  calls.answers("token timestamps", [&] { EXPECT_TRUE(eou.getTokenTimestampsMs().empty()); });
  calls.answers("raw tokens", [&] { EXPECT_TRUE(eou.getRawTokenStrings().empty()); });
  calls.answers("EOU timestamps", [&] { EXPECT_TRUE(eou.getEouTimestampsMs().empty()); });
  calls.answers("usesFusedDecoder", [&] { eou.usesFusedDecoder(); });
  calls.answers("eouDetected", [&] { EXPECT_FALSE(eou.eouDetected()); });
  calls.answers("processedChunks", [&] { EXPECT_EQ(eou.processedChunks(), 0); });
  calls.answers("configuration", [&] { eou.configuration(); });
  // The shared streaming calls run on the same instance after the manager-specific ones.
  streamingCalls(calls, eou);
}

void nemotron(Calls& calls, const fs::path&) {
  StreamingNemotronAsrManager nemotron;
  // Besides the shared calls, the chunk-level process and the finish that returns token timings
  // must both refuse.
  calls.refuses<ASRError>("process", [&] { nemotron.process(secondBuffer()); }, asrNotInitialized);
  calls.refuses<ASRError>("processChunk", [&] { nemotron.processChunk(second()); }, asrNotInitialized);
  calls.refuses<ASRError>("finishWithTokenTimings", [&] { nemotron.finishWithTokenTimings(); }, asrNotInitialized);
  calls.answers("getTokenTimings", [&] { EXPECT_TRUE(nemotron.getTokenTimings().empty()); });
  // config, usesFusedDecoder and the ML configuration are read without models.
  calls.answers("config", [&] { nemotron.config(); });
  calls.answers("usesFusedDecoder", [&] { nemotron.usesFusedDecoder(); });
  calls.answers("mlConfiguration", [&] { nemotron.mlConfiguration(); });
  calls.answers("processedChunks", [&] { EXPECT_EQ(nemotron.processedChunks(), 0); });
  streamingCalls(calls, nemotron);
}

void multilingual(Calls& calls, const fs::path&) {
  // This manager is not passed to streamingCalls, so its equivalent calls are listed here, with
  // appendAudio given twenty seconds.
  StreamingNemotronMultilingualAsrManager multilingual;
  const auto audio = second();
  calls.refuses<ASRError>("process samples", [&] { multilingual.process(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("process a buffer", [&] { multilingual.process(secondBuffer()); }, asrNotInitialized);
  calls.refuses<ASRError>("processChunk", [&] { multilingual.processChunk(audio); }, asrNotInitialized);
  calls.buffers<ASRError>("appendAudio", [&] { multilingual.appendAudio(twentySeconds()); }, asrNotInitialized);
  calls.refuses<ASRError>("finish", [&] { multilingual.finish(); }, asrNotInitialized);
  calls.refuses<ASRError>("finishWithTokenTimings", [&] { multilingual.finishWithTokenTimings(); },
                          asrNotInitialized);
  calls.answers("getPartialTranscript", [&] { EXPECT_EQ(multilingual.getPartialTranscript(), ""); });
  calls.answers("getTokenTimings", [&] { EXPECT_TRUE(multilingual.getTokenTimings().empty()); });
  // Vocabulary, forced prefix, state reset and language choice must all be accepted before any
  // model is loaded.
  calls.answers("setCustomVocabulary", [&] { multilingual.setCustomVocabulary({}); });
  calls.answers("applyForcedPrefixIfNeeded", [&] { multilingual.applyForcedPrefixIfNeeded(); });
  calls.answers("resetStates", [&] { multilingual.resetStates(); });
  calls.answers("setLanguage", [&] { multilingual.setLanguage("fr"); });
  calls.answers("detectedLanguage", [&] { multilingual.detectedLanguage(); });
  calls.answers("lastDecodeStats", [&] { multilingual.lastDecodeStats(); });
  calls.answers("statistics", [&] { multilingual.statistics(); });
  // Without models the model set has no decode path, and there is no tokenizer and no mel
  // extractor.
  calls.answers("models", [&] { EXPECT_FALSE(multilingual.models().hasDecodePath()); });
  calls.answers("tokenizer", [&] { EXPECT_FALSE(multilingual.tokenizer()); });
  calls.answers("streamState", [&] { multilingual.streamState(); });
  calls.answers("hasMelExtractors", [&] { EXPECT_FALSE(multilingual.hasMelExtractors()); });
  calls.answers("reset", [&] { multilingual.reset(); });
  calls.answers("cleanup", [&] { multilingual.cleanup(); });
}

void unified(Calls& calls, const fs::path&) {
  // A batch manager: it also goes through streamingCalls with batch set to true, so
  // processBufferedAudio must return there.
  UnifiedAsrManager unified;
  const auto audio = second();
  calls.refuses<ASRError>("transcribe samples", [&] { unified.transcribe(audio); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribe a buffer", [&] { unified.transcribe(secondBuffer()); }, asrNotInitialized);
  calls.refuses<ASRError>("transcribeWithTimings", [&] { unified.transcribeWithTimings(audio); },
                          asrNotInitialized);
  // Same tokenizer error as the sliding-window manager, since the empty CtcModels gives no
  // tokenizer here either.
  calls.refuses<CtcTokenizer::Error>("configureVocabularyBoosting",
                                     [&] { unified.configureVocabularyBoosting(CustomVocabularyContext{}, CtcModels{}); });
  streamingCalls(calls, unified, true);
}

void streamingUnified(Calls& calls, const fs::path&) {
  // Given no models (nullopt) and a config from UnifiedConfig::standard with its arguments as they
  // stand.
  StreamingUnifiedAsrManager unified(std::nullopt, UnifiedConfig::standard(70, 7, 7));
  // The consume and accumulate calls return empty because nothing was decoded.
  calls.answers("consumeTokenTimings", [&] { EXPECT_TRUE(unified.consumeTokenTimings().empty()); });
  calls.answers("consumeWordTimings", [&] { EXPECT_TRUE(unified.consumeWordTimings().empty()); });
  calls.answers("accumulatedTokenIds", [&] { EXPECT_TRUE(unified.accumulatedTokenIds().empty()); });
  calls.refuses<CtcTokenizer::Error>("configureVocabularyBoosting",
                                     [&] { unified.configureVocabularyBoosting(CustomVocabularyContext{}, CtcModels{}); });
  // Not batch, so processBufferedAudio must refuse with twenty seconds queued.
  streamingCalls(calls, unified);
}

// ---- voice activity, speakers and diarization ----

void vad(Calls& calls, const fs::path& file) {
  // Given a default config and a null model, so isAvailable is false and every processing call
  // refuses with the VAD's own notInitialized kind.
  VadManager vad(VadConfig{}, nullptr);
  const auto audio = second();
  calls.answers("isAvailable", [&] { EXPECT_FALSE(vad.isAvailable()); });
  // A chunk of 4096 samples, each 0.1; the expected outcome is the refusal whatever the chunk
  // holds.
  calls.refuses<VadError>("processChunk", [&] { vad.processChunk(std::vector<float>(4096, 0.1f)); },
                          vadNotInitialized);
  calls.refuses<VadError>("processAudioSamples", [&] { vad.processAudioSamples(audio); }, vadNotInitialized);
  calls.refuses<VadError>("process a file", [&] { vad.process(file); }, vadNotInitialized);
  calls.refuses<VadError>("process a buffer", [&] { vad.process(secondBuffer()); }, vadNotInitialized);
  // The stream state is made inside the lambda, so makeStreamState also runs on the model-less
  // manager; only the outcome of the whole call is checked.
  calls.refuses<VadError>(
      "processStreamingChunk",
      [&] { vad.processStreamingChunk(std::vector<float>(4096, 0.1f), vad.makeStreamState(), VadSegmentationConfig{}); },
      vadNotInitialized);
  // Segmentation with the default segmentation config refuses as well, both for segments and for
  // segment audio.
  calls.refuses<VadError>("segmentSpeech", [&] { vad.segmentSpeech(audio, VadSegmentationConfig{}); },
                          vadNotInitialized);
  calls.refuses<VadError>("segmentSpeechAudio", [&] { vad.segmentSpeechAudio(audio, VadSegmentationConfig{}); },
                          vadNotInitialized);
}

void fsmn(Calls& calls, const fs::path& file) {
  // FSMN refuses with the ASR error family, so the ASR helper checks its kind.
  FsmnVadManager fsmn{FsmnVadModels{}};
  calls.refuses<ASRError>("detect samples", [&] { fsmn.detect(second()); }, asrNotInitialized);
  calls.refuses<ASRError>("detect no samples", [&] { fsmn.detect(std::span<const float>()); }, asrNotInitialized);
  calls.refuses<ASRError>("detect a file", [&] { fsmn.detect(file); }, asrNotInitialized);
}

void campPlus(Calls& calls, const fs::path& file) {
  // The speaker embedder likewise refuses with ASRError notInitialized, for samples and for the
  // file.
  CampPlusEmbedder campPlus{CampPlusModels{}};
  calls.refuses<ASRError>("embed samples", [&] { campPlus.embed(second()); }, asrNotInitialized);
  calls.refuses<ASRError>("embed a file", [&] { campPlus.embed(file); }, asrNotInitialized);
}

void chunkedDiarizer(Calls& calls, const fs::path&) {
  // Default-constructed: not available, and without a segmentation model.
  DiarizerManager diarizer;
  const auto audio = second();
  calls.answers("isAvailable", [&] { EXPECT_FALSE(diarizer.isAvailable()); });
  calls.answers("segmentationModel", [&] { EXPECT_FALSE(diarizer.segmentationModel()); });
  calls.refuses<DiarizerError>("extractSpeakerEmbedding", [&] { diarizer.extractSpeakerEmbedding(audio); },
                               diarizerNotInitialized);
  calls.refuses<DiarizerError>("performCompleteDiarization", [&] { diarizer.performCompleteDiarization(audio); },
                               diarizerNotInitialized);
  // Known speakers can be set from an empty list without models.
  calls.answers("initializeKnownSpeakers", [&] { diarizer.initializeKnownSpeakers({}); });
  calls.answers("cleanup", [&] { diarizer.cleanup(); });
  // A set without its models counts as none.
  DiarizerManager given;
  // Initialized with an empty DiarizerModels: a given set without models still leaves the manager
  // unavailable and refusing.
  given.initialize(DiarizerModels{});
  calls.answers("isAvailable with an empty set", [&] { EXPECT_FALSE(given.isAvailable()); });
  calls.refuses<DiarizerError>("extractSpeakerEmbedding with an empty set",
                               [&] { given.extractSpeakerEmbedding(audio); }, diarizerNotInitialized);
  calls.refuses<DiarizerError>("performCompleteDiarization with an empty set",
                               [&] { given.performCompleteDiarization(audio); }, diarizerNotInitialized);
  // Its embedding stage alone, without a model.
  EmbeddingExtractor extractor(nullptr);
  // One row of 589 values, all set to 1.0. With a null model the extractor must refuse with the
  // diarizer's notInitialized code.
  calls.refuses<DiarizerError>("EmbeddingExtractor getEmbeddings", [&] {
    FrameRows masks(1, 589);
    std::fill(masks.values.begin(), masks.values.end(), 1.0f);
    extractor.getEmbeddings(audio, masks, 0);
  }, diarizerNotInitialized);
}

// The calls of every timeline diarizer.
template <class E>
void timelineCalls(Calls& calls, Diarizer& diarizer, const fs::path& file, void (*notInitialized)(const E&)) {
  // Shared by every engine behind the Diarizer interface; E and notInitialized select the engine's
  // own error family. addAudio only has to keep the audio, while every call that produces a result
  // refuses.
  const auto audio = second();
  calls.answers("isAvailable", [&] { EXPECT_FALSE(diarizer.isAvailable()); });
  // No frames were processed because nothing ran.
  calls.answers("numFramesProcessed", [&] { EXPECT_EQ(diarizer.numFramesProcessed(), 0); });
  calls.answers("timeline", [&] { diarizer.timeline(); });
  calls.buffers<E>("addAudio", [&] { diarizer.addAudio(audio); }, notInitialized);
  calls.refuses<E>("process", [&] { diarizer.process(); }, notInitialized);
  calls.refuses<E>("process samples", [&] { diarizer.process(audio); }, notInitialized);
  calls.refuses<E>("processComplete samples", [&] { diarizer.processComplete(audio, std::nullopt, {}); },
                   notInitialized);
  calls.refuses<E>("processComplete a file", [&] { diarizer.processComplete(file, {}); }, notInitialized);
  // Enrolling a speaker named A needs the model as much as diarizing does.
  calls.refuses<E>("enrollSpeaker", [&] { diarizer.enrollSpeaker(audio, std::nullopt, "A", false); },
                   notInitialized);
  calls.refuses<E>("finalizeSession", [&] { diarizer.finalizeSession(); }, notInitialized);
  // reset and cleanup come after the refusals and must still return.
  calls.answers("reset", [&] { diarizer.reset(); });
  calls.answers("cleanup", [&] { diarizer.cleanup(); });
}

void sortformer(Calls& calls, const fs::path& file) {
  SortformerDiarizer sortformer;
  // Sortformer's own state and mel frame count are read before the shared calls, and the count
  // starts at 0.
  calls.answers("state", [&] { sortformer.state(); });
  calls.answers("melFramesEmitted", [&] { EXPECT_EQ(sortformer.melFramesEmitted(), 0); });
  timelineCalls(calls, sortformer, file, sortformerNotInitialized);
}

void offlineSortformer(Calls& calls, const fs::path& file) {
  // The offline Sortformer is not passed to timelineCalls, so its calls are listed one by one.
  OfflineSortformerDiarizer sortformer;
  calls.answers("isAvailable", [&] { EXPECT_FALSE(sortformer.isAvailable()); });
  calls.refuses<SortformerError>("processComplete samples", [&] { sortformer.processComplete(second()); },
                                 sortformerNotInitialized);
  calls.refuses<SortformerError>("processComplete a file", [&] { sortformer.processComplete(file); },
                                 sortformerNotInitialized);
  calls.answers("lastWindowCount", [&] { EXPECT_EQ(sortformer.lastWindowCount(), 0); });
  // Building either Sortformer model set from a null model must throw in the constructor with
  // modelLoadFailed, not notInitialized.
  const auto noModel = [](const SortformerError& e) {
    EXPECT_EQ(e.code(), SortformerError::Code::modelLoadFailed) << e.what();
  };
  calls.refuses<SortformerError>("models without a model", [] {
    OfflineSortformerModels models(OfflineSortformerConfig::offlineV2_1(), nullptr, 0);
  }, noModel);
  calls.refuses<SortformerError>("streaming models without a model", [] {
    SortformerModels models(SortformerConfig::defaults(), nullptr, 0);
  }, noModel);
}

void lseend(Calls& calls, const fs::path& file) {
  LSEENDDiarizer lseend;
  // The shared timeline calls run first; then initialize with an empty shared_ptr must refuse with
  // notInitialized.
  timelineCalls(calls, lseend, file, lseendNotInitialized);
  calls.refuses<LSEENDError>("initialize without a model", [&] { lseend.initialize(std::shared_ptr<LSEENDModel>()); },
                             lseendNotInitialized);
}

void nemotron3(Calls& calls, const fs::path&) {
  // Nemotron3 is checked only at model construction: a null model with the offline config must
  // throw modelLoadFailed.
  calls.refuses<Nemotron3Error>(
      "models without a model",
      [] { Nemotron3Models models(Nemotron3Config::offline, nullptr, {}, std::nullopt, 0); },
      [](const Nemotron3Error& e) { EXPECT_EQ(e.code(), Nemotron3Error::Code::modelLoadFailed) << e.what(); });
}

void offlineDiarizer(Calls& calls, const fs::path& file) {
  // Built from a config alone, so models load on first use. With an empty cache and a closed hub,
  // each processing and preparing call fails with whatever the load throws.
  OfflineDiarizerManager offline{OfflineDiarizerConfig{}};
  const auto audio = second();
  calls.answers("hasModels", [&] { EXPECT_FALSE(offline.hasModels()); });
  // Loads on first use: the load's error.
  calls.fails("process samples", [&] { offline.process(audio); });
  calls.fails("process a source", [&] { offline.process(std::make_shared<ArrayAudioSampleSource>(audio), 0.0); });
  calls.fails("process a file", [&] { offline.process(file); });
  calls.fails("prepare samples", [&] { offline.prepare(audio); });
  calls.fails("prepare a source", [&] { offline.prepare(std::make_shared<ArrayAudioSampleSource>(audio), 0.0); });
  // A set without its models, given: each call refuses, none loads.
  OfflineDiarizerManager given{OfflineDiarizerConfig{}};
  // After initialize with the empty set, the same calls refuse with modelNotLoaded instead of
  // trying to load.
  given.initialize(OfflineDiarizerModels{});
  // The same code is expected from the manager's calls and from the PLDA step below.
  const auto notLoaded = [](const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationError::Code::modelNotLoaded) << e.what();
  };
  calls.refuses<OfflineDiarizationError>("process samples with an empty set", [&] { given.process(audio); },
                                         notLoaded);
  calls.refuses<OfflineDiarizationError>("prepare samples with an empty set", [&] { given.prepare(audio); },
                                         notLoaded);
  calls.answers("hasModels with an empty set", [&] { EXPECT_FALSE(given.hasModels()); });
  // Its PLDA step alone, without a model.
  const PLDATransform plda(nullptr, {});
  calls.refuses<OfflineDiarizationError>("PLDATransform transform", [&] { plda.transform(std::vector<float>(256)); },
                                         notLoaded);
}

// ---- speech synthesis ----

void chatterbox(Calls& calls, const fs::path&) {
  // Default-constructed and not loaded. synthesize loads on first use and fails, while
  // whitespace-only text is refused as emptyText, so the text check runs before the load.
  ChatterboxManager chatterbox;
  calls.answers("isLoaded", [&] { EXPECT_FALSE(chatterbox.isLoaded()); });
  // No file in the cache and no hub: the load's own error.
  calls.fails("synthesize", [&] { chatterbox.synthesize("Hello there."); });
  // Nothing to speak: refused before any load.
  calls.refuses<ChatterboxError>("synthesize white space", [&] { chatterbox.synthesize(" \n"); }, emptyText);
  // A synthesizer over an empty ChatterboxModels refuses each step, including prefill and per-step
  // embeds, with modelNotFound.
  const ChatterboxSynthesizer synthesizer{ChatterboxModels{}};
  calls.refuses<ChatterboxError>(
      "synthesizer synthesize", [&] { synthesizer.synthesize("Hello there.", "en", 0.5f, 0.8f, 1.2f, 0.05f, 1.0f, 0); },
      modelNotFound);
  calls.refuses<ChatterboxError>("synthesizer buildPrefillEmbeds", [&] { synthesizer.buildPrefillEmbeds({1, 2}); },
                                 modelNotFound);
  calls.refuses<ChatterboxError>("synthesizer fillStepEmbeds", [&] {
    // A Float32 array of shape 2 × 1 × 1024 to fill; the expected refusal is modelNotFound.
    platform::MultiArray embeds({2, 1, 1024}, platform::MultiArrayDataType::Float32);
    synthesizer.fillStepEmbeds(embeds, 1, 0);
  }, modelNotFound);
}

void chatterboxNano(Calls& calls, const fs::path&) {
  // Same pattern as Chatterbox, with the empty string as the empty text.
  ChatterboxNanoManager nano;
  calls.answers("isLoaded", [&] { EXPECT_FALSE(nano.isLoaded()); });
  calls.fails("synthesize", [&] { nano.synthesize("Hello there."); });
  calls.refuses<ChatterboxError>("synthesize nothing", [&] { nano.synthesize(""); }, emptyText);
  const ChatterboxNanoSynthesizer synthesizer{ChatterboxNanoModels{}};
  calls.refuses<ChatterboxError>("synthesizer synthesize",
                                 [&] { synthesizer.synthesize("Hello there.", 0.8f, 50, 1.0f, 1.2f, 0); }, modelNotFound);
  calls.refuses<ChatterboxError>("synthesizer buildPrefillEmbeds", [&] { synthesizer.buildPrefillEmbeds({1, 2}); },
                                 modelNotFound);
  calls.refuses<ChatterboxError>("synthesizer fillStepEmbeds", [&] {
    platform::MultiArray embeds({1, 1, 1024}, platform::MultiArrayDataType::Float32);
    synthesizer.fillStepEmbeds(embeds, 1);
  }, modelNotFound);
  calls.refuses<ChatterboxError>("synthesizer runFlow", [&] {
    ChatterboxRandom rng(1);
    synthesizer.runFlow({1, 2, 3}, rng);
  }, modelNotFound);
  // The 80 × 10 array goes with 10 as the next argument, which matches its last dimension.
  calls.refuses<ChatterboxError>("synthesizer runVocoder", [&] {
    ChatterboxRandom rng(1);
    synthesizer.runVocoder(platform::MultiArray({1, 80, 10}, platform::MultiArrayDataType::Float32), 10, rng);
  }, modelNotFound);
}

void neuTts(Calls& calls, const fs::path& folder) {
  // The parameter is the WAV file; the models folder under its parent doesn't exist, so the first
  // synthesize fails loading.
  NeuTtsManager neuTts(folder.parent_path() / "models");
  calls.answers("isLoaded", [&] { EXPECT_FALSE(neuTts.isLoaded()); });
  calls.fails("synthesize", [&] { neuTts.synthesize("Hello there."); });
  using SynthesisError = NeuTtsSynthesizer::SynthesisError;
  // A lone tab counts as empty text and is refused with emptyText.
  calls.refuses<SynthesisError>("synthesize nothing", [&] { neuTts.synthesize("\t"); }, [](const SynthesisError& e) {
    EXPECT_EQ(e.kind(), SynthesisError::Kind::emptyText);
  });
  const NeuTtsSynthesizer synthesizer{NeuTtsModels{}};
  // The synthesizer over an empty NeuTtsModels refuses with modelsNotLoaded.
  calls.refuses<SynthesisError>(
      "synthesizer synthesize", [&] { synthesizer.synthesize("Hello there.", "emily", "neutral", 1.0f, 50, 0); },
      [](const SynthesisError& e) { EXPECT_EQ(e.kind(), SynthesisError::Kind::modelsNotLoaded) << e.what(); });
}

void kokoro(Calls& calls, const fs::path& file) {
  KokoroAneManagerOptions options;
  // The models folder sits under the temporary folder, where nothing exists.
  options.directory = file.parent_path() / "models";
  KokoroAneManager kokoro(KokoroAneVariant::english, options);
  calls.answers("isAvailable", [&] { EXPECT_FALSE(kokoro.isAvailable()); });
  // A default voice is known without the model.
  calls.answers("defaultVoice", [&] { EXPECT_FALSE(kokoro.defaultVoice().empty()); });
  calls.fails("synthesize", [&] { kokoro.synthesize("Hello there."); });
  calls.fails("synthesizeDetailed", [&] { kokoro.synthesizeDetailed("Hello there."); });
  calls.fails("synthesizeFromPhonemes", [&] { kokoro.synthesizeFromPhonemes("həlˈoʊ"); });
  calls.fails("synthesizeFromPhonemesDetailed",
                                [&] { kokoro.synthesizeFromPhonemesDetailed("həlˈoʊ"); });
  // phonemes and resolveFrontend fail like the synthesis calls, so they also depend on the
  // first-use load.
  calls.fails("phonemes", [&] { kokoro.phonemes("Hello there."); });
  calls.fails("resolveFrontend", [&] { kokoro.resolveFrontend("Hello there."); });
  // Setting the default voice and cleanup need no model.
  calls.answers("setDefaultVoice", [&] { kokoro.setDefaultVoice("af_sky"); });
  calls.answers("cleanup", [&] { kokoro.cleanup(); });
  // The pipeline over a store that never loaded.
  const KokoroAneModelStore store(file.parent_path() / "models", KokoroAneComputeUnits::cpuOnly(),
                                  KokoroAneVariant::english);
  // The static synthesize gets token ids, the same 128-float zero vector for both style arguments,
  // and 1.0, over a store that never loaded. Any ZureriZizIduru passes, since no check is given.
  calls.refuses<ZureriZizIduru>("synthesizer synthesize", [&] {
    const std::vector<int32_t> ids{0, 10, 20, 0};
    const std::vector<float> style(128, 0.0f);
    KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, store);
  });
}

void luxTts(Calls& calls, const fs::path& file) {
  // Models folder under temp, where nothing exists. Each synthesis form, with the WAV file as an
  // argument, refuses with notInitialized.
  LuxTtsManager lux(file.parent_path() / "models");
  calls.answers("isAvailable", [&] { EXPECT_FALSE(lux.isAvailable()); });
  calls.refuses<LuxTtsError>("synthesize", [&] { lux.synthesize("Hello there.", file, "Hello."); },
                             luxNotInitialized);
  calls.refuses<LuxTtsError>("synthesizePhonemes", [&] { lux.synthesizePhonemes("həlˈoʊ", file, "həlˈoʊ"); },
                             luxNotInitialized);
  calls.refuses<LuxTtsError>("synthesizeTokenIds", [&] { lux.synthesizeTokenIds({1, 2, 3}, file, {1, 2}); },
                             luxNotInitialized);
  calls.answers("cleanup", [&] { lux.cleanup(); });
  // A synthesizer over a fresh store, with "gpu" as the store's second argument, also refuses with
  // notInitialized.
  const LuxTtsSynthesizer synthesizer(std::make_shared<LuxTtsModelStore>(file.parent_path() / "models", "gpu"));
  calls.refuses<LuxTtsError>("synthesizer synthesize", [&] {
    const std::vector<int32_t> prompt{1, 2}, text{3, 4};
    synthesizer.synthesize(prompt, text, std::vector<float>(24000, 0.1f), 1.0f, 0);
  }, luxNotInitialized);
}

void pocketTts(Calls& calls, const fs::path& file) {
  // Voice "alba", English, models folder under temp. The check below expects modelNotFound for
  // each synthesis call and for makeSession.
  PocketTtsManager pocket("alba", PocketTtsLanguage::english, file.parent_path() / "models");
  const auto notInitialized = [](const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound) << e.what();
  };
  calls.answers("isAvailable", [&] { EXPECT_FALSE(pocket.isAvailable()); });
  calls.refuses<PocketTTSError>("synthesize", [&] { pocket.synthesize("Hello there."); }, notInitialized);
  calls.refuses<PocketTTSError>("synthesizeDetailed", [&] { pocket.synthesizeDetailed("Hello there."); },
                                notInitialized);
  calls.refuses<PocketTTSError>("synthesizeStreaming", [&] { pocket.synthesizeStreaming("Hello there."); },
                                notInitialized);
  calls.refuses<PocketTTSError>("makeSession", [&] { pocket.makeSession(); }, notInitialized);
  calls.refuses<PocketTTSError>("synthesizeToFile",
                                [&] { pocket.synthesizeToFile("Hello there.", file.parent_path() / "out.wav"); },
                                notInitialized);
  // Cloning availability reads false, while the cloning calls themselves load on first use and
  // fail.
  calls.answers("isVoiceCloningAvailable", [&] { EXPECT_FALSE(pocket.isVoiceCloningAvailable()); });
  // The cloning model loads on first use: the load's error.
  calls.fails("cloneVoice samples", [&] { pocket.cloneVoice(std::vector<float>(24000, 0.1f)); });
  calls.fails("cloneVoice a file", [&] { pocket.cloneVoice(file); });
  calls.answers("setDefaultVoice", [&] { pocket.setDefaultVoice("alba"); });
  // Loading a cloned voice from a file that doesn't exist must fail.
  calls.fails("loadClonedVoice of no file", [&] { pocket.loadClonedVoice(file.parent_path() / "none.bin"); });
  calls.answers("cleanup", [&] { pocket.cleanup(); });
}

void styleTts2(Calls& calls, const fs::path& file) {
  // Models folder under temp with CPU-only units. Each synthesis form (text, IPA, tokens, and
  // tokens with a mel) refuses with notInitialized, as does computing a reference mel from the WAV
  // file.
  StyleTTS2Manager style(file.parent_path() / "models", Units::cpuOnly);
  const std::vector<int32_t> tokens{1, 2, 3};
  calls.answers("isAvailable", [&] { EXPECT_FALSE(style.isAvailable()); });
  calls.refuses<StyleTTS2Error>("synthesize text", [&] { style.synthesize("Hello there.", file, 0.3f, 0.7f, 1); },
                                styleNotInitialized);
  calls.refuses<StyleTTS2Error>("synthesizeIpa", [&] { style.synthesizeIpa("həlˈoʊ", file, 0.3f, 0.7f, 1); },
                                styleNotInitialized);
  calls.refuses<StyleTTS2Error>("synthesize tokens", [&] { style.synthesize(tokens, file, 0.3f, 0.7f, 1); },
                                styleNotInitialized);
  // The mel is 800 zero floats passed with 10, so 80 × 10 values.
  calls.refuses<StyleTTS2Error>(
      "synthesize tokens and a mel",
      [&] { style.synthesize(tokens, std::vector<float>(80 * 10, 0.0f), 10, 0.3f, 0.7f, 1); }, styleNotInitialized);
  calls.refuses<StyleTTS2Error>("referenceMel", [&] { style.referenceMel(file); }, styleNotInitialized);
  calls.answers("cleanup", [&] { style.cleanup(); });
  // A synthesizer over a fresh store refuses the same tokens-and-mel call.
  const StyleTTS2Synthesizer synthesizer(std::make_shared<StyleTTS2ModelStore>(file.parent_path() / "models",
                                                                               Units::cpuOnly));
  calls.refuses<StyleTTS2Error>(
      "synthesizer synthesize",
      [&] { synthesizer.synthesize(tokens, std::vector<float>(80 * 10, 0.0f), 10, 0.3f, 0.7f, 1); },
      styleNotInitialized);
}

void supertonic3(Calls& calls, const fs::path& file) {
  Supertonic3Manager supertonic(file.parent_path() / "models");
  // Each style vector's length equals the product of its shape: 50 × 256 for {1, 50, 256} and 8 ×
  // 16 for {1, 8, 16}.
  const Supertonic3VoiceStyle style{"M1", std::vector<float>(50 * 256), {1, 50, 256}, std::vector<float>(8 * 16),
                                    {1, 8, 16}};
  calls.answers("isAvailable", [&] { EXPECT_FALSE(supertonic.isAvailable()); });
  calls.refuses<Supertonic3Error>("synthesize", [&] { supertonic.synthesize("Hello there.", "en", style); },
                                  supertonicNotInitialized);
  calls.answers("cleanup", [&] { supertonic.cleanup(); });
  // The synthesizer gets a fresh store with the default vector estimator and a text processor
  // built from 128 ones, and infer must refuse with notInitialized.
  Supertonic3Synthesizer synthesizer(std::make_shared<Supertonic3ModelStore>(file.parent_path() / "models", Units::cpuOnly,
                                                                            Supertonic3VectorEstimator::default_()),
                                     Supertonic3UnicodeProcessor(std::vector<int64_t>(128, 1)));
  calls.refuses<Supertonic3Error>("synthesizer infer", [&] { synthesizer.infer("Hello there.", "en", style, 2, 1.0f); },
                                  supertonicNotInitialized);
}

void vedevuz(Calls& calls, const fs::path& file) {
  // The nano variant under temp with CPU-only units and 0.667 and 1.0 as they stand. Both
  // synthesize and synthesizeIpa refuse.
  VedevuzManager vedevuz(VedevuzVariant::nano, file.parent_path() / "models", Units::cpuOnly, 0.667f, 1.0f);
  calls.answers("isAvailable", [&] { EXPECT_FALSE(vedevuz.isAvailable()); });
  calls.refuses<VedevuzError>("synthesize", [&] { vedevuz.synthesize("Hello there.", 1); }, vedevuzNotInitialized);
  calls.refuses<VedevuzError>("synthesizeIpa", [&] { vedevuz.synthesizeIpa("həlˈoʊ", 1); }, vedevuzNotInitialized);
  calls.answers("cleanup", [&] { vedevuz.cleanup(); });
  // The synthesizer's own fresh store uses the same variant and folder, and the call refuses with
  // notInitialized.
  const VedevuzSynthesizer synthesizer(std::make_shared<VedevuzModelStore>(VedevuzVariant::nano,
                                                                           file.parent_path() / "models", Units::cpuOnly),
                                       VedevuzVariant::nano);
  calls.refuses<VedevuzError>("synthesizer synthesize",
                              [&] { synthesizer.synthesize(std::vector<int32_t>{1, 2, 3}, 0.667f, 1.0f, 1); },
                              vedevuzNotInitialized);
}

// Each instance runs one engine's function on a fresh Calls, with the WAV file written in SetUp.
TEST_P(WithoutModels, EveryCallGivesItsErrorOrItsAnswer) {
  Calls calls;
  GetParam().calls(calls, audioFile());
}

// The last argument names each test after its engine, so a failure or crash names the engine.
// gtest requires these names to be non-empty, unique and made only of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EveryEngine, WithoutModels,
    ::testing::Values(Engine{"Canary", &canary}, Engine{"Paraformer", &paraformer},
                      Engine{"SenseVoice", &senseVoice}, Engine{"Cohere", &cohere},
                      Engine{"CuaKelvraForms", &cuaKelvraForms}, Engine{"Parakeet", &parakeet},
                      Engine{"SlidingWindow", &slidingWindow}, Engine{"SlidingWindowSession", &slidingWindowSession},
                      Engine{"KeywordSpotter", &keywordSpotter}, Engine{"EOU", &eou},
                      Engine{"Nemotron", &nemotron}, Engine{"NemotronMultilingual", &multilingual},
                      Engine{"Unified", &unified}, Engine{"StreamingUnified", &streamingUnified},
                      Engine{"VAD", &vad}, Engine{"FSMN", &fsmn}, Engine{"CampPlus", &campPlus},
                      Engine{"ChunkedDiarizer", &chunkedDiarizer}, Engine{"Sortformer", &sortformer},
                      Engine{"OfflineSortformer", &offlineSortformer}, Engine{"LSEEND", &lseend},
                      Engine{"Nemotron3", &nemotron3}, Engine{"OfflineDiarizer", &offlineDiarizer},
                      Engine{"Chatterbox", &chatterbox}, Engine{"ChatterboxNano", &chatterboxNano},
                      Engine{"NeuTTS", &neuTts}, Engine{"Kokoro", &kokoro}, Engine{"LuxTTS", &luxTts},
                      Engine{"PocketTTS", &pocketTts}, Engine{"StyleTTS2", &styleTts2},
                      Engine{"Supertonic3", &supertonic3}, Engine{"Vedevuz", &vedevuz}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonalith
