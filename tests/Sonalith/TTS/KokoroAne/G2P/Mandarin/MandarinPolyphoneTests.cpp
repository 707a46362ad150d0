/*
 * Tests the Mandarin polyphone chain in the order its parts feed each other: the BERT-style
 * tokenizer turns characters into fixed-length id, mask and position arrays, the catalog maps each
 * polyphonic character to candidate bopomofo labels, and MandarinG2pwModel joins both with a
 * loaded neural model to pick one label per target position. Most cases load the assets in the
 * test data's g2pw folder. ScriptedG2pw swaps the neural model for one whose output name and
 * scores a test chooses, so that NaN scores, a wrong output name and a throwing model can be
 * reached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/UnicodeText.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

using sonalith::MandarinBertTokenizer;
using sonalith::MandarinG2pwModel;
using sonalith::MandarinPolyphoneCatalog;

// The folder holding the vocab variants, the polyphone list and the compiled model these tests
// load; its root comes from the build-time test data macro.
fs::path g2pwFolder() { return fs::path(PARLUNE_TESTDATA_DIR) / "g2pw"; }

// Returns the message of any std::exception that f throws, or "no error" when f returns, so tests
// can compare exact error text; other thrown types pass through.
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

MandarinBertTokenizer tinyTokenizer() {
  // The four special tokens the tokenizer requires, plus 中 and a decomposed é (e followed by a
  // combining acute), which shows that lookup goes by the exact string.
  return MandarinBertTokenizer({{"[CLS]", 101}, {"[SEP]", 102}, {"[PAD]", 0}, {"[UNK]", 100}, {"中", 7}, {"e\u0301", 8}});
}

TEST(MandarinBertTokenizer, EncodesOneTokenPerCharacter) {
  const auto tokenizer = tinyTokenizer();
  using Ids = std::vector<int32_t>;
  struct Case {
    std::vector<std::string> chars;
    int maxLength;
    Ids inputIds;
    Ids mask;
    std::vector<int> positions;
  };
  // Each row: [CLS], one id per kept character (100 for unknown), [SEP], then 0 padding up to
  // maxLength, with the mask set to 1 over the real tokens. At most maxLength−2 characters are
  // kept, so maxLength 5 keeps three of four 中. Positions give each kept character's slot in
  // inputIds.
  const Case cases[] = {
      {{}, 5, {101, 102, 0, 0, 0}, {1, 1, 0, 0, 0}, {}},
      {{"中", "x", "e\u0301"}, 5, {101, 7, 100, 8, 102}, {1, 1, 1, 1, 1}, {1, 2, 3}},  // exactly maxLength − 2
      {{"中", "中", "中", "中"}, 5, {101, 7, 7, 7, 102}, {1, 1, 1, 1, 1}, {1, 2, 3}},   // the rest dropped
      {{"中"}, 2, {101, 102}, {1, 1}, {}},
      {{"\u00E9"}, 4, {101, 100, 102, 0}, {1, 1, 1, 0}, {1}},  // looked up exactly as it stands
  };
  for (const auto& c : cases) {
    const auto encoded = tokenizer.encode(c.chars, c.maxLength);
    EXPECT_EQ(encoded.inputIds, c.inputIds);
    EXPECT_EQ(encoded.attentionMask, c.mask);
    // Token type ids are always zeros at the full requested length.
    EXPECT_EQ(encoded.tokenTypeIds, Ids(static_cast<size_t>(c.maxLength), 0));
    EXPECT_EQ(encoded.tokenPositionForChar, c.positions);
  }
  // With the default length, 600 characters keep positions 1 to 510, so the last kept character is
  // at 510 and the other 90 are dropped.
  EXPECT_EQ(tokenizer.encode(std::vector<std::string>(600, "中")).tokenPositionForChar.back(), 510);
  // A maxLength of 1 cannot hold both [CLS] and [SEP], so encode refuses it.
  EXPECT_THROW(tokenizer.encode({}, 1), std::invalid_argument);
}

TEST(MandarinBertTokenizer, LoadsTheVocabularyFileInEveryLineEnding) {
  const auto lf = MandarinBertTokenizer::load(g2pwFolder() / "vocab.txt");
  EXPECT_EQ(lf.unkId(), 0);
  EXPECT_EQ(lf.padId(), 3);
  EXPECT_EQ(lf.sepId(), 5);
  EXPECT_EQ(lf.clsId(), 7);
  // CRLF endings and a missing final newline must load the same map as the LF file.
  for (const char* variant : {"vocab-crlf.txt", "vocab-nofinal.txt"}) {
    EXPECT_EQ(MandarinBertTokenizer::load(g2pwFolder() / variant).vocab(), lf.vocab()) << variant;
  }
  EXPECT_EQ(errorOf([] { MandarinBertTokenizer::load(g2pwFolder() / "vocab-nopad.txt"); }),
            "BERT vocab is missing required special token '[PAD]'");
  // With an empty map every special token is absent; the message names [CLS], the first one
  // checked.
  EXPECT_EQ(errorOf([] { MandarinBertTokenizer({}); }), "BERT vocab is missing required special token '[CLS]'");

  parlune::testing::TempDir dir;
  { std::ofstream(dir / "empty.txt"); }
  EXPECT_EQ(errorOf([&] { MandarinBertTokenizer::load(dir / "empty.txt"); }),
            "BERT vocab at " + (dir / "empty.txt").string() + " is empty");
  { std::ofstream(dir / "dup.txt") << "[CLS]\n[SEP]\n[PAD]\n[UNK]\na\n\na\n"; }
  const auto duplicates = MandarinBertTokenizer::load(dir / "dup.txt");
  EXPECT_EQ(duplicates.vocab().at("a"), 6);  // the last line wins
  EXPECT_EQ(duplicates.vocab().at(""), 5);   // an inner empty line is the empty token
  // A missing file surfaces as the filesystem error, not as the empty-vocab message.
  EXPECT_THROW(MandarinBertTokenizer::load(dir / "missing.txt"), fs::filesystem_error);
}

TEST(MandarinPolyphoneCatalog, ParsesTheGeneratedFile) {
  const auto catalog = MandarinPolyphoneCatalog::load(g2pwFolder() / "POLYPHONIC_CHARS.txt");
  // Characters come in the order they first appear in the file.
  EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "了", "中", "长"}));
  const auto& labels = catalog.labels();
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  // Labels are deduplicated across the file, so a repeated line adds no label.
  EXPECT_EQ(labels.size(), 8u);  // ㄏㄤˊ is listed twice under 行
  const auto labelsOf = [&](const char* character) {
    std::vector<std::string> out;
    // candidates yields indices into labels(); bopomofo maps each index back to its label text.
    for (const int index : *catalog.candidates(character)) out.push_back(*catalog.bopomofo(index));
    return out;
  };
  EXPECT_EQ(labelsOf("行"), (std::vector<std::string>{"ㄒㄧㄥˊ", "ㄏㄤˊ"}));  // line order, once each
  EXPECT_EQ(labelsOf("中"), (std::vector<std::string>{"ㄓㄨㄥ", "ㄓㄨㄥˋ"}));
  // A character that is not in the file gives a null pointer, not an empty list.
  EXPECT_EQ(catalog.candidates("好"), nullptr);
  EXPECT_EQ(catalog.charIndex("长"), 3u);
  // Indices below 0 or at labels().size() give nullopt, for both label forms.
  EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
  EXPECT_EQ(catalog.bopomofo(static_cast<int>(labels.size())), std::nullopt);
  EXPECT_EQ(catalog.bopomofoDigitForm(static_cast<int>(labels.size())), std::nullopt);
}

TEST(MandarinPolyphoneCatalog, ParseErrorsAndEmptyFiles) {
  // Lines starting with # and whitespace-only lines are skipped, leaving a catalog with no labels.
  const MandarinPolyphoneCatalog empty("# only a comment\n\n \t\n");
  EXPECT_TRUE(empty.labels().empty());
  EXPECT_EQ(empty.candidates("行"), nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
      {"行业 ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行业'"},
  };
  // The braced temporary makes the constructor parse the text and throw.
  for (const auto& [text, message] : cases) EXPECT_EQ(errorOf([&] { MandarinPolyphoneCatalog{text}; }), message);
  // Labels shared by characters are stored once, sorted whatever the file order.
  const MandarinPolyphoneCatalog shared("乙 ㄓ\n甲 ㄅ\n丙 ㄅ\n");
  EXPECT_EQ(shared.labels(), (std::vector<std::string>{"ㄅ", "ㄓ"}));
  // ㄅ sorts before ㄓ, so 丙 maps to index 0 even though ㄓ came first in the text.
  EXPECT_EQ(*shared.candidates("丙"), std::vector<int>{0});
}

TEST(MandarinPolyphoneCatalog, ToneDigitForm) {
  // A trailing ˊ, ˇ, ˋ or ˙ becomes 2, 3, 4 or 5 and no mark becomes 1; a leading ˙ is no trailing
  // mark, so it stays and 1 is added; empty stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄏㄤˊ", "ㄏㄤ2"}, {"ㄌㄧㄠˇ", "ㄌㄧㄠ3"}, {"ㄇㄚ˙", "ㄇㄚ5"},
      {"ㄓㄨㄥ", "ㄓㄨㄥ1"},  {"˙ㄇㄚ", "˙ㄇㄚ1"}, {"", ""},
  };
  for (const auto& [label, digits] : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), digits) << label;
}

// Splits into grapheme clusters, so a base letter with combining marks stays one character and
// takes one token.
std::vector<std::string> characters(const char* text) { return sonalith::graphemeClusters(text); }

// Builds the model from the generated bundle, the g2pw vocabulary and the polyphone list; the
// bundle path can be overridden.
MandarinG2pwModel generatedModel(const fs::path& bundle = g2pwFolder() / "g2pw.mlmodelc") {
  return MandarinG2pwModel(platform::Model::load(bundle), MandarinBertTokenizer::load(g2pwFolder() / "vocab.txt"),
                           MandarinPolyphoneCatalog::load(g2pwFolder() / "POLYPHONIC_CHARS.txt"));
}

TEST(MandarinG2pwModel, PicksWhatTheContextSaysThroughOnnxRuntime) {
  const auto model = generatedModel();
  using Picks = std::unordered_map<int, std::string>;
  // Results map character index to label. In 你了解中奖 only 了 (1) and 中 (3) are answered: 奖 (4) has no
  // entry in the catalog, and -1 and 9 fall outside the text.
  EXPECT_EQ(model.disambiguate(characters("行业"), {0}), (Picks{{0, "ㄏㄤˊ"}}));
  EXPECT_EQ(model.disambiguate(characters("行人"), {0}), (Picks{{0, "ㄒㄧㄥˊ"}}));
  EXPECT_EQ(model.disambiguate(characters("你了解中奖"), {1, 3, 4, -1, 9}), (Picks{{1, "ㄌㄧㄠˇ"}, {3, "ㄓㄨㄥˋ"}}));
  // Every score equal: the first candidate.
  EXPECT_EQ(model.disambiguate(characters("长大"), {0}), (Picks{{0, "ㄔㄤˊ"}}));
  EXPECT_TRUE(model.disambiguate(characters("行业"), {}).empty());
  // Beyond the 510 characters that take part: left out.
  std::vector<std::string> longText(600, "人");
  longText[509] = "行";
  longText[510] = "行";
  longText[511] = "业";
  // With [CLS] at slot 0, character 509 sits at slot 510, the last one kept; character 510 falls
  // past it and gets no answer.
  EXPECT_EQ(model.disambiguate(longText, {509, 510}), (Picks{{509, "ㄒㄧㄥˊ"}}));
}

// Owns a temporary bundle folder and a scripted model with the real 1x512 inputs and one 1x8 float
// output under the given name; the scores callback is asked again on every call.
struct ScriptedG2pw {
  parlune::testing::TempDir dir;
  std::unique_ptr<parlune::testing::ScriptedModel> scripted;

  ScriptedG2pw(const char* output, std::function<std::vector<float>()> scores) {
    using platform::MultiArrayDataType;
    const parlune::testing::ScriptedModelSpec spec{
        .inputs = {{"input_ids", MultiArrayDataType::Int32, "1x512"},
                   {"attention_mask", MultiArrayDataType::Int32, "1x512"},
                   {"token_type_ids", MultiArrayDataType::Int32, "1x512"},
                   {"target_position", MultiArrayDataType::Int32, "1"}},
        .outputs = {{output, MultiArrayDataType::Float32, "1x8"}}};
    scripted = std::make_unique<parlune::testing::ScriptedModel>(
        dir / "g2pw.mlmodelc", spec, [output = std::string(output), scores](const platform::ScriptedCall&) {
          return parlune::testing::ScriptedModel::Outputs{{output, parlune::testing::arrayOf({1, 8}, scores())}};
        });
  }

  // Each call builds a fresh MandarinG2pwModel over the scripted bundle with the real vocab and
  // catalog.
  MandarinG2pwModel model() const {
    return MandarinG2pwModel(scripted->load(), MandarinBertTokenizer::load(g2pwFolder() / "vocab.txt"),
                             MandarinPolyphoneCatalog::load(g2pwFolder() / "POLYPHONIC_CHARS.txt"));
  }
};

TEST(MandarinG2pwModel, ScriptedOutputsAndFailures) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN never wins; the first candidate stays when no score is a number.
  ScriptedG2pw allNan("logits", [&] { return std::vector<float>(8, nan); });
  // With all eight scores NaN, 行 keeps its first candidate, ㄒㄧㄥˊ.
  EXPECT_EQ(allNan.model().disambiguate(characters("行业"), {0}).at(0), "ㄒㄧㄥˊ");
  // The output is named "scores" but the model reads "logits", so the first inference fails with
  // that message.
  ScriptedG2pw missing("scores", [] { return std::vector<float>(8, 0.f); });
  EXPECT_EQ(errorOf([&] { missing.model().disambiguate(characters("行业"), {0}); }),
            "g2pW model output 'logits' is missing");
  // No resolvable target: the model is not asked, so nothing fails.
  EXPECT_TRUE(missing.model().disambiguate(characters("人人"), {0, 1}).empty());
  ScriptedG2pw failing("logits", []() -> std::vector<float> { throw std::runtime_error("device lost"); });
  // An exception thrown inside the scripted prediction reaches the caller of disambiguate.
  EXPECT_THROW(failing.model().disambiguate(characters("行业"), {0}), std::exception);
}

}  // namespace
