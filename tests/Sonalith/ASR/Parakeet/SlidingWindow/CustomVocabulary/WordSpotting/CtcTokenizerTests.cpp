// The BPE tokenizer of the CTC model: loading errors and the encoding rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using parlune::testing::TempDir;
using parlune::testing::writeFile;
using Ids = std::vector<int64_t>;

// Both the vocabulary keys and the merge entries below are built on this mark; encode() puts it
// before the text and in place of each space.
const std::string B = "\xE2\x96\x81";  // the word-boundary mark

// Each test writes its own tokenizer.json into a temporary folder and loads the tokenizer from
// that folder.
class Tokenizer : public ::testing::Test {
 protected:
  // Writes a BPE tokenizer.json from the fixed vocabulary, the given merges and the added_tokens
  // list, then loads it; keys in extraVocab overwrite fixed keys of the same name, as update()
  // does on a JSON object.
  CtcTokenizer make(nlohmann::json merges, nlohmann::json extraVocab = nlohmann::json::object(),
                    nlohmann::json added = nlohmann::json::array()) {
    // Id 3 is the vocabulary's <unk>. The single letters take ids 10 to 18 and the merged pieces
    // take 20 to 25, so each expected id shows which merge produced it.
    nlohmann::json vocab = {{"<unk>", 3}, {B, 1}, {"p", 10}, {"a", 11}, {"r", 12}, {"l", 13}, {"u", 14},
                            {"n", 15}, {"e", 16}, {"b", 17}, {"c", 18}, {B + "p", 20}, {"ar", 21},
                            {B + "par", 22}, {"aa", 23}, {"ab", 24}, {"bc", 25}};
    vocab.update(extraVocab);
    writeFile(dir / "tokenizer.json",
              nlohmann::json{{"added_tokens", added},
                             {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
                  .dump());
    // load() takes the folder, not the file, and looks for tokenizer.json inside it.
    return CtcTokenizer::load(dir.path());
  }
  // The fixture owns the folder, so the written file stays on disk while load() reads it.
  TempDir dir{"ctc-tokenizer"};
};

TEST_F(Tokenizer, EncodesByRankAcrossWordBoundaries) {
  // The added list holds three entries: one with content and id, one with only an id, and a bare
  // number; the cases below show unknown characters mapping to the first entry's id 900.
  const auto t = make({B + " p", "a r", B + "p ar", "a a", "nomerge", "", "   ", "b c", "a b", "b c"},
                      nlohmann::json::object(), {{{"content", "<unk>"}, {"id", 900}}, {{"id", 5}}, 7});
  // Skipped entries use up no rank; the repeated "b c" keeps its first one.
  EXPECT_EQ(t.bpeTokenizer().merges().size(), 7u);
  struct Case {
    const char* text;
    Ids marked, plain;
  };
  // The marked run of "par" merges B+p (rank 0), then a+r (rank 1), then B+p with ar (rank 2) into
  // 22. The plain run has no mark, so it stops at p and ar, giving {10, 21}. "PAR" and the
  // full-width letters give the same ids, so the text is folded before merging.
  const Case cases[] = {
      {"", {1}, {}},
      {"par", {22}, {10, 21}},
      {"PAR", {22}, {10, 21}},
      {"\uFF30\uFF41\uFF52", {22}, {10, 21}},  // full-width letters
      {"par lune", {22, 1, 13, 14, 15, 16}, {10, 21, 1, 13, 14, 15, 16}},
      {"aaa", {1, 23, 11}, {23, 11}},  // the leftmost occurrence merges first
      {"abc", {1, 11, 25}, {11, 25}},  // (b, c) outranks (a, b)
      {"z", {1, 900}, {900}},          // added "<unk>" before the vocabulary's
      {"par\tx", {22, 900, 900}, {10, 21, 900, 900}},  // only spaces become marks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.encode(c.text), c.marked) << c.text;
    EXPECT_EQ(t.encodeWithoutBoundary(c.text), c.plain) << c.text;
    // encodeVariants gives the marked encoding first and the plain one second.
    EXPECT_EQ(t.encodeVariants(c.text), (std::vector<Ids>{c.marked, c.plain})) << c.text;
  }
}

// With no added <unk>, the vocabulary's <unk> (3) is used. If the vocabulary has no <unk> either,
// an unknown character maps to id 0, as the "z" in "az" shows.
TEST_F(Tokenizer, UnknownFallsBackToTheVocabularyThenZero) {
  EXPECT_EQ(make(nlohmann::json::array()).encodeWithoutBoundary("z"), Ids{3});
  writeFile(dir / "tokenizer.json",
            R"({"model": {"type": "BPE", "vocab": {"a": 4}, "merges": []}})");
  EXPECT_EQ(CtcTokenizer::load(dir.path()).encodeWithoutBoundary("az"), (Ids{4, 0}));
}

TEST_F(Tokenizer, VariantsCollapseWhenBothEncodingsAgree) {
  // q and B+q share id 30, so the marked run (B and q merged) and the plain run (q alone) both
  // give {30}. The variants then hold that encoding only once.
  const auto t = make({B + " q"}, {{"q", 30}, {B + "q", 30}});
  EXPECT_EQ(t.encodeVariants("q"), std::vector<Ids>{Ids{30}});
}

// Each malformed file becomes a CtcTokenizer::Error of kind initializationFailed. Its message is
// the prefix followed by the inner error's text, and underlying() keeps the inner exception.
TEST_F(Tokenizer, LoadingFailuresAreTyped) {
  using Kind = CtcTokenizer::Error::Kind;
  const std::string prefix = "Failed to initialize HuggingFace tokenizer: ";
  struct Case {
    std::string file;
    std::string message;
  };
  // The type check is case-sensitive. A vocabulary value given as a string is reported as a
  // missing model.vocab, and merges given as pairs are reported as a missing model.merges.
  const std::vector<Case> cases = {
      {"[]", prefix + "Invalid JSON: Root is not a dictionary"},
      {"{}", prefix + "Missing required field: model"},
      {R"({"model": {"vocab": {}}})", prefix + "Missing required field: model.type"},
      {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
       prefix + "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
      {R"({"model": {"type": "WordPiece"}})", prefix + "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", prefix + "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
       prefix + "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", prefix + "Missing required field: model.merges"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "tokenizer.json", c.file);
    try {
      (void)CtcTokenizer::load(dir.path());
      ADD_FAILURE() << c.file;
    } catch (const CtcTokenizer::Error& e) {
      EXPECT_EQ(e.kind(), Kind::initializationFailed);
      EXPECT_EQ(std::string(e.what()), c.message);
      // This passes only when the rethrown exception is a BpeTokenizer::Error, because the inner
      // catch handles nothing else.
      EXPECT_NO_THROW(try { std::rethrow_exception(e.underlying()); } catch (const BpeTokenizer::Error&) {});
    }
  }
  // A file that is not JSON still carries the prefix, but its underlying error comes from the JSON
  // reader and not from the BPE parser.
  writeFile(dir / "tokenizer.json", "{not json");
  try {
    (void)CtcTokenizer::load(dir.path());
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u);
    EXPECT_THROW(std::rethrow_exception(e.underlying()), JsonFileError);
  }
  // Once the file is gone, the error has its own kind, and its message names the folder that was
  // searched.
  fs::remove(dir / "tokenizer.json");
  try {
    (void)CtcTokenizer::load(dir.path());
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(e.kind(), Kind::tokenizerNotFound);
    EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + dir.path().string());
  }
}

// load() with no folder looks under XDG_DATA_HOME in Sonalith/Models/parakeet-ctc-110m-coreml, and
// the generated CTC set is copied there first.
TEST(CtcTokenizerDefaultFolder, IsThe110MFolderUnderTheModelsRoot) {
  TempDir home("ctc-home");
  testing::copyCtcSet(home / "Sonalith" / "Models" / "parakeet-ctc-110m-coreml");
  {
    Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"XDG_DATA_HOME", home.path().string()}});
    EXPECT_FALSE(CtcTokenizer::load().encode("parlune").empty());
  }
  // With this empty override in place, load() finds no data folder and fails before it looks for
  // any model.
  Environment::ScopedOverride none(std::map<std::string, std::string, std::less<>>{});
  try {
    (void)CtcTokenizer::load();
    ADD_FAILURE();
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::applicationSupportNotFound);
    EXPECT_STREQ(e.what(), "Application Support directory not found");
  }
}

// Joining the pieces of each encoding must give back the mark, then the text lowercased, with each
// space turned into a mark. So no character is dropped, added or reordered.
TEST(CtcTokenizerGenerated, PiecesOfEveryEncodingSpellTheMarkedText) {
  const auto tokenizer = CtcTokenizer::load(testing::ctcSet());
  const auto vocabulary = readTokenPieceFile(testing::ctcSet() / "vocab.json");
  ASSERT_TRUE(vocabulary);
  for (const char* text : {"parlune", "Sonalith", "marigold harbour", "o'neil", "quartz-lattice"}) {
    std::string joined;
    // at() throws on an id that vocab.json lacks, which fails the test.
    for (int64_t id : tokenizer.encode(text)) joined += vocabulary->pieces.at(id);
    std::string expected = B;
    for (char c : std::string(text)) expected += c == ' ' ? B : std::string(1, static_cast<char>(std::tolower(c)));
    EXPECT_EQ(joined, expected) << text;
  }
  // Without any merge, "parlune" would be the mark plus 7 letters, which is 8 ids. Fewer than 7
  // means at least two merges applied.
  EXPECT_LT(tokenizer.encode("parlune").size(), 7u);  // the merges learnt from the corpus apply
}

}  // namespace
}  // namespace sonalith
