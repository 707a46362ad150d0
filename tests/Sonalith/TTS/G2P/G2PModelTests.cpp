// The English G2P model through ONNX Runtime on the generated pair (tools/make_g2p_models.py),
// and through scripted models where a test needs exact logits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace {

using sonalith::Environment;
using sonalith::G2PModel;
using sonalith::testing::LogCapture;
using sonalith::testing::TestCache;
using Error = G2PModel::G2PModelError;
using Phonemes = std::optional<std::vector<std::string>>;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// "CI" is pinned in every test: our CI sets it.
class G2PModelTest : public ::testing::Test {
 protected:
  // The empty override map makes CI read as unset unless a test overrides it again.
  Environment::ScopedOverride noCI{{}};
};

std::vector<std::string> repeated(const std::string& s, size_t n) { return std::vector<std::string>(n, s); }

TEST_F(G2PModelTest, GeneratedWordsGiveTheirPronunciations) {
  TestCache cache{"g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
  G2PModel model(cache.root());
  // "æ", "b" and 62 "ː" make the 64-token cap that an endless word hits.
  std::vector<std::string> loop{"æ", "b"};
  for (int i = 0; i < 62; ++i) loop.push_back("ː");
  struct Case {
    const char* name;
    std::string word;
    Phonemes expected;
  } cases[] = {
      {"letters", "cat", std::vector<std::string>{"k", "æ", "t"}},
      {"multi-symbol phoneme", "box", std::vector<std::string>{"b", "ɒ", "ks"}},
      {"upper case is unknown", "Ab", std::vector<std::string>{"ʔ", "b"}},
      {"an id without a phoneme is skipped", "don't", std::vector<std::string>{"d", "ɒ", "n", "t"}},
      {"non-ASCII character", "café", std::vector<std::string>{"k", "æ", "f", "eɪ"}},
      {"decomposed é is another character", "cafe\u0301", std::vector<std::string>{"k", "æ", "f", "ʔ"}},
      {"empty word ends at once", "", std::nullopt},
      {"never-ending word stops after 64 tokens", "ab~", loop},
      {"long word stops after 64 tokens", std::string(70, 'a'), repeated("æ", 64)},
  };
  // Each case runs on the same model, so its loaded state is shared across words.
  for (const auto& c : cases) EXPECT_EQ(model.phonemize(c.word), c.expected) << c.name;
}

TEST_F(G2PModelTest, TheGeneratedDecoderAnswersWronglyToWrongPositionsOrMask) {
  // The pair checks what our inputs must hold, so a fault there shows in the tests above.
  auto decoder = platform::Model::load(sonalith::testing::generatedModels() / "G2PDecoder.mlmodelc");
  auto hidden = parlune::testing::arrayOf({1, 3, 36}, std::vector<float>(3 * 36, 0.0f));
  hidden.setValue(36 + 6, 1.0);  // letter "c"
  // Runs the decoder on ids {1, 6} with the given positions and mask, and returns the argmax over
  // the first 36 logits.
  const auto answer = [&](std::vector<float> positions, std::vector<float> mask) {
    auto out = decoder->prediction(parlune::testing::features({{"decoder_input_ids", parlune::testing::arrayOf({1, 2}, {1, 6}, I32)},
                                                               {"encoder_hidden_states", hidden},
                                                               {"position_ids", parlune::testing::arrayOf({1, 2}, positions, I32)},
                                                               {"causal_mask", parlune::testing::arrayOf({1, 2, 2}, mask)}}));
    const auto logits = parlune::testing::floatsOf(out, "logits");
    return std::max_element(logits.begin(), logits.begin() + 36) - logits.begin();
  };
  // Positions {2, 3} with a −10000 mask above the diagonal give the right answer, 6. Positions
  // from 0, a −infinity mask, or no mask each give 34.
  EXPECT_EQ(answer({2, 3}, {0, -10000, 0, 0}), 6);
  EXPECT_EQ(answer({0, 1}, {0, -10000, 0, 0}), 34);
  EXPECT_EQ(answer({2, 3}, {0, -INFINITY, 0, 0}), 34);
  EXPECT_EQ(answer({2, 3}, {0, 0, 0, 0}), 34);
}

// Four threads phonemize the words in rotated orders on one model. Each result must match the
// single-threaded result for the same word.
TEST_F(G2PModelTest, WordsConvertAtTheSameTimeAsTheyWouldOneByOne) {
  TestCache cache{"g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
  G2PModel model(cache.root());
  const std::vector<std::string> words{"cat", "dog", "Ab", "sphinx", "don't", "quiz", "ab~", "jump"};
  std::vector<Phonemes> alone;
  for (const auto& w : words) alone.push_back(model.phonemize(w));
  std::vector<Phonemes> together(words.size() * 4);
  {
    // The threads join when this block ends, before the results are compared.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes only its own slots, t × 8 + i, so `together` needs no lock.
        for (size_t i = 0; i < words.size(); ++i) together[t * words.size() + i] = model.phonemize(words[(i + t) % words.size()]);
      });
    }
  }
  for (size_t t = 0; t < 4; ++t) {
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(together[t * words.size() + i], alone[(i + t) % words.size()]);
  }
}

TEST_F(G2PModelTest, TheVocabularyFileDecidesIdsAndSpecialTokens) {
  // The generated encoder answers the unknown id 3 with phoneme id 33.
  const std::string letters = R"("a": 4, "b": 5, "c": 6, "t": 23, "<unk>": 3, "": 9)";
  const std::string phonemes = R"("4": "æ", "5": "b", "6": "k", "23": "t", "33": "ʔ")";
  // Builds a vocabulary with the two fixed maps plus optional extra special-id fields.
  const auto vocab = [&](const std::string& extra) {
    return "{\"grapheme_to_id\": {" + letters + "}, \"id_to_phoneme\": {" + phonemes + "}" + extra + "}";
  };
  struct Case {
    const char* name;
    std::string vocab;
    std::string word;
    Phonemes expected;
  } cases[] = {
      {"defaults; longer and empty keys are no graphemes", vocab(""), "ab", std::vector<std::string>{"æ", "b"}},
      {"end token from the file", vocab(R"(, "eos_token_id": 5)"), "ab", std::vector<std::string>{"æ"}},
      {"unknown token from the file is skipped", vocab(R"(, "unk_token_id": 4)"), "Xa", std::nullopt},
      {"special ids that are no integers or beyond 32 bits are ignored",
       vocab(R"(, "eos_token_id": "5", "unk_token_id": 4294967300, "bos_token_id": 1.5)"), "Xab",
       std::vector<std::string>{"ʔ", "æ", "b"}},
      {"grapheme ids beyond 32 bits are ignored",
       R"({"grapheme_to_id": {"a": 4294967300, "b": 5, "c": 18446744073709551615},
           "id_to_phoneme": {"4": "æ", "5": "b", "33": "ʔ"}})", "ab",
       std::vector<std::string>{"ʔ", "b"}},
      {"phoneme keys: a sign is read; malformed keys and keys beyond 32 bits are ignored",
       R"({"grapheme_to_id": {"a": 4, "b": 5, "c": 6, "t": 23},
           "id_to_phoneme": {"+4": "A", "06": "K", "5x": "B", "": "E", "4294967301": "B", " 23": "T", "-1": "M"}})",
       "cabt", std::vector<std::string>{"K", "A"}},
  };
  // Each case gets a fresh cache and model, so one vocabulary cannot leak into the next.
  for (const auto& c : cases) {
    TestCache cache{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
    cache.write("g2p_vocab.json", c.vocab);
    G2PModel model(cache.root());
    EXPECT_EQ(model.phonemize(c.word), c.expected) << c.name;
  }
}

TEST_F(G2PModelTest, LoadFailuresHaveExactTextsAndAreRetriedOnTheNextCall) {
  TestCache cache;
  G2PModel model(cache.root());
  // Missing-file messages quote paths under this directory.
  const auto dir = cache.kokoro();
  const auto failure = [&] {
    try {
      model.phonemize("cat");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no G2PModelError");
  };
  // The vocabulary is checked first, then the encoder, then the decoder.
  EXPECT_EQ(failure(), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                           (dir / "g2p_vocab.json").string());
  cache.add({"g2p_vocab.json"});
  EXPECT_EQ(failure(), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                           (dir / "G2PEncoder.mlmodelc").string());
  // Both bundles are checked before either loads: a broken encoder is not reached yet.
  parlune::testing::writeFile(dir / "G2PEncoder.mlmodelc" / "coremldata.bin", "not a manifest");
  EXPECT_EQ(failure(), "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                           (dir / "G2PDecoder.mlmodelc").string());
  cache.add({"G2PDecoder.mlmodelc"});
  // A manifest that cannot be parsed throws the runtime's ModelError, not a G2PModelError.
  EXPECT_THROW(model.phonemize("cat"), platform::ModelError);
  std::filesystem::remove_all(dir / "G2PEncoder.mlmodelc");
  cache.add({"G2PEncoder.mlmodelc"});
  // Replacing the broken encoder lets the next call load, so a failed load is not kept.
  EXPECT_EQ(model.phonemize("cat"), (std::vector<std::string>{"k", "æ", "t"}));
  EXPECT_NO_THROW(model.ensureModelsAvailable());
}

TEST_F(G2PModelTest, MalformedVocabulariesFailWithTheStructureText) {
  const std::string structure = "Failed to load G2P g2p_vocab.json: invalid JSON structure";
  // The vocabulary must be an object holding both maps as objects, with integer grapheme ids and
  // string phonemes. Any other shape gives the same structure message.
  for (const std::string vocab : {
           R"([1, 2])",
           R"({"id_to_phoneme": {"4": "a"}})",
           R"({"grapheme_to_id": {"a": 4}})",
           R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {"4": "a"}})",
           R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {"4": "a"}})",
           R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": 4}})",
           R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
       }) {
    TestCache cache;
    cache.write("g2p_vocab.json", vocab);
    G2PModel model(cache.root());
    try {
      model.ensureModelsAvailable();
      ADD_FAILURE() << vocab;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::vocabLoadFailed);
      EXPECT_EQ(std::string(e.what()), structure) << vocab;
    }
  }
  TestCache cache;
  cache.write("g2p_vocab.json", "{\"grapheme_to_id\": ");
  G2PModel model(cache.root());
  // Truncated JSON fails in the JSON reader with JsonFileError, before any structure check.
  EXPECT_THROW(model.ensureModelsAvailable(), sonalith::JsonFileError);
}

TEST_F(G2PModelTest, WithCISetMissingModelsGiveNoResultAndAWarningWithoutTheWord) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> environment;
    bool throws;
  } cases[] = {{"CI set", {{"CI", "true"}}, false}, {"CI empty", {{"CI", ""}}, false}, {"CI unset", {}, true}};
  // When CI is present (both its cases) a missing model gives no result and a warning. The warning
  // reports the word's length only, not the word. With CI unset the call throws and logs nothing.
  for (const auto& c : cases) {
    Environment::ScopedOverride env(c.environment);
    TestCache cache{"g2p_vocab.json"};
    G2PModel model(cache.root());
    LogCapture log("G2PModel");
    if (c.throws) {
      EXPECT_THROW(model.phonemize("secret"), Error) << c.name;
      EXPECT_TRUE(log.warnings().empty()) << c.name;
    } else {
      EXPECT_EQ(model.phonemize("secret"), std::nullopt) << c.name;
      EXPECT_EQ(log.warnings(), std::vector<std::string>{"G2P unavailable in CI, returning nil for a word of 6 characters"})
          << c.name;
      // Retried on each call, and the explicit check still throws.
      EXPECT_EQ(model.phonemize("secret"), std::nullopt);
      EXPECT_EQ(log.warnings().size(), 2u);
      EXPECT_THROW(model.ensureModelsAvailable(), Error);
    }
  }
}

TEST_F(G2PModelTest, TheSharedInstanceReadsTheSynthesisCache) {
  parlune::testing::TempDir home("g2p-home");
  // HOME is overridden so the shared instance resolves ~/.cache/sonalith/Models/kokoro inside the
  // temporary directory.
  Environment::ScopedOverride env({{"HOME", home.path().string()}});
  const auto kokoro = home / ".cache" / "sonalith" / "Models" / "kokoro";
  std::filesystem::create_directories(kokoro);
  for (const char* item : {"g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
    std::filesystem::copy(sonalith::testing::generatedModels() / item, kokoro / item,
                          std::filesystem::copy_options::recursive);
  }
  // shared() returns the same instance each time.
  EXPECT_EQ(&G2PModel::shared(), &G2PModel::shared());
  EXPECT_EQ(G2PModel::shared().modelsDirectory(), kokoro);
  EXPECT_EQ(G2PModel::shared().phonemize("hat"), (std::vector<std::string>{"h", "æ", "t"}));
}

// A scripted pair over a small vocabulary (ids 4 to 7 spell "p4" to "p7"): the decoder answers
// row k - 1 from the script, one entry per step, and the end token after the script.
struct ScriptedPair {
  using Step = std::function<MultiArray(int64_t k)>;
  // Size of the scripted logit row: ids 0 to 7.
  static constexpr int64_t V = 8;

  TestCache cache;
  // The ids of each encoder call, one vector per call.
  std::vector<std::vector<int32_t>> encoderInputs;
  // The decoder_input_ids length k of each decoder call.
  std::vector<int64_t> decoderSteps;
  // Guards both records, since model calls may run on several threads.
  std::mutex mutex;
  std::unique_ptr<parlune::testing::ScriptedModel> encoder, decoder;

  // A row of logits at k - 1, zeros elsewhere.
  static MultiArray rows(int64_t k, std::vector<float> last, MultiArrayDataType type = F32) {
    // Allocates k × V zeros and writes `last` into row k − 1, the row the model reads for the next
    // id.
    std::vector<float> values(static_cast<size_t>(k * V), 0.0f);
    std::copy(last.begin(), last.end(), values.begin() + (k - 1) * V);
    return parlune::testing::arrayOf({1, k, V}, values, type);
  }
  static std::vector<float> pick(int64_t id) {
    std::vector<float> v(V, 0.0f);
    v[static_cast<size_t>(id)] = 1.0f;
    return v;
  }

  // The vocabulary maps "a" to 4 and "b" to 5 and gives phonemes for ids 0 to 6, so id 7 has none.
  // The output name, shape and type can be changed to produce bad answers.
  explicit ScriptedPair(std::vector<Step> script, std::string encoderOutput = "encoder_hidden_states",
                        std::string logitsName = "logits", std::string logitsShape = "1x1..64x8",
                        MultiArrayDataType logitsType = F32) {
    cache.write("g2p_vocab.json", R"({"grapheme_to_id": {"a": 4, "b": 5},
                                      "id_to_phoneme": {"0": "p0", "1": "p1", "2": "p2", "3": "p3", "4": "p4", "5": "p5", "6": "p6"}})");
    encoder = std::make_unique<parlune::testing::ScriptedModel>(
        cache.kokoro() / "G2PEncoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"input_ids", I32, "1x1..100"}},
                                            .outputs = {{encoderOutput, F32, "1x1..100x1"}}},
        [this, encoderOutput](const platform::ScriptedCall& call) {
          const auto& ids = call.inputs.at("input_ids");
          std::lock_guard lock(mutex);
          encoderInputs.emplace_back();
          for (int64_t i = 0; i < ids.count(); ++i) encoderInputs.back().push_back(static_cast<int32_t>(ids.value(i)));
          // The encoder answers zeros shaped 1 × n × 1 for n input ids.
          return parlune::testing::ScriptedModel::Outputs{{encoderOutput, MultiArray({1, ids.count(), 1}, F32)}};
        });
    decoder = std::make_unique<parlune::testing::ScriptedModel>(
        cache.kokoro() / "G2PDecoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"decoder_input_ids", I32, "1x1..64"},
                                                       {"encoder_hidden_states", F32, "1x1..100x1"},
                                                       {"position_ids", I32, "1x1..64"},
                                                       {"causal_mask", F32, "1x1..64x1..64"}},
                                            .outputs = {{logitsName, logitsType, logitsShape}}},
        [this, script, logitsName, logitsType](const platform::ScriptedCall& call) {
          // k counts the ids so far, starting token included, so the first call has k = 1.
          const int64_t k = call.inputs.at("decoder_input_ids").shape()[1];
          std::lock_guard lock(mutex);
          const size_t step = decoderSteps.size();
          decoderSteps.push_back(k);
          // After the script runs out, each call answers id 2, which ends decoding.
          MultiArray logits = step < script.size() ? script[step](k) : rows(k, pick(2), logitsType);
          return parlune::testing::ScriptedModel::Outputs{{logitsName, logits}};
        });
  }
};

TEST_F(G2PModelTest, ArgMaxTiesNaNAndSpecialIds) {
  using P = ScriptedPair;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto row = [](std::vector<float> v) { return [v](int64_t k) { return P::rows(k, v); }; };
  struct Case {
    const char* name;
    std::vector<P::Step> script;
    Phonemes expected;
    MultiArrayDataType type = F32;
  } cases[] = {
      {"first of equal maxima", {row({0, 0, 0, 0, 5, 5, 1, 0})}, std::vector<std::string>{"p4"}},
      {"NaN never wins", {row({nan, 0, 0, 0, nan, 1, 3, nan})}, std::vector<std::string>{"p6"}},
      {"all NaN picks 0, which is skipped", {row(std::vector<float>(8, nan)), row({0, 0, 0, 0, 0, 9, 0, 0})},
       std::vector<std::string>{"p5"}},
      {"only -infinity picks 0", {row(std::vector<float>(8, -inf))}, std::nullopt},
      {"end token first", {}, std::nullopt},
      {"special and unmapped ids only", {row(P::pick(1)), row(P::pick(3)), row(P::pick(7)), row(P::pick(0))},
       std::nullopt},
      {"half-precision logits", {[](int64_t k) { return P::rows(k, {0, 0, 0, 0, 0, 2, 2, 0}, MultiArrayDataType::Float16); }},
       std::vector<std::string>{"p5"}, MultiArrayDataType::Float16},
  };
  for (auto& c : cases) {
    ScriptedPair pair(c.script, "encoder_hidden_states", "logits", "1x1..64x8", c.type);
    G2PModel model(pair.cache.root());
    EXPECT_EQ(model.phonemize("ab"), c.expected) << c.name;
    // Every case ends with one extra call answering the end token.
    EXPECT_EQ(pair.decoderSteps.size(), c.script.size() + 1) << c.name;
  }
}

TEST_F(G2PModelTest, InputsAreBuiltFromTheWord) {
  ScriptedPair pair({});
  G2PModel model(pair.cache.root());
  EXPECT_EQ(model.phonemize(""), std::nullopt);
  EXPECT_EQ(model.phonemize("aXb"), std::nullopt);
  // "" is encoded as {1, 2}. In "aXb", X is unknown and becomes 3 between the start and end ids 1
  // and 2.
  EXPECT_EQ(pair.encoderInputs, (std::vector<std::vector<int32_t>>{{1, 2}, {1, 4, 3, 5, 2}}));
  // The decoder returns the end token at once, so each word makes a single call with k = 1.
  EXPECT_EQ(pair.decoderSteps, (std::vector<int64_t>{1, 1}));
}

TEST_F(G2PModelTest, BadModelAnswersAreDecoderOrEncoderFailures) {
  using P = ScriptedPair;
  const auto text = [](ScriptedPair& pair) {
    G2PModel model(pair.cache.root());
    try {
      model.phonemize("ab");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string decoderFailed = "G2P decoder prediction failed.";
  {
    // Too few rows: row k - 1 would lie outside the array.
    ScriptedPair pair({[](int64_t) { return P::rows(1, P::pick(4)); }, [](int64_t) { return P::rows(1, P::pick(4)); }});
    EXPECT_EQ(text(pair), decoderFailed);
  }
  {
    // Logits without the leading batch axis fail as a decoder failure.
    ScriptedPair pair({[](int64_t k) { return parlune::testing::arrayOf({k, P::V}, std::vector<float>(k * P::V, 0)); }},
                      "encoder_hidden_states", "logits", "1..64x8");
    EXPECT_EQ(text(pair), decoderFailed);
  }
  {
    // Output named "scores" instead of "logits".
    ScriptedPair pair({}, "encoder_hidden_states", "scores");
    EXPECT_EQ(text(pair), decoderFailed);
  }
  {
    ScriptedPair pair({[](int64_t) -> MultiArray { throw std::runtime_error("boom"); }});
    EXPECT_EQ(text(pair), decoderFailed);
  }
  {
    // The encoder output is misnamed, so the failure is reported as the encoder's.
    ScriptedPair pair({}, "last_hidden_state");
    EXPECT_EQ(text(pair), "G2P encoder prediction failed.");
  }
  {
    // The generated encoder fails on an id outside its table.
    TestCache cache{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
    cache.write("g2p_vocab.json", R"({"grapheme_to_id": {"a": 1000}, "id_to_phoneme": {}})");
    G2PModel model(cache.root());
    EXPECT_THROW(
        try { model.phonemize("a"); } catch (const Error& e) {
          // Checks the kind, then rethrows so EXPECT_THROW sees the error.
          EXPECT_EQ(e.kind(), Error::Kind::encoderPredictionFailed);
          throw;
        },
        Error);
  }
}

}  // namespace
