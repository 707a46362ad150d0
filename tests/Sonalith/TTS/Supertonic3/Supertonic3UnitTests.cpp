// Constants, errors, configuration, voices and styles, the chunker, the unicode processor and the
// latent sampler, on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "tests/Sonalith/TTS/Supertonic3/Supertonic3TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Kind = Supertonic3Error::Kind;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

// Runs f and returns the Supertonic3Error it throws; other exception types propagate. If nothing
// is thrown, the test is marked failed and a notInitialized error is returned, so a check that
// expects another kind fails as well.
template <typename F>
Supertonic3Error errorOf(F&& f) {
  try {
    f();
  } catch (const Supertonic3Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Supertonic3Error";
  return Supertonic3Error::notInitialized();
}

// ---- constants and errors ----

TEST(Supertonic3Errors, DescriptionsAreTheFixedTexts) {
  const auto language = Supertonic3Error::unsupportedLanguage("zh");
  const std::string text = language.what();
  // rfind(prefix, 0) == 0 is a prefix test: the message must open with the refused code and the
  // start of the language list.
  EXPECT_EQ(text.rfind("Supertonic3 unsupported language 'zh'. Available: en, ko, ja, ar, ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(", uk, vi, na")) << text;
  // Counts every comma in the whole message, so adding or dropping one language changes this
  // number.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 31);
  EXPECT_STREQ(Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8, 17}).what(),
               "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 17]");
  EXPECT_STREQ(Supertonic3Error::notInitialized().what(),
               "Supertonic3 manager has not been initialized. Call initialize() first.");
  EXPECT_STREQ(Supertonic3Error::emptyText().what(), "Supertonic3 received empty text after normalization.");
  EXPECT_STREQ(Supertonic3Error::textTooLong(130, 128).what(),
               "Supertonic3 input chunk has 130 chars; max chunk length is 128.");
  EXPECT_STREQ(Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad").what(),
               "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)");
  EXPECT_STREQ(Supertonic3Error::invalidTensorShape("vector_estimator", "[1, 144, 15]", "count=3").what(),
               "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 15], got count=3");
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("ko"), 57);
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("ja"), 57);
  EXPECT_EQ(Supertonic3Constants::maxChunkLength("en"), 70);
}

// ---- configuration, estimator choices, voices ----

TEST(Supertonic3Config, DecodesTheSixKeysAndRefusesAFileWithoutOne) {
  // decode ignores the extra keys "x" and "other".
  auto json = nlohmann::json::parse(R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1},
                                        "ttl": {"chunk_compress_factor": 4, "latent_dim": 16}, "other": true})");
  const auto config = Supertonic3Config::decode(json);
  EXPECT_EQ(config.ae.sampleRate, 24000);
  EXPECT_EQ(config.ae.baseChunkSize, 256);
  // channels is latent_dim x chunk_compress_factor, 16 x 4 = 64. chunkSize is base_chunk_size x
  // chunk_compress_factor, 256 x 4 = 1024.
  EXPECT_EQ(config.channels(), 64);
  EXPECT_EQ(config.chunkSize(), 1024);
  EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
  EXPECT_EQ(Supertonic3Config::defaults().channels(), 144);
  // A missing key and a key holding the wrong JSON type (a string for a number) both make decode
  // throw std::invalid_argument.
  json["ttl"].erase("latent_dim");
  EXPECT_THROW(Supertonic3Config::decode(json), std::invalid_argument);
  json["ttl"]["latent_dim"] = "24";
  EXPECT_THROW(Supertonic3Config::decode(json), std::invalid_argument);
}

TEST(Supertonic3Choices, VariantsVoicesAndQuantizations) {
  // fp16Dynamic has no download variant. The others join a "dyn-" or "ane-" prefix to the
  // quantization's raw value.
  EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
  EXPECT_EQ(VE::dynamic(Q::int6).downloadVariant(), "dyn-int6");
  EXPECT_EQ(VE::aneBucketed(Q::int4).downloadVariant(), "ane-int4");
  EXPECT_EQ(VE::default_(), VE::aneBucketed(Q::int4));
  // Equality compares both the estimator kind and the quantization.
  EXPECT_FALSE(VE::dynamic(Q::int4) == VE::aneBucketed(Q::int4));
  EXPECT_FALSE(VE::dynamic(Q::int4) == VE::dynamic(Q::int8));
  EXPECT_EQ(supertonic3QuantizationFromRawValue("int8"), Q::int8);
  // Raw quantization values are case-sensitive, while voice names accept either case.
  EXPECT_EQ(supertonic3QuantizationFromRawValue("INT8"), std::nullopt);
  EXPECT_EQ(supertonic3VoiceNamed("m2"), Supertonic3Voice::m2);
  EXPECT_EQ(supertonic3VoiceNamed("F3"), Supertonic3Voice::f3);
  EXPECT_EQ(supertonic3VoiceNamed("x1"), std::nullopt);
  EXPECT_EQ(fileName(Supertonic3Voice::m1), "voice_styles/M1.json");
  EXPECT_EQ(defaultSupertonic3Voice, Supertonic3Voice::m1);
}

// ---- voice styles ----

std::string styleJson(const std::string& ttlDims, const std::string& dpDims, bool withType = true) {
  // Builds a style file whose nested data is ragged and far smaller than its dims. The dims
  // strings are pasted in raw, and withType drops only the ttl entry's type field.
  const std::string type = withType ? R"(, "type": "float32")" : "";
  return R"({"style_ttl": {"data": [[[0.5, 1.5], [2.5]]], "dims": )" + ttlDims + type +
         R"(}, "style_dp": {"data": [[[1, 2, 3]]], "dims": )" + dpDims + R"(, "type": "float32"}})";
}

TEST(Supertonic3VoiceStyles, LoadsAndRejectsAsTheFileDeserves) {
  // The generated M1 sizes follow its dims: 1 x 50 x 256 = 12800 ttl values and 1 x 8 x 16 = 128
  // dp values.
  const auto m1 = sonalith::testing::generatedVoice("M1");
  EXPECT_EQ(m1.name, "M1");
  EXPECT_EQ(m1.ttlValues.size(), 12800u);
  EXPECT_EQ(m1.dpValues.size(), 128u);
  EXPECT_EQ(m1.ttlDims, (std::vector<int>{1, 50, 256}));
  EXPECT_FLOAT_EQ(m1.dpValues[0], 0.6f);

  parlune::testing::TempDir temp("supertonic-styles");
  // The dims only size the result: a small well-formed file flattens its data in order.
  parlune::testing::writeFile(temp / "small.json", styleJson("[1, 50, 256]", "[1, 8, 16]"));
  const auto small = Supertonic3VoiceStyle::load(temp / "small.json");
  EXPECT_EQ(small.ttlValues, (std::vector<float>{0.5f, 1.5f, 2.5f}));
  EXPECT_EQ(small.dpValues, (std::vector<float>{1, 2, 3}));

  struct Case {
    const char* name;
    std::string content;  // empty: no file
    Kind kind;
    std::string expected;  // the description after the path, or the whole description
  };
  // both.json shows that style_ttl is checked before style_dp. Truncated JSON, a missing type
  // field and an empty style_dp object are decode failures. A missing file is a load failure
  // without the decode marker.
  const std::vector<Case> cases{
      {"dp17.json", styleJson("[1, 50, 256]", "[1, 8, 17]"), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 17]"},
      {"both.json", styleJson("[1, 50, 128]", "[1, 8, 17]"), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 128]"},
      {"broken.json", "{\"style_ttl\": [", Kind::voiceStyleLoadFailed, "decode: "},
      {"untyped.json", styleJson("[1, 50, 256]", "[1, 8, 16]", false), Kind::voiceStyleLoadFailed, "decode: "},
      {"flat.json", R"({"style_ttl": {"data": [1, 2], "dims": [2], "type": "f"}, "style_dp": {}})",
       Kind::voiceStyleLoadFailed, "decode: "},
      {"missing.json", "", Kind::voiceStyleLoadFailed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = temp / c.name;
    // Empty content means no file is written, so load meets a path that does not exist.
    if (!c.content.empty()) parlune::testing::writeFile(file, c.content);
    const auto e = errorOf([&] { Supertonic3VoiceStyle::load(file); });
    EXPECT_EQ(e.kind(), c.kind);
    const std::string text = e.what();
    // Shape mismatch messages carry no path and are compared whole. Every other failure must open
    // with the path prefix checked below.
    if (c.kind == Kind::voiceStyleShapeMismatch) {
      EXPECT_EQ(text, c.expected);
      continue;
    }
    const std::string prefix = "Supertonic3 voice style load failed at " + file.string() + ": ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("decode: "), std::string::npos) << text;
      EXPECT_GT(text.size(), prefix.size());
    } else {
      // Only the start of the tail is compared; the rest of the description is left free.
      EXPECT_EQ(text.substr(prefix.size(), c.expected.size()), c.expected) << text;
    }
  }
  // The generated repository's two broken voices.
  EXPECT_EQ(errorOf([] { sonalith::testing::generatedVoice("F4"); }).subject(), "style_dp");
  EXPECT_NE(std::string(errorOf([] { sonalith::testing::generatedVoice("F5"); }).what()).find(": decode: "),
            std::string::npos);
}

// ---- chunker ----

TEST(Supertonic3TextChunker, CutsAtTheLargestUnitThatFits) {
  // A single 90-character word has no cut point, so it comes back whole even though it exceeds 70.
  const std::string ninety(90, 'a');
  std::string accented;
  // Ten characters built from twenty scalars, each a letter plus a combining mark. A limit of 10
  // keeps them together only if the chunker counts characters.
  for (int i = 0; i < 10; ++i) accented += "e\u0301";
  struct Case {
    const char* name;
    std::string text;
    int maxLen;
    std::vector<std::string> chunks;
  };
  // Blank input, including a no-break space, yields no chunks, and text exactly at the limit stays
  // whole. Capitalised "Dr." does not end a sentence, but lower-case "dr." does. A comma cut drops
  // the comma. A newline inside a kept chunk survives, while one inside a split chunk becomes a
  // space. Runs of spaces between joined sentences collapse to one.
  const std::vector<Case> cases{
      {"empty", "", 70, {}},
      {"blank", " \n\t \u00A0", 70, {}},
      {"exactly the limit", "One. Two. Three.", 16, {"One. Two. Three."}},
      {"paragraphs", "One.\n\nTwo.", 70, {"One.", "Two."}},
      {"paragraphs with spaces", "One.\n  \n\nTwo.", 70, {"One.", "Two."}},
      {"abbreviation", "Dr. Smith went home. Then he slept well.", 20,
       {"Dr. Smith went home.", "Then he slept well."}},
      {"lower-case dr.", "I saw the dr. He was kind to me.", 20, {"I saw the dr.", "He was kind to me."}},
      {"commas", "alpha beta, gamma delta, epsilon.", 12, {"alpha beta", "gamma delta", "epsilon."}},
      {"long word", ninety, 70, {ninety}},
      {"line breaks", "Alpha\nbeta. Gamma delta\nepsilon zeta eta theta.", 20,
       {"Alpha\nbeta.", "Gamma delta epsilon", "zeta eta theta."}},
      {"joined sentences", "One.   Two.", 10, {"One. Two."}},
      {"characters, not scalars", accented, 10, {accented}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks);
  }
}

// ---- unicode processor ----

Supertonic3UnicodeProcessor generatedProcessor() {
  return Supertonic3UnicodeProcessor::load(sonalith::testing::supertonicData() / "hub" / "unicode_indexer.json");
}

// preprocess wraps the text in language tags, adds a period when it lacks final punctuation,
// straightens quotes, expands "e.g.", spells "@" as "at", collapses whitespace and drops emoji and
// symbols. In the Hangul check, 4 + 8 + 1 + 5 counts the opening tag, the jamo, the added period
// and the closing tag.
TEST(Supertonic3UnicodeProcessor, NormalizesAndTags) {
  struct Case {
    std::string text;
    std::string language;
    std::string processed;
  };
  const std::vector<Case> cases{
      {"Hello", "en", "<en>Hello.</en>"},
      {"Hi!", "en", "<en>Hi!</en>"},
      {"\u201CHi\u201D", "en", "<en>\"Hi\"</en>"},
      {"Hello , world", "en", "<en>Hello, world.</en>"},
      {"see e.g., this", "en", "<en>see for example, this.</en>"},
      {"a@b", "en", "<en>a at b.</en>"},
      {"a\tb\n\nc", "en", "<en>a b c.</en>"},
      {"wait\u2026", "en", "<en>wait...</en>"},
      {"x \u2014 y [z]", "de", "<de>x - y z.</de>"},
      {"it\u2019s \"\"ok\"\"", "fr", "<fr>it's \"ok\"</fr>"},
      {"sun \u2600 \U0001F600 \u00A9", "es", "<es>sun.</es>"},
      {"na", "na", "<na>na.</na>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, c.language), c.processed);
  }
  // Hangul syllables decompose into conjoining jamo.
  EXPECT_EQ(scalars(Supertonic3UnicodeProcessor::preprocess("\uD55C\uAD6D\uC5B4", "ko")).size(), 4u + 8u + 1u + 5u);
}

TEST(Supertonic3UnicodeProcessor, EncodesRowsAndMasks) {
  const auto processor = generatedProcessor();
  const auto& indexer = processor.indexer();
  // Rows are always 128 wide. The 15 scalars of the tagged text take their indexer identifiers
  // with mask 1; the remaining slots are 0 with mask 0.
  const auto hello = processor.encode({"Hello"}, {"en"});
  ASSERT_EQ(hello.ids.size(), 1u);
  ASSERT_EQ(hello.ids[0].size(), 128u);
  const auto tagged = scalars("<en>Hello.</en>");
  ASSERT_EQ(tagged.size(), 15u);
  for (size_t k = 0; k < 128; ++k) {
    EXPECT_EQ(hello.ids[0][k], k < 15 ? indexer[tagged[k]] : 0) << k;
    EXPECT_EQ(hello.mask[0][k], k < 15 ? 1.0f : 0.0f) << k;
  }

  // Scalars without an identifier (-1 in the indexer, or past its end) never reach the row.
  const auto unknown = processor.encode({"a~b\u00A7\u4E2D"}, {"en"});
  // 4 + 2 + 1 + 5 counts the opening tag, the two text scalars that have identifiers, the added
  // period and the closing tag. The rest of the text drops out instead of appearing as -1.
  EXPECT_EQ(std::count(unknown.mask[0].begin(), unknown.mask[0].end(), 1.0f), 4 + 2 + 1 + 5);
  EXPECT_TRUE(std::none_of(unknown.ids[0].begin(), unknown.ids[0].end(), [](int64_t id) { return id < 0; }));

  // A text past 119 scalars loses its tail: 128 identifiers, all masked.
  const auto longer = processor.encode({std::string(200, 'x')}, {"en"});
  // Tagging comes before the cut: the last of the 128 slots is still an x, so the closing tag is
  // lost with the tail. 128 minus the 9 tag scalars leaves 119.
  EXPECT_EQ(std::count(longer.mask[0].begin(), longer.mask[0].end(), 1.0f), 128);
  EXPECT_EQ(longer.ids[0][127], indexer['x']);

  // Each row keeps its own language. "<ko>bb.</ko>" is 12 scalars long, so position 5 lies inside
  // it.
  EXPECT_EQ(processor.encode({"a", "bb"}, {"en", "ko"}).mask[1][5], 1.0f);
  // Language codes are case-sensitive. A text left with nothing after emoji removal is emptyText.
  EXPECT_EQ(errorOf([&] { processor.encode({"Hello"}, {"EN"}); }).kind(), Kind::unsupportedLanguage);
  EXPECT_EQ(errorOf([&] { processor.encode({"\U0001F600 \U0001F680"}, {"en"}); }).kind(), Kind::emptyText);
  // mask puts ones up to each length in rows of the given width, capping any length beyond the
  // width.
  EXPECT_EQ(Supertonic3UnicodeProcessor::mask({0, 3, 200}, 4),
            (std::vector<std::vector<float>>{{0, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}}));
}

TEST(Supertonic3UnicodeProcessor, RefusesAnIndexerThatIsNoListOfIntegers) {
  parlune::testing::TempDir temp("supertonic-indexer");
  // An object, a list with a fraction and truncated JSON all fail the same way, as does the
  // missing file below. Each message opens with the indexer prefix.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"object.json", "{}"}, {"fraction.json", "[1, 2.5]"}, {"broken.json", "[1, 2"}}) {
    parlune::testing::writeFile(temp / name, content);
    const auto e = errorOf([&] { Supertonic3UnicodeProcessor::load(temp / name); });
    EXPECT_EQ(e.kind(), Kind::unicodeIndexerLoadFailed) << name;
    EXPECT_EQ(std::string(e.what()).rfind("Supertonic3 unicode_indexer.json load failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(errorOf([&] { Supertonic3UnicodeProcessor::load(temp / "none.json"); }).kind(),
            Kind::unicodeIndexerLoadFailed);
}

// ---- latent sampler and tensors ----

TEST(Supertonic3LatentSampler, NoiseMaskAndPadding) {
  Supertonic3RandomSource source(7);
  // 15 frames is 1.0 s x 44100 / (512 x 6) = 14.36, rounded up. 144 channels is 24 x 6, and 144 x
  // 15 = 2160 values.
  const auto one = Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, [&] { return source.next(); });
  EXPECT_EQ(one.dims.bsz, 1);
  EXPECT_EQ(one.dims.channels, 144);
  EXPECT_EQ(one.dims.length, 15);
  EXPECT_EQ(one.noisyLatent.size(), 2160u);
  EXPECT_EQ(one.latentMask, std::vector<float>(15, 1.0f));

  // The shorter entry of a batch is masked and silenced past its own length (8 frames).
  const auto two = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.5f}, 44100, 512, 6, 24, [] { return 0.3f; });
  // For the 0.5 s entry, 22050 / 3072 = 7.18, rounded up to 8 frames.
  ASSERT_EQ(two.dims.length, 15);
  for (int t = 0; t < 15; ++t) {
    EXPECT_EQ(two.latentMask[static_cast<size_t>(15 + t)], t < 8 ? 1.0f : 0.0f);
    // The second entry's block starts after 144 x 15 values, so this index reads its channel 3.
    // The source returns a constant 0.3, so any zero here comes from the padding.
    EXPECT_EQ(two.noisyLatent[static_cast<size_t>((144 + 3) * 15 + t)] == 0.0f, t >= 8) << t;
  }
  // u1 = 0 is held at 0.0001: finite values.
  const auto zero = Supertonic3LatentSampler::sampleNoisyLatent({0.2f}, 44100, 512, 6, 24, [] { return 0.0f; });
  EXPECT_TRUE(std::all_of(zero.noisyLatent.begin(), zero.noisyLatent.end(), [](float v) { return std::isfinite(v); }));
  // Both draws are 0, so the first value is the Box-Muller radius for 0.0001 times cos 0.
  EXPECT_NEAR(zero.noisyLatent[0], std::sqrt(-2.0f * std::log(0.0001f)), 1e-4);
  // An empty batch yields zero frames. A duration of 1e9 seconds needs a frame count too large to
  // make and is refused.
  EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24, [] { return 0.5f; }).dims.length, 0);
  EXPECT_THROW(Supertonic3LatentSampler::sampleNoisyLatent({1e9f}, 44100, 512, 6, 24, [] { return 0.5f; }),
               std::invalid_argument);
}

TEST(Supertonic3LatentSampler, TheRandomSourceRepeatsFromItsSeedOnly) {
  Supertonic3RandomSource a(42), b(42), c(43), fresh1, fresh2;
  std::vector<float> va, vb, vc, v1, v2;
  // Equal seeds give equal sequences and different seeds differ. Two default-seeded sources also
  // differ from each other.
  for (int i = 0; i < 64; ++i) {
    va.push_back(a.next());
    vb.push_back(b.next());
    vc.push_back(c.next());
    v1.push_back(fresh1.next());
    v2.push_back(fresh2.next());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  EXPECT_NE(v1, v2);
  for (const float v : va) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LT(v, 1.0f);
    // Each value is a multiple of 2^-24 in [0, 1).
    EXPECT_EQ(std::fmod(v * 16777216.0f, 1.0f), 0.0f);  // 24 bits
  }
}

TEST(Supertonic3MultiArray, MakersCheckTheCountAndReadersHonourStrides) {
  const auto array = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(array), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // An empty shape describes one element, so a single value fits.
  EXPECT_EQ(Supertonic3MultiArray::makeInt32({7}, {}).count(), 1);
  EXPECT_STREQ(errorOf([] { Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5}, {2, 3}); }).what(),
               "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape [2, 3]), got 5");
  EXPECT_EQ(errorOf([] { Supertonic3MultiArray::makeInt32({1}, {2}); }).subject(), "makeInt32");
  // A transposed view: the reader walks its strides, not its memory order.
  const auto transposed = array.view(0, {3, 2}, {1, 3});
  // Shape {3, 2} with strides {1, 3} reads element (i, j) at offset i + 3j: (0,0) is 1, (0,1) is
  // 4, (1,0) is 2, and so on.
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

}  // namespace
