// The byte-level BPE tokenizer and the prompt over small fixtures and the generated tokenizer.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "tests/Sonalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using nlohmann::json;
using Tokenizer = NeuTtsBpeTokenizer;
using NeuTtsPrompt::PromptError;
using NeuTtsPrompt::SpeakerReference;

// Returns the what() text of a thrown std::exception, or "no failure", so the exact refusal
// messages can be compared.
template <typename Fn>
std::string failureText(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Byte-level BPE spells the space byte as this two-byte UTF-8 character, so spaced vocabulary keys
// are written with it.
const std::string G = "\u0120";  // the byte 0x20

class NeuTtsTokenizerTest : public ::testing::Test {
 protected:
  // Each document goes to a new numbered file, so tokenizers built in one test never share or
  // overwrite a file.
  std::unique_ptr<Tokenizer> make(const json& doc) {
    const auto path = temp / ("t" + std::to_string(++files) + ".json");
    parlune::testing::writeFile(path, doc.dump());
    return std::make_unique<Tokenizer>(path);
  }
  // Builds the smallest document that passes the structure checks: model.vocab and model.merges.
  static json base(json vocab, json merges) {
    return {{"model", {{"vocab", std::move(vocab)}, {"merges", std::move(merges)}}}};
  }
  parlune::testing::TempDir temp{"neutts-tokenizer"};
  int files = 0;
};

TEST_F(NeuTtsTokenizerTest, StructureErrorsInOrderAndOtherFaultsSkipped) {
  struct Case {
    json doc;
    std::string message;
  };
  // The messages show the check order. The root must be an object and model.vocab must be present
  // before merges is looked at. For example, {"vocab": [], "merges": 3} reports vocab, and an
  // object in place of the merges array reports merges.
  const std::vector<Case> cases{
      {json::array(), "Malformed tokenizer.json: root is not an object"},
      {json{{"model", 1}}, "Malformed tokenizer.json: missing model.vocab"},
      {json{{"model", {{"merges", json::array()}}}}, "Malformed tokenizer.json: missing model.vocab"},
      {json{{"model", {{"vocab", json::object()}}}}, "Malformed tokenizer.json: missing model.merges"},
      {json{{"model", {{"vocab", json::array()}, {"merges", 3}}}}, "Malformed tokenizer.json: missing model.vocab"},
      {base(json::object(), json::object()), "Malformed tokenizer.json: missing model.merges"},
      // Downloaded patterns are bounded: one that does not compile, one too long, one that backtracks.
      {json{{"model", {{"vocab", json::object()}, {"merges", json::array()}}},
            {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}}}},
       "Malformed tokenizer.json: split pattern does not compile: U_REGEX_MISMATCHED_PAREN"},
      {json{{"model", {{"vocab", json::object()}, {"merges", json::array()}}},
            {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", std::string(5000, 'a')}}}}}},
       "Malformed tokenizer.json: split pattern longer than 4096"},
      {json{{"model", {{"vocab", json::object()}, {"merges", json::array()}}},
            {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}}}},
       "Malformed tokenizer.json: split pattern exceeds the matcher limits"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureText([&] { make(c.doc); }), c.message) << c.doc.dump();
  // Non-integer vocabulary values, odd merges and added tokens are skipped without error.
  auto t = make({{"model", {{"vocab", {{"a", 1}, {"b", "x"}, {"c", 2.5}}}, {"merges", {json(), 4, json::object()}}}},
                 {"added_tokens", {{{"content", "<x>"}}, {{"id", 3}}, {{"content", "<y>"}, {"id", 9}}}}});
  EXPECT_EQ(t->tokenId("a"), 1);
  EXPECT_FALSE(t->tokenId("b"));
  EXPECT_FALSE(t->tokenId("<x>"));
  EXPECT_EQ(t->tokenId("<y>"), 9);
  // A null root is refused as a TokenizerError.
  EXPECT_THROW(make(json()), Tokenizer::TokenizerError);  // null root
  // A pattern that passes the probe but backtracks without end on some text fails that encode.
  auto slow = make({{"model", {{"vocab", json::object()}, {"merges", json::array()}}},
                    {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(x+x+)+y|\\S"}}}}}});
  EXPECT_EQ(failureText([&] { slow->encode(std::string(40, 'x')); }),
            "Malformed tokenizer.json: split pattern failed on text: U_REGEX_TIME_OUT");
  // A missing file is a filesystem error, not a TokenizerError.
  EXPECT_THROW(Tokenizer(temp / "missing.json"), fs::filesystem_error);
}

TEST_F(NeuTtsTokenizerTest, MergeFormsRanksAndOrder) {
  // Both forms give one key, the later index wins; a malformed element still uses its index.
  auto t = make(base({{"a", 1}, {"b", 2}, {"ab", 3}, {"aa", 4}, {"aaa", 5}},
                     {"a b", {"a", "a"}, {"x"}, "aa a", {"a", "b"}}));
  EXPECT_EQ(t->bpe({"a", "a", "b"}), (std::vector<std::string>{"aa", "b"}));  // a a (rank 1) before a b (rank 4)
  // With only "a b" ranked, "a a b" merges just the last pair, giving a and ab.
  auto single = make(base({{"a", 1}, {"b", 2}, {"ab", 3}}, {"a b"}));
  EXPECT_EQ(single->bpe({"a", "a", "b"}), (std::vector<std::string>{"a", "ab"}));
  // Three a's merge as "a a" at rank 0 to aa a, then "aa a" at rank 1 to aaa. A single symbol
  // comes back unchanged.
  auto chain = make(base({{"a", 1}, {"aa", 2}, {"aaa", 3}}, {"a a", "aa a"}));
  EXPECT_EQ(chain->bpe({"a", "a", "a"}), (std::vector<std::string>{"aaa"}));
  EXPECT_EQ(chain->bpe({"a"}), (std::vector<std::string>{"a"}));
  // The generated variant with a malformed third element: the fourth keeps rank 3.
  const auto doc = *readJsonFile(sonalith::testing::neuTtsRoot() / "variants" / "malformed-merge.json");
  const auto fourth = doc["model"]["merges"][3].get<std::string>();
  const Tokenizer variant(sonalith::testing::neuTtsRoot() / "variants" / "malformed-merge.json");
  // A merge's rank is its position in the array, not its count among valid entries.
  EXPECT_EQ(variant.mergeRank(fourth), 3);
  EXPECT_EQ(t->mergeRank("a b"), 4);
  EXPECT_EQ(t->mergeRank("a a"), 1);
  EXPECT_EQ(t->mergeRank("aa a"), 3);
}

TEST_F(NeuTtsTokenizerTest, EncodingBytesPiecesAndUnmappedSymbols) {
  json vocab{{"h", 1}, {"i", 2}, {"hi", 3}, {G + "hi", 4}, {G, 5}, {"!", 6}};
  auto t = make(base(vocab, {"h i", G + " hi"}));
  EXPECT_TRUE(t->encode("").empty());
  // "hi hi!" splits into "hi", " hi" and "!". h i merges first (rank 0), then G with hi (rank 1),
  // which gives ids 3, 4 and 6.
  EXPECT_EQ(t->encode("hi hi!"), (std::vector<int64_t>{3, 4, 6}));
  // "é" has no byte symbols in the vocabulary: only its leading space encodes.
  EXPECT_EQ(t->encode("hi \u00e9 hi"), (std::vector<int64_t>{3, 5, 4}));
  // A lone "é" yields no ids at all rather than an error.
  EXPECT_EQ(t->encode("\u00e9"), (std::vector<int64_t>{}));
  // Non-printable bytes map upward from U+0100 in byte order: 0 to U+0100, 32 to U+0120, 173 to
  // U+0143. Printable bytes such as 65, 'A', keep their own character.
  EXPECT_EQ(Tokenizer::byteChars()[0], "\u0100");
  EXPECT_EQ(Tokenizer::byteChars()[32], G);
  EXPECT_EQ(Tokenizer::byteChars()[173], "\u0143");
  EXPECT_EQ(Tokenizer::byteChars()[65], "A");
}

TEST_F(NeuTtsTokenizerTest, SplitPatternSources) {
  const auto hub = sonalith::testing::neuTtsRoot();
  struct Case {
    fs::path file;
    bool defaultPattern;
  };
  // The generated file carries its own split pattern. A pattern given as a plain string, or no
  // pre_tokenizer at all, falls back to defaultPattern.
  const std::vector<Case> cases{{hub / "hub" / "tokenizer.json", false},
                                {hub / "variants" / "plain-string-pattern.json", true},
                                {hub / "variants" / "no-pre-tokenizer.json", true}};
  for (const auto& c : cases) {
    const Tokenizer t(c.file);
    EXPECT_EQ(t.splitPattern() == Tokenizer::defaultPattern, c.defaultPattern) << c.file;
    // The file's pattern takes up to three digits at once, the default one.
    EXPECT_EQ(t.encode("12").size(), c.defaultPattern ? 2u : 1u) << c.file;
  }
  // The Sequence's Split is found even when it is not the first member; a Split at the top wins.
  auto nested = make({{"model", {{"vocab", json::object()}, {"merges", json::array()}}},
                      {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers",
                                         {{{"type", "ByteLevel"}}, {{"type", "Split"}, {"pattern", {{"Regex", "\\S+"}}}}}}}}});
  EXPECT_EQ(nested->splitPattern(), "\\S+");
  // A pattern that leaves characters uncovered drops them.
  auto words = make({{"model", {{"vocab", {{"a", 1}, {"b", 2}}}, {"merges", json::array()}}},
                     {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "\\S+"}}}}}});
  // \S+ skips the spaces entirely, so " a  b " yields just a and b.
  EXPECT_EQ(words->encode(" a  b "), (std::vector<int64_t>{1, 2}));
}

TEST(NeuTtsGeneratedTokenizer, SpecialTokensAreNotReadFromTextAndWordsLeadWithU0120) {
  const Tokenizer t(sonalith::testing::neuTtsHub() / "tokenizer.json");
  // The speech tokens are 512 to 512 + 65535 in the generated tokenizer.
  EXPECT_EQ(t.tokenId("<|speech_0|>"), 512);
  EXPECT_EQ(t.tokenId("<|speech_65535|>"), 512 + 65535);
  // Typed as text, "<|speech_0|>" encodes as ordinary pieces, all below 400, never as id 512;
  // special tokens are reachable only by id.
  const auto ids = t.encode("<|speech_0|>");
  EXPECT_FALSE(ids.empty());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 512), 0);
  for (auto id : ids) EXPECT_LT(id, 400);
  // Every learned word with a leading space is spelled with U+0120.
  const auto doc = *readJsonFile(sonalith::testing::neuTtsHub() / "tokenizer.json");
  int spaced = 0;
  for (const auto& [key, value] : doc["model"]["vocab"].items()) {
    // No vocabulary key holds a raw space, and at least one longer key begins with G.
    EXPECT_EQ(key.find(' '), std::string::npos);
    if (key.rfind(G, 0) == 0 && key.size() > G.size()) ++spaced;
  }
  EXPECT_GT(spaced, 0);
  // " the" must come out as the single learned token G + "the".
  EXPECT_EQ(t.encode(" the"), std::vector<int64_t>{*t.tokenId(G + "the")});
}

// ---- prompt ----

class NeuTtsPromptTest : public ::testing::Test {
 protected:
  const Tokenizer tokenizer{sonalith::testing::neuTtsHub() / "tokenizer.json"};
  // Dereferences the optional id, so every token a test asks for must exist in the generated
  // tokenizer.
  int64_t id(const std::string& token) const { return *tokenizer.tokenId(token); }
  std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) const {
    std::vector<int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST_F(NeuTtsPromptTest, LayoutForNeutralAndOtherEmotions) {
  const SpeakerReference ref{{0, 7, 65535}, "Hello there."};
  const auto neutral = NeuTtsPrompt::buildIds(tokenizer, "the sun", ref, "neutral");
  // For neutral, the reference text and the target text are encoded together with one space
  // between. The codes follow the generation start as 512 + code: 0 becomes 512, 7 becomes 519,
  // 65535 becomes 512 + 65535.
  EXPECT_EQ(neutral, concat({{id("<|TEXT_PROMPT_START|>")}, tokenizer.encode("Hello there. the sun"),
                             {id("<|TEXT_PROMPT_END|>"), id("<|SPEECH_GENERATION_START|>"), 512, 519, 512 + 65535}}));
  const auto happy = NeuTtsPrompt::buildIds(tokenizer, "the sun", ref, "happy");
  // For any other emotion, the two texts are encoded apart with the emotion token between them.
  EXPECT_EQ(happy, concat({{id("<|TEXT_PROMPT_START|>")}, tokenizer.encode("Hello there."), {id("<|HAPPY|>")},
                           tokenizer.encode("the sun"),
                           {id("<|TEXT_PROMPT_END|>"), id("<|SPEECH_GENERATION_START|>"), 512, 519, 512 + 65535}}));
  // No codes: the prompt ends with the speech-generation start.
  EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "a", {{}, "b"}, "sad").back(), id("<|SPEECH_GENERATION_START|>"));
}

TEST_F(NeuTtsPromptTest, EmotionsLengthAndNormalization) {
  const std::string list = "angry, disgusted, fearful, happy, neutral, sad, surprised";
  // Emotion names are matched exactly, so "Happy" is refused like "calm". The message lists the
  // seven names alphabetically.
  for (const std::string emotion : {"Happy", "calm"}) {
    try {
      NeuTtsPrompt::buildIds(tokenizer, "x", {{}, "y"}, emotion);
      ADD_FAILURE() << emotion;
    } catch (const PromptError& e) {
      EXPECT_EQ(e.kind(), PromptError::Kind::unknownEmotion);
      EXPECT_EQ(std::string(e.what()), "Unknown emotion '" + emotion + "'. Available: " + list);
    }
  }
  // 768 accepted, 769 refused.
  const auto bare = NeuTtsPrompt::buildIds(tokenizer, "hi", {{}, "yo"}, "neutral").size();
  const SpeakerReference fits{std::vector<int64_t>(768 - bare, 5), "yo"};
  EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "hi", fits, "neutral").size(), 768u);
  SpeakerReference over = fits;
  over.codes.push_back(5);
  EXPECT_EQ(failureText([&] { NeuTtsPrompt::buildIds(tokenizer, "hi", over, "neutral"); }),
            "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
  // Curly quotes become straight, full-width letters ASCII, in both texts.
  EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\u2018it\u2019s\u201D \uFF21", {{}, "\u201Cso"}, "neutral"),
            NeuTtsPrompt::buildIds(tokenizer, "'it's\" A", {{}, "\"so"}, "neutral"));
  // Normalizing keeps the leading and trailing spaces and only swaps the quote.
  EXPECT_EQ(NeuTtsPrompt::normalizeText("  a\u2018  "), "  a'  ");
}

TEST_F(NeuTtsPromptTest, ExtractCodesAndMissingSpecialTokens) {
  // Only ids from 512 up to but excluding 512 + 65536 are codes, given as id − 512. Here 511, 512
  // + 65536 and 403 are dropped.
  EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {511, 512, 512 + 65535, 512 + 65536, 403}),
            (std::vector<int64_t>{0, 65535}));
  // A tokenizer without "<|speech_0|>".
  parlune::testing::TempDir temp("neutts-prompt");
  auto doc = *readJsonFile(sonalith::testing::neuTtsHub() / "tokenizer.json");
  json added = json::array();
  // The copy of the generated tokenizer lacks only "<|speech_0|>" and "<|SAD|>" among its added
  // tokens.
  for (const auto& entry : doc["added_tokens"]) {
    const auto content = entry["content"].get<std::string>();
    if (content != "<|speech_0|>" && content != "<|SAD|>") added.push_back(entry);
  }
  doc["added_tokens"] = added;
  parlune::testing::writeFile(temp / "t.json", doc.dump());
  const Tokenizer lacking(temp / "t.json");
  const auto missing = [&](const std::string& emotion) {
    return failureText([&] { NeuTtsPrompt::buildIds(lacking, "x", {{1}, "y"}, emotion); });
  };
  // For sad the emotion token is missing as well, and its message wins over speech_0; happy still
  // has its token, so it reports speech_0.
  EXPECT_EQ(missing("neutral"), "Special token <|speech_0|> missing from tokenizer vocabulary");
  EXPECT_EQ(missing("happy"), "Special token <|speech_0|> missing from tokenizer vocabulary");
  EXPECT_EQ(missing("sad"), "Special token <|SAD|> missing from tokenizer vocabulary");
  // extractCodes needs speech_0 too, even for an id list with no speech ids.
  EXPECT_EQ(failureText([&] { NeuTtsPrompt::extractCodes(lacking, {1}); }),
            "Special token <|speech_0|> missing from tokenizer vocabulary");
}

TEST(NeuTtsSpeakerReference, ReadsRecordsAndRefusesCodesOutsideTheCodebook) {
  parlune::testing::TempDir temp("neutts-reference");
  struct Case {
    std::string body;
    bool ok;
  };
  // Codes must be integers from 0 to 65535 and text must be a string. Extra keys are ignored, and
  // each refusal names the file's path.
  const std::vector<Case> cases{
      {R"({"codes": [0, 65535], "text": "hi", "extra": 1})", true},
      {R"({"codes": [0, 65536], "text": "hi"})", false},
      {R"({"codes": [-1], "text": "hi"})", false},
      {R"({"codes": [1.5], "text": "hi"})", false},
      {R"({"text": "hi"})", false},
      {R"({"codes": [1], "text": 3})", false},
  };
  for (const auto& c : cases) {
    parlune::testing::writeFile(temp / "r.json", c.body);
    if (c.ok) {
      const auto r = NeuTtsPrompt::readSpeakerReference(temp / "r.json");
      EXPECT_EQ(r.codes, (std::vector<int64_t>{0, 65535}));
      EXPECT_EQ(r.text, "hi");
    } else {
      const auto text = failureText([&] { NeuTtsPrompt::readSpeakerReference(temp / "r.json"); });
      EXPECT_NE(text.find((temp / "r.json").string()), std::string::npos) << c.body << ": " << text;
    }
  }
  // A missing reference file throws a filesystem error rather than a read failure naming the path.
  EXPECT_THROW(NeuTtsPrompt::readSpeakerReference(temp / "none.json"), fs::filesystem_error);
}

}  // namespace
