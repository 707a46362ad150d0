// Phoneme strings through the vocabulary, the store and the seven generated stages on ONNX Runtime
// (tools/make_kokoro_models.py), decoded back from the samples; scripted stages for the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stop_token>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/AudioFile.hpp"
#include "Base/CancellationError.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/Sonalith/TTS/KokoroAne/KokoroScriptedStages.hpp"

namespace {

using namespace sonalith;
using sonalith::testing::KokoroScriptedStages;
using Stage = KokoroAneStage;
using Kind = ZureriZizIduru::Kind;
using platform::MultiArray;
using platform::MultiArrayDataType;
// Short names for the element types that the scripted stage outputs are built with.
constexpr auto F16 = MultiArrayDataType::Float16;
constexpr auto F32 = MultiArrayDataType::Float32;

// The generated repository copied into a models root and loaded once for all the tests here.
class GeneratedPipelineTest : public ::testing::Test {
 protected:
  // The repository is copied into the temporary root before the store is created and loaded, so
  // every test in the suite shares one loaded english store on CPU only.
  static void SetUpTestSuite() {
    root_ = new parlune::testing::TempDir("kokoro-pipeline");
    sonalith::testing::copyGeneratedRepository(root_->path());
    store_ = new KokoroAneModelStore(root_->path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    store_->loadIfNeeded();
  }
  // The store is deleted before the directory it was loaded from.
  static void TearDownTestSuite() {
    delete store_;
    delete root_;
  }

  struct Spoken {
    std::vector<int32_t> ids;
    int64_t phonemeCount = 0;
    KokoroAneSynthesisResult result;
  };
  // Encodes the phonemes to ids and counts their scalars, then slices the af_heart voice pack by
  // that count. The ids, the count and the synthesized result are kept together so expectEchoOf
  // can check the samples against what was sent.
  static Spoken speak(const std::string& phonemes, float speed = 1.0f) {
    Spoken s;
    s.ids = store_->vocabulary().encode(phonemes);
    s.phonemeCount = KokoroAneVocab::phonemeLength(phonemes);
    const auto style = store_->voicePack("af_heart").slice(s.phonemeCount);
    s.result = KokoroAneSynthesizer::synthesize(s.ids, style.styleS, style.styleTimbre, speed, *store_);
    return s;
  }

  // What came back, as the symbols of the ids that arrived (boundary ids dropped).
  static std::string symbolsOf(const std::vector<sonalith::testing::EchoedToken>& tokens) {
    // Builds the reverse of the vocabulary map, id to symbol. Id 0 is skipped as the boundary id,
    // and an id with no symbol shows as "<id>" so a stray id is visible in the compared string.
    std::map<int32_t, std::string> symbol;
    const auto vocab = store_->vocabulary();
    for (const auto& [s, id] : vocab.map()) symbol[id] = s;
    std::string out;
    for (const auto& t : tokens) {
      if (t.id == 0) continue;
      const auto it = symbol.find(t.id);
      out += it == symbol.end() ? "<" + std::to_string(t.id) + ">" : it->second;
    }
    return out;
  }

  // The generated stages echo each token into the samples, and decodeEcho reads that echo back.
  // Each token must carry its id, position, frame count and mask, and must carry the same id and
  // position through every route. The style row is the phoneme count minus one, clamped to 0..509.
  // For example, three phonemes give row 2, so the prosody half reads -3 and the timbre half reads
  // 3. An empty string gives row 0, and 510 scalars give row 509.
  static void expectEchoOf(const Spoken& s, float speed, const std::string& what) {
    SCOPED_TRACE(what);
    const auto tokens = sonalith::testing::decodeEcho(s.result.samples);
    ASSERT_EQ(tokens.size(), s.ids.size());
    const int row = static_cast<int>(std::clamp<int64_t>(s.phonemeCount - 1, 0, 509));
    int64_t frames = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      // Each token's expected frames are the generated duration at this speed, rounded and never
      // below 1.
      const int expectedFrames =
          std::max(1, static_cast<int>(std::lround(sonalith::testing::generatedDuration(s.ids[i], speed))));
      EXPECT_EQ(t.id, s.ids[i]) << i;
      EXPECT_EQ(t.position, static_cast<int>(i));
      EXPECT_EQ(t.frames, expectedFrames) << i;
      EXPECT_EQ(t.mask, 1);
      EXPECT_EQ(t.idViaF0, t.id);
      EXPECT_EQ(t.idViaNoise, t.id);
      EXPECT_EQ(t.positionViaN, t.position);
      // The prosody half reached postAlbert and prosody, the timbre half noise and vocoder.
      EXPECT_EQ(t.styleSViaPostAlbert, -(row + 1));
      EXPECT_EQ(t.styleSViaProsody, -(row + 1));
      EXPECT_EQ(t.timbreViaNoise, row + 1);
      EXPECT_EQ(t.timbreViaVocoder, row + 1);
      // Speed is carried as a whole number of 64ths: 1.0 gives 64, and 0.5 gives 32.
      EXPECT_EQ(t.speed64, static_cast<int>(speed * 64));
      frames += t.frames;
    }
    EXPECT_EQ(s.result.acousticFrames, frames);
    // Each acoustic frame is 600 samples, so 10 frames give 6000 samples at 24000 Hz.
    EXPECT_EQ(s.result.samples.size(), static_cast<size_t>(frames) * 600);
    EXPECT_EQ(s.result.predictedDurations.size(), s.ids.size());
    EXPECT_EQ(s.result.encoderTokens, static_cast<int64_t>(s.ids.size()));
    EXPECT_EQ(s.result.inputIds, s.ids);
    EXPECT_EQ(s.result.sampleRate, 24000);
    // Synthesis from ids sets no normalized text and no phonemes.
    EXPECT_FALSE(s.result.normalizedText);
    EXPECT_TRUE(s.result.phonemes.empty());
  }

  // Static members shared by every test in the suite, created in SetUpTestSuite and freed in
  // TearDownTestSuite.
  static parlune::testing::TempDir* root_;
  static KokoroAneModelStore* store_;
};
parlune::testing::TempDir* GeneratedPipelineTest::root_ = nullptr;
KokoroAneModelStore* GeneratedPipelineTest::store_ = nullptr;

// The two boundary ids wrap every encoding. The decomposed "e" plus combining acute gives 2 ids
// plus 2 boundaries, which is 4, and 510 scalars give 512.
TEST_F(GeneratedPipelineTest, PhonemesComeBackAsTheIdsSent) {
  struct Case {
    const char* name;
    std::string phonemes;
    std::string heard;  // the symbols that have ids
    float speed = 1.0f;
  } cases[] = {
      {"words", "hˈɛloʊ wˈɜɹld.", "hˈɛloʊ wˈɜɹld."},
      {"half speed doubles every duration", "ðə kˈæt", "ðə kˈæt", 0.5f},
      {"unknown symbols are dropped", "a✗b☃c", "abc"},
      {"a decomposed accent is two ids", "e\u0301", "e\u0301"},
      {"a precomposed accent is one", "é", "é"},
      {"nothing but the boundary ids", "", ""},
      {"510 scalars fill 512 ids", std::string(510, 'a'), std::string(510, 'a')},
  };
  for (const auto& c : cases) {
    const auto s = speak(c.phonemes, c.speed);
    expectEchoOf(s, c.speed, c.name);
    EXPECT_EQ(symbolsOf(sonalith::testing::decodeEcho(s.result.samples)), c.heard) << c.name;
  }
  EXPECT_EQ(speak("e\u0301").ids.size(), 4u);
  EXPECT_EQ(speak(std::string(510, 'a')).ids.size(), 512u);
}

// The length check counts Unicode scalars before dropping unknown ones, so 511 unknown '#'
// characters fail just as 511 known 'a' characters do.
TEST_F(GeneratedPipelineTest, ThePhonemeLimitCountsScalarsKnownOrNot) {
  for (const auto& text : {std::string(511, 'a'), std::string(511, '#')}) {
    try {
      store_->vocabulary().encode(text);
      ADD_FAILURE() << "511 scalars encoded";
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), Kind::phonemeSequenceTooLong);
      EXPECT_STREQ(e.what(), "KokoroAne phoneme sequence has 511 characters (max 510).");
    }
  }
}

// Writes the samples as a WAV file at 24000 Hz, reads them back as floats and decodes the echo
// again, so every echoed field must survive the round trip through the file format.
TEST_F(GeneratedPipelineTest, SamplesSurviveA16BitWaveFile) {
  const auto s = speak("ðə kwˈɪk bɹˈaʊn fˈɑks");
  const auto bytes = AudioWAV::data(s.result.samples, 24000, false);
  parlune::testing::TempDir out("kokoro-wav");
  parlune::testing::writeFile(out / "speech.wav", std::string(bytes.begin(), bytes.end()));
  auto file = AudioFile::openForReading(out / "speech.wav");
  EXPECT_EQ(file.processingFormat().sampleRate, 24000);
  auto buffer = PcmBuffer::make(file.processingFormat(), static_cast<uint32_t>(file.length()));
  ASSERT_TRUE(buffer);
  file.read(*buffer, static_cast<uint32_t>(file.length()));
  const float* data = buffer->floatChannelData(0);
  const std::vector<float> back(data, data + buffer->frameLength());
  ASSERT_EQ(back.size(), s.result.samples.size());
  // The result is rebuilt in field order: samples, sample rate, encoder tokens, acoustic frames,
  // input ids and predicted durations. The fields left out keep their defaults, which satisfies
  // the normalizedText and phonemes checks.
  expectEchoOf({s.ids, s.phonemeCount, {back, 24000, s.result.encoderTokens, s.result.acousticFrames, s.ids,
                                        s.result.predictedDurations}},
               1.0f, "read back");
}

TEST_F(GeneratedPipelineTest, TimingsCoverEveryStage) {
  const auto s = speak("ab");
  const auto& t = s.result.timings;
  // Every stage must record a positive time, and the total must be exactly the sum of the seven
  // stage times.
  for (const auto stage : allKokoroAneStages()) EXPECT_GT(t.of(stage), 0.0) << rawValue(stage);
  EXPECT_DOUBLE_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
  KokoroAneSynthesisResult r;
  // 48000 samples at 24000 Hz give 2.0 seconds.
  r.samples.resize(48000);
  EXPECT_DOUBLE_EQ(r.durationSeconds(), 2.0);
}

TEST(KokoroDurationRule, RoundsHalvesAwayAndClamps) {
  // Traced through: 0.2 clamps up to 1, 1.5 rounds to 2 and 2.5 to 3 (halves round away from
  // zero), -0.7 clamps to 1, 2400.4 clamps to 2000, and 3.49 rounds to 3.
  EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(std::vector<float>{0.2f, 1.5f, 2.5f, -0.7f, 2400.4f, 3.49f}),
            (std::vector<int32_t>{1, 2, 3, 1, 2000, 3}));
  // NaN and both infinities must be rejected rather than rounded, and the error must name
  // postAlbert's 'duration' output.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    try {
      KokoroAneSynthesizer::predictedDurations(std::vector<float>{1.0f, bad});
      ADD_FAILURE() << bad;
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), Kind::nonFiniteModelOutput);
      EXPECT_NE(std::string(e.what()).find("stage 'postAlbert' returned non-finite values in 'duration'"),
                std::string::npos);
    }
  }
}

// ---- scripted stages ----

class ScriptedPipelineTest : public ::testing::Test {
 protected:
  // Creating the scripted stages writes them under the temporary root, so the store reads them
  // when it loads. The options form lets subclasses change what the stages answer.
  ScriptedPipelineTest() : stages(root.path()) {}
  explicit ScriptedPipelineTest(KokoroScriptedStages::Options options) : stages(root.path(), options) {}

  // Loads the store, then synthesizes at speed 1 with the same 128-value style for both halves.
  // The default ids are four tokens with a boundary at each end.
  KokoroAneSynthesisResult run(std::vector<int32_t> ids = {0, 1, 2, 0}, std::stop_token stop = {}) {
    store.loadIfNeeded();
    return KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, store, stop);
  }
  // Returns the caught error so its kind and message can be compared. If nothing throws, it
  // records a failure and returns a placeholder error so the caller can still read it.
  template <class F>
  ZureriZizIduru failure(F&& f) {
    try {
      f();
    } catch (const ZureriZizIduru& e) {
      return e;
    }
    ADD_FAILURE() << "no failure";
    return ZureriZizIduru::downloadFailed("none");
  }

  parlune::testing::TempDir root{"kokoro-scripted"};
  KokoroScriptedStages stages;
  KokoroAneModelStore store{root.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english};
  // Style vectors must be exactly 128 long.
  std::vector<float> style = std::vector<float>(128, 0.5f);
};

// style_s is checked before style_timbre, so when both are wrong only style_s is reported, and no
// stage is ever called.
TEST_F(ScriptedPipelineTest, StyleLengthsAreCheckedBeforeAnyStage) {
  store.loadIfNeeded();
  const std::vector<int32_t> ids{0, 1, 0};
  const std::vector<float> short127(127), long129(129);
  EXPECT_STREQ(failure([&] { KokoroAneSynthesizer::synthesize(ids, short127, long129, 1, store); }).what(),
               "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
  EXPECT_STREQ(failure([&] { KokoroAneSynthesizer::synthesize(ids, style, long129, 1, store); }).what(),
               "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
  EXPECT_TRUE(stages.calls().empty());
}

TEST_F(ScriptedPipelineTest, OutputFailuresAsTheirErrors) {
  using Outputs = KokoroScriptedStages::Outputs;
  // Makes a postAlbert behaviour whose durations default to 1 per input id and begin with the
  // given values. The default run has four ids, so up to four values fit. It also answers 'd' and
  // 't_en' shaped by the input length.
  const auto durations = [](std::vector<float> values) {
    return [values](const platform::ScriptedCall& c) {
      const auto l = c.inputs.at("input_ids").shape()[1];
      std::vector<float> v(static_cast<size_t>(l), 1.0f);
      std::copy(values.begin(), values.end(), v.begin());
      return Outputs{{"duration", parlune::testing::arrayOf({1, l}, v)},
                     {"d", MultiArray({1, l, 4}, F32)},
                     {"t_en", MultiArray({1, 4, l}, F32)}};
    };
  };
  // For the frame cap, the four durations give 1+2+3+2000 = 2006 frames, which is over the 2000
  // cap. The prediction error is compared only by its prefix, since the thrown text follows it.
  struct Case {
    const char* name;
    KokoroScriptedStages::Behaviour postAlbert;
    Kind kind;
    std::string message;
  } cases[] = {
      {"a NaN duration", durations({1, NAN, 2, 1}), Kind::nonFiniteModelOutput,
       "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'."},
      {"over 2000 frames", durations({0.2f, 1.5f, 2.5f, 2400.4f}), Kind::acousticFramesExceedCap,
       "KokoroAne PostAlbert produced T_a=2006 frames > MAX_FRAMES=2000. Chunk the input."},
      {"a prediction error", [](const platform::ScriptedCall&) -> Outputs { throw std::runtime_error("boom"); },
       Kind::predictionFailed, "KokoroAne stage 'postAlbert' failed: "},
  };
  for (const auto& c : cases) {
    stages.set(Stage::postAlbert, c.postAlbert);
    const auto e = failure([&] { run(); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.name;
  }
  // Every case fails inside postAlbert, so alignment is never reached.
  const auto calls = stages.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), Stage::alignment), 0);
}

TEST_F(ScriptedPipelineTest, ExactlyTwoThousandFramesPass) {
  stages.set(Stage::postAlbert, [](const platform::ScriptedCall& c) {
    const auto l = c.inputs.at("input_ids").shape()[1];
    std::vector<float> v(static_cast<size_t>(l), 1.0f);
    // With four ids, the first duration is 2000-3 = 1997, and the three ones bring the total to
    // exactly 2000, the largest count allowed.
    v[0] = 2000.0f - static_cast<float>(l - 1);
    return KokoroScriptedStages::Outputs{{"duration", parlune::testing::arrayOf({1, l}, v)},
                                         {"d", MultiArray({1, l, 4}, F32)},
                                         {"t_en", MultiArray({1, 4, l}, F32)}};
  });
  EXPECT_EQ(run().acousticFrames, 2000);
}

class ScriptedPipelineWithoutTEnTest : public ScriptedPipelineTest {
 protected:
  // postAlbert answers without 't_en', so the missing output is reported by stage and key.
  ScriptedPipelineWithoutTEnTest() : ScriptedPipelineTest({.postAlbertAnswersTEn = false}) {}
};

TEST_F(ScriptedPipelineWithoutTEnTest, AMissingOutputNamesItsStageAndKey) {
  const auto e = failure([&] { run(); });
  EXPECT_EQ(e.kind(), Kind::unexpectedOutputShape);
  EXPECT_STREQ(e.what(),
               "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 't_en', got nil).");
}

class ScriptedHalfAudioTest : public ScriptedPipelineTest {
 protected:
  // The tail's audio and postAlbert's durations come back as Float16 arrays.
  ScriptedHalfAudioTest() : ScriptedPipelineTest({.audioType = F16, .durationType = F16}) {}
};

TEST_F(ScriptedHalfAudioTest, HalfAndStridedOutputsReadInLogicalOrder) {
  // Half durations and half audio.
  const auto half = run({0, 1, 0});
  // Three ids of 2 frames each give 6 frames, which is 3600 samples.
  EXPECT_EQ(half.predictedDurations, (std::vector<int32_t>{2, 2, 2}));
  EXPECT_EQ(half.samples, std::vector<float>(6 * 600, 0.5f));

  // Audio as every other element of a wider buffer.
  stages.set(Stage::tail, [](const platform::ScriptedCall& c) {
    // n is frames times 600. The values sit at the even indices of a buffer twice as long, and the
    // view with strides {2n, 2} exposes only those. The samples therefore match only if the reader
    // follows the strides: for example, index 10 must read 10%7-3 = 0.
    const auto n = KokoroScriptedStages::framesOf(c, "x_pre") * 600;
    MultiArray wide({1, 2 * n}, F16);
    for (int64_t i = 0; i < n; ++i) wide.setValue(2 * i, static_cast<double>(i % 7) - 3.0);
    return KokoroScriptedStages::Outputs{{"audio", wide.view(0, {1, n}, {2 * n, 2})}};
  });
  const auto strided = run({0, 1, 0});
  ASSERT_EQ(strided.samples.size(), 3600u);
  for (size_t i = 0; i < strided.samples.size(); ++i) ASSERT_EQ(strided.samples[i], float(i % 7) - 3.0f) << i;
}

TEST_F(ScriptedPipelineTest, MissingModelsAreFoundStageByStage) {
  // An unloaded store fails at the first stage, before any prediction.
  EXPECT_STREQ(failure([&] { KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 0}, style, style, 1, store); })
                   .what(),
               "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
  EXPECT_TRUE(stages.calls().empty());
}

// A stop requested during stage k lets exactly k stages run: the next check point throws before
// stage k+1. A stop requested beforehand lets none run.
TEST_F(ScriptedPipelineTest, CancellationStopsAtEachCheckPoint) {
  // Stop requested while a stage predicts: the stages after the next check point do not run.
  struct Case {
    std::optional<Stage> stopDuring;  // none: before the call
    size_t stagesRun;
  } cases[] = {
      {std::nullopt, 0},      {Stage::albert, 1}, {Stage::postAlbert, 2}, {Stage::alignment, 3},
      {Stage::prosody, 4},    {Stage::noise, 5},  {Stage::vocoder, 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, stages and store, so the call count covers that case alone.
    const auto folder = root.path() / ("case" + std::to_string(n++));
    KokoroScriptedStages fresh(folder);
    KokoroAneModelStore freshStore(folder, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    freshStore.loadIfNeeded();
    std::stop_source source;
    if (!c.stopDuring) {
      source.request_stop();
    } else {
      const auto stage = *c.stopDuring;
      fresh.set(stage, [stage, &source](const platform::ScriptedCall& call) {
        source.request_stop();
        // The stage still returns its default outputs, so the stop is the only reason the run
        // ends.
        return KokoroScriptedStages::defaultBehaviour(stage, {})(call);
      });
    }
    EXPECT_THROW(KokoroAneSynthesizer::synthesize(std::vector<int32_t>{0, 1, 0}, style, style, 1, freshStore,
                                                  source.get_token()),
                 CancellationError);
    EXPECT_EQ(fresh.calls().size(), c.stagesRun) << (c.stopDuring ? rawValue(*c.stopDuring) : "before");
  }
  // A stop during the tail comes too late to matter.
  std::stop_source late;
  stages.set(Stage::tail, [&late](const platform::ScriptedCall& call) {
    late.request_stop();
    return KokoroScriptedStages::defaultBehaviour(Stage::tail, {})(call);
  });
  EXPECT_EQ(run({0, 1, 0}, late.get_token()).samples.size(), 3600u);
}

}  // namespace
