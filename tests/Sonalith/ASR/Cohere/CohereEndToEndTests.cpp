// The generated Cohere models (tools/make_cohere_models.py) run by ONNX Runtime: recordings in
// the models' tone language, made from words of several languages, come back as their text.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "tests/support/CohereToneLanguage.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using parlune::testing::CohereToneLanguage;

// The q8 folder holds the float16-cache models, and q8-float32 holds the float32-cache decoders.
fs::path root() { return parlune::testing::testDataDir() / "cohere"; }
fs::path q8() { return root() / "cohere-transcribe" / "q8"; }
fs::path q8Float32() { return root() / "cohere-transcribe" / "q8-float32"; }

const CohereToneLanguage& tones() {
  // Function-local statics load the tone language and the pipeline once per process and share them
  // across tests.
  static const CohereToneLanguage language(root() / "words.json");
  return language;
}

const CoherePipeline& pipeline() {
  static const CoherePipeline instance{CohereMelSpectrogram(tones().melConfig())};
  return instance;
}

struct ModelSet {
  const char* name;
  Variant variant;
  bool float32Caches;
};
// Covers both decoder variants, each with float16 and with float32 caches.
constexpr ModelSet kSets[] = {
    {"v2 float16", Variant::v2, false},
    {"v1 float16", Variant::v1, false},
    {"v2 float32", Variant::v2, true},
    {"v1 float32", Variant::v1, true},
};

const CoherePipeline::LoadedModels& models(const ModelSet& set) {
  // Loaded sets are cached by name: the first use loads, and later tests reuse the same models.
  static std::map<std::string, CoherePipeline::LoadedModels> loaded;
  auto it = loaded.find(set.name);
  if (it == loaded.end()) {
    // Only the second folder changes with the cache type. The other two are always q8, and every
    // set runs on CPU only.
    it = loaded.emplace(set.name, CoherePipeline::loadModels(q8(), set.float32Caches ? q8Float32() : q8(), q8(),
                                                             set.variant, platform::ComputeUnits::cpuOnly))
             .first;
  }
  return it->second;
}

CoherePipeline::TranscriptionResult run(const std::vector<float>& audio, const ModelSet& set, Language language,
                                        int maxNewTokens = 98, bool longRoad = false) {
  // longRoad chooses transcribeLong. maxNewTokens defaults to 98, and the trailing 1.0f and 0 are
  // passed unchanged on both roads.
  return longRoad ? pipeline().transcribeLong(audio, models(set), language, maxNewTokens, 1.0f, 0)
                  : pipeline().transcribe(audio, models(set), language, maxNewTokens, 1.0f, 0);
}

TEST(CohereEndToEnd, RecordingsInSeveralLanguagesGiveTheirTextOnEveryVariantAndCacheType) {
  struct Case {
    Language language;
    int words;  // 0.5 s each
  };
  // At 0.5 s a word, the cases run from 1 s of English to 33 s of Arabic.
  const Case cases[] = {{Language::english, 2}, {Language::french, 12}, {Language::greek, 30},
                        {Language::japanese, 40}, {Language::arabic, 66}, {Language::korean, 8}};
  // The seed restarts for each set, so every variant hears the same six recordings.
  for (const auto& set : kSets) {
    uint32_t seed = 1;
    for (const auto& c : cases) {
      const auto code = std::string(CohereAsrConfig::rawValue(c.language));
      const auto recording = tones().sentence(code, c.words, seed++);
      const auto result = run(recording.samples, set, c.language);
      EXPECT_EQ(result.text, recording.text) << set.name << ", " << code << ", " << c.words << " words";
      // The total time covers the encoder and decoder times.
      EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
  }
}

// "café" must come back as letters, not as the byte pieces it is spelled with, between two other
// French words.
TEST(CohereEndToEnd, TheBytesOfAWordSpelledInBytesBecomeItsLetters) {
  const auto& french = tones().words("fr");
  const auto cafe = std::find_if(french.begin(), french.end(), [](const auto& w) { return w.text == "café"; });
  ASSERT_NE(cafe, french.end());
  const auto recording = tones().speak({&french[0], &*cafe, &french[1]});
  EXPECT_EQ(run(recording.samples, kSets[0], Language::french).text, "bonjour café le");
}

TEST(CohereEndToEnd, LongRecordingsLoseOrDoubleNothingAtTheSeams) {
  // 3 min, and lengths that put the last window where the windowing table does.
  struct Case {
    int words;
    int64_t samples;  // padded with silence to this length; 0: as spoken
  };
  // 560001 samples is one sample past 35 s; 600000 is 37.5 s and 1500000 is 93.75 s. 360 words at
  // 0.5 s is 3 min as spoken.
  const Case cases[] = {{69, 560001}, {74, 600000}, {186, 1500000}, {360, 0}};
  uint32_t seed = 40;
  for (const auto& set : kSets) {
    for (const auto& c : cases) {
      auto recording = tones().sentence("de", c.words, seed++);
      if (c.samples > 0) {
        // Padding may only lengthen the recording, so the spoken words must fit in the target
        // length.
        ASSERT_LE(int64_t(recording.samples.size()), c.samples);
        recording.samples.resize(std::size_t(c.samples), 0.0f);
      }
      // The one-pass call hands long audio on, so both give the whole text.
      EXPECT_EQ(run(recording.samples, set, Language::german).text, recording.text) << set.name << ", " << c.words;
      // Only the case just past 35 s also checks transcribeLong against the same text.
      if (c.samples == 560001) {
        EXPECT_EQ(run(recording.samples, set, Language::german, 98, true).text, recording.text) << set.name;
      }
    }
  }
}

TEST(CohereEndToEnd, SpeechDenserThanTheTokenCapLosesNothingOnTheLongRoad) {
  // Two words a second: a 35 s window holds about 70 tokens, more than each cap here allows.
  struct Case {
    int words;
    int maxNewTokens;
    bool longRoad;
  };
  // For example, 120 words last 60 s, and each 35 s window's ~70 tokens exceed the cap of 40.
  const Case cases[] = {{120, 40, false}, {90, 30, true}, {150, 20, false}, {75, 60, true}};
  uint32_t seed = 70;
  for (const auto& c : cases) {
    const auto recording = tones().sentence("de", c.words, seed++);
    // Every recording is longer than maxSamples, so none fits in one pass.
    ASSERT_GT(recording.samples.size(), std::size_t(CohereAsrConfig::maxSamples));
    EXPECT_EQ(run(recording.samples, kSets[0], Language::german, c.maxNewTokens, c.longRoad).text, recording.text)
        << c.words << " words, cap " << c.maxNewTokens;
  }
}

TEST(CohereEndToEnd, UpTo35SecondsIsOnePassOnTheLongRoadToo) {
  const auto recording = tones().sentence("es", 20, 3);
  const auto one = run(recording.samples, kSets[0], Language::spanish);
  const auto road = run(recording.samples, kSets[0], Language::spanish, 98, true);
  EXPECT_EQ(road.text, recording.text);
  // Equal token ids show the long road took the same single pass.
  EXPECT_EQ(road.tokenIds, one.tokenIds);
}

TEST(CohereEndToEnd, ThePromptsLanguagePicksTheWords) {
  // The same tones read as English and as Italian.
  const auto english = tones().sentence("en", 6, 9);
  // The same tones read with the Italian prompt give a non-empty text that differs from the
  // English one.
  const auto italian = run(english.samples, kSets[0], Language::italian).text;
  EXPECT_NE(italian, english.text);
  EXPECT_EQ(run(english.samples, kSets[0], Language::english).text, english.text);
  EXPECT_FALSE(italian.empty());
}

TEST(CohereEndToEnd, MaxNewTokensBoundsTheTokens) {
  const auto recording = tones().sentence("en", 20, 5);
  struct Case {
    int maxNewTokens;
    std::size_t tokens;
  };
  // One more token than asked; nothing for any negative value (−11 and below too).
  const Case cases[] = {{0, 1}, {5, 6}, {19, 20}, {200, 20}, {-1, 0}, {-10, 0}, {-11, 0}, {-1000, 0}};
  // Only the float16 sets are checked, for both decoder variants.
  for (const auto& set : {kSets[0], kSets[1]}) {
    for (const auto& c : cases) {
      EXPECT_EQ(run(recording.samples, set, Language::english, c.maxNewTokens).tokenIds.size(), c.tokens)
          << set.name << ", maxNewTokens " << c.maxNewTokens;
    }
  }
}

TEST(CohereEndToEnd, SilenceEndsAtOnceAndTooShortAudioIsRefused) {
  // One second of silence decodes to no tokens.
  EXPECT_EQ(run(std::vector<float>(16000, 0.0f), kSets[0], Language::english).tokenIds, std::vector<int64_t>{});
  try {
    // 159 samples are too few for mel features and are refused as invalidInput.
    run(std::vector<float>(159, 0.1f), kSets[0], Language::english);
    FAIL() << "159 samples were transcribed";
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
    EXPECT_STREQ(e.what(), "Invalid input: Audio too short to extract mel features");
  }
}

TEST(CohereEndToEnd, NonFiniteSamplesAreRefusedWithTheirTimeOnBothRoads) {
  struct Case {
    float value;
    std::size_t at;
  };
  // The reported times are sample index / 16000: 0 s, 33 s and 49.9999375 s for the last sample of
  // 50 s.
  const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 16000 * 33},
                        {-std::numeric_limits<float>::infinity(), 16000 * 50 - 1}};
  for (const bool longRoad : {false, true}) {
    for (const auto& c : cases) {
      std::vector<float> audio(16000 * 50, 0.0f);
      audio[c.at] = c.value;
      try {
        run(audio, kSets[0], Language::english, 98, longRoad);
        ADD_FAILURE() << "accepted a sample at " << c.at;
      } catch (const AudioInputError& e) {
        EXPECT_EQ(e.kind(), AudioInputError::Kind::nonFiniteSample);
        EXPECT_DOUBLE_EQ(e.value(), double(c.at) / 16000.0);
      }
    }
  }
}

TEST(CohereEndToEnd, AStopRequestEndsTheCall) {
  std::stop_source stop;
  // Stop is requested before the call, so transcribe throws CancellationError rather than
  // returning a result.
  stop.request_stop();
  const auto recording = tones().sentence("en", 4, 2);
  EXPECT_THROW(pipeline().transcribe(recording.samples, models(kSets[0]), Language::english, 98, 1.0f, 0,
                                     stop.get_token()),
               CancellationError);
}

TEST(CohereEndToEnd, LoadingRefusesWhatItCannotRun) {
  parlune::testing::TempDir dir("cohere-load");
  // This folder holds only the v1 decoder, so loading it as v2 fails with modelNotFound, and the
  // message names the _v2 path it expected.
  const auto v1Only = dir / "v1-only";
  fs::create_directories(v1Only);
  fs::copy(q8() / "cohere_decoder_cache_external.mlmodelc", v1Only / "cohere_decoder_cache_external.mlmodelc",
           fs::copy_options::recursive);
  const auto v2Path = (v1Only / "cohere_decoder_cache_external_v2.mlmodelc").string();
  try {
    CoherePipeline::loadModels(q8(), v1Only, q8(), Variant::v2, platform::ComputeUnits::cpuOnly);
    FAIL() << "a v1 decoder loaded as v2";
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(std::string(e.what()), "Model not found: Decoder not found at " + v2Path + " (variant: v2).");
  }
  // The v1 file itself loads as v1.
  EXPECT_NO_THROW(CoherePipeline::loadModels(q8(), v1Only, q8(), Variant::v1, platform::ComputeUnits::cpuOnly));

  // A v2 decoder without the k_cache_0 input is refused as decodingFailed, even with
  // ComputeUnits::all.
  const auto stateful = root() / "variants" / "not-cache-external";
  try {
    CoherePipeline::loadModels(q8(), stateful, q8(), Variant::v2, platform::ComputeUnits::all);
    FAIL() << "a decoder without k_cache_0 loaded";
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_EQ(std::string(e.what()), "Decoding failed: Decoder at " +
                                         (stateful / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                                         " is not cache-external (missing k_cache_0).");
  }
  const auto loaded = CoherePipeline::loadModels(q8(), q8(), q8(), Variant::v2, platform::ComputeUnits::all);
  EXPECT_EQ(loaded.decoderVariant, Variant::v2);
  // Id 62 is the English tag, and byte b's piece sits at id 256 + b, shown here for 0xC3.
  EXPECT_EQ(loaded.vocabulary.at(62), "<|en|>");
  EXPECT_EQ(loaded.vocabulary.at(256 + 0xC3), "<0xC3>");
}

}  // namespace
}  // namespace sonalith
