/*
 * Builds tokenizer folders in temporary directories, each from the regex-split fixture with one
 * change. For each folder it checks whether loading succeeds, which TokenizerError code comes back
 * in strict and in lenient mode, and the detail text. Cases cover unsupported parts, broken,
 * special or oversized files, caps on counts of list entries and keys, a long added-token list,
 * chat template faults that surface only when rendering, patterns the engine gives up on, and
 * byte-order marks. loadFailure reduces a load to its code, or nothing, so the tables can compare
 * both modes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Platform/Tokenizers/TokenizerFile.hpp"
#include "tests/Platform/Tokenizers/TokenizerFixtures.hpp"

using namespace platform;
using parlune::testing::readText;
using parlune::testing::TempDir;
using parlune::testing::tokenizerFixture;
using parlune::testing::writeText;
using Json = nlohmann::ordered_json;
using Code = TokenizerError::Code;

namespace {

// The fixture is parsed anew on every call, so one case's change never leaks into the next.
Json baseTokenizer() { return Json::parse(readText(tokenizerFixture("regex-split") / "tokenizer.json")); }

// Returns nothing when the folder loads and the error's code when loading throws a TokenizerError.
// Any other exception leaves the test.
std::optional<Code> loadFailure(const std::filesystem::path& folder, bool strict) {
  try {
    loadTokenizer(folder, HubConfiguration::shared(), strict);
  } catch (const TokenizerError& e) {
    return e.code();
  }
  return std::nullopt;
}

// One table for the parts this library leaves out and for strict against lenient loading:
// encoding-changing parts fail either way, naming what is unsupported; settings left aside fail
// only when strict.
TEST(TokenizerLoading, UnsupportedPartsAndStrictness) {
  // An empty optional stands for "loads".
  const std::optional<Code> loads;
  const std::optional<Code> unsupported = Code::unsupported;
  // Each row is a label, an edit to a fresh copy of the fixture, and the outcome expected in
  // strict and in lenient mode.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    std::optional<Code> strict;
    std::optional<Code> lenient;
  } cases[] = {
      {"as generated", [](Json&) {}, loads, loads},
      {"truncation set", [](Json& j) { j["truncation"] = {{"max_length", 8}}; }, unsupported, loads},
      {"padding set", [](Json& j) { j["padding"] = {{"length", 8}}; }, unsupported, loads},
      {"unknown top-level key", [](Json& j) { j["extra"] = 1; }, unsupported, loads},
      {"unknown model key", [](Json& j) { j["model"]["extra"] = true; }, unsupported, loads},
      {"unknown added-token key", [](Json& j) { j["added_tokens"][0]["extra"] = 1; }, unsupported, loads},
      {"normalizer Lowercase", [](Json& j) { j["normalizer"] = {{"type", "Lowercase"}}; }, unsupported, unsupported},
      {"normalizer in a sequence",
       [](Json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "NFD"}}}}}; },
       unsupported, unsupported},
      {"pre-tokenizer Metaspace", [](Json& j) { j["pre_tokenizer"] = {{"type", "Metaspace"}}; }, unsupported, unsupported},
      {"Split behavior Removed", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; }, unsupported, unsupported},
      {"Split inverted", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["invert"] = true; }, unsupported, unsupported},
      {"word class in a pattern", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "\\w+|\\s+"; }, unsupported, unsupported},
      {"ByteLevel before Split",
       [](Json& j) {
         // Swapping the first two pre-tokenizer steps puts ByteLevel ahead of Split, as the row's
         // label says.
         auto& steps = j["pre_tokenizer"]["pretokenizers"];
         std::swap(steps[0], steps[1]);
       },
       unsupported, unsupported},
      {"model Unigram", [](Json& j) { j["model"]["type"] = "Unigram"; }, unsupported, unsupported},
      {"byte fallback", [](Json& j) { j["model"]["byte_fallback"] = true; }, unsupported, unsupported},
      {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, unsupported, unsupported},
      {"subword prefix", [](Json& j) { j["model"]["continuing_subword_prefix"] = "##"; }, unsupported, unsupported},
      {"decoder WordPiece", [](Json& j) { j["decoder"] = {{"type", "WordPiece"}}; }, unsupported, unsupported},
      {"no decoder", [](Json& j) { j["decoder"] = nullptr; }, unsupported, unsupported},
      {"post-processor BertProcessing", [](Json& j) { j["post_processor"] = {{"type", "BertProcessing"}}; }, unsupported, unsupported},
      {"merges before the vocabulary",
       [](Json& j) {
         // ordered_json keeps insertion order, so putting merges in first makes them come before
         // vocab in the dumped file.
         Json model = Json::object();
         model["merges"] = j["model"]["merges"];
         for (auto it = j["model"].begin(); it != j["model"].end(); ++it)
           if (it.key() != "merges") model[it.key()] = it.value();
         j["model"] = model;
       },
       loads, loads},
  };
  // Each row gets its own directory, and both modes load the same file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tokenizer-table");
    Json j = baseTokenizer();
    c.change(j);
    writeText(dir / "tokenizer.json", j.dump());
    EXPECT_EQ(loadFailure(dir.path(), true), c.strict);
    EXPECT_EQ(loadFailure(dir.path(), false), c.lenient);
  }
}

// Even a lenient load fails here, and the message must name the unsupported type.
TEST(TokenizerLoading, AFailureNamesWhatIsUnsupported) {
  TempDir dir("tokenizer-named");
  Json j = baseTokenizer();
  j["pre_tokenizer"] = {{"type", "Metaspace"}};
  writeText(dir / "tokenizer.json", j.dump());
  try {
    loadTokenizer(dir.path(), HubConfiguration::shared(), false);
    FAIL();
  } catch (const TokenizerError& e) {
    EXPECT_NE(std::string(e.what()).find("Metaspace"), std::string::npos) << e.what();
  }
}

// Key order inside the model must not change the encoding.
TEST(TokenizerLoading, MergesBeforeTheVocabularyEncodeTheSame) {
  TempDir dir("tokenizer-order");
  Json j = baseTokenizer();
  Json model = Json::object();
  model["merges"] = j["model"]["merges"];
  for (auto it = j["model"].begin(); it != j["model"].end(); ++it)
    if (it.key() != "merges") model[it.key()] = it.value();
  j["model"] = model;
  writeText(dir / "tokenizer.json", j.dump());
  const auto reordered = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
  const auto original = loadTokenizer(tokenizerFixture("regex-split"), HubConfiguration::shared(), true);
  // Mixed case, punctuation, accented letters and digits run through several branches of the split
  // pattern.
  const std::string text = "The quick brown fox jumps over the lazy dog; déjà vu 2024.";
  EXPECT_EQ(reordered->encode(text, false), original->encode(text, false));
}

// Broken or oversized files fail with invalidFile (or missingFile), and the message quotes
// nothing of the file.
TEST(TokenizerLoading, BrokenFilesFailCleanly) {
  // The unchanged fixture as text, written beside a broken companion file in the rows that need a
  // valid tokenizer.json.
  const std::string tokenizer = baseTokenizer().dump();
  // Wherever a row can plant text in a file it plants SECRET-TEXT. The loop then checks that no
  // message repeats it.
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    Code code;
  } cases[] = {
      {"no folder", [](const std::filesystem::path& d) { std::filesystem::remove_all(d); }, Code::missingFile},
      {"no tokenizer.json", [](const std::filesystem::path&) {}, Code::missingFile},
      {"not JSON", [](const std::filesystem::path& d) { writeText(d / "tokenizer.json", "{\"model\": SECRET-TEXT"); }, Code::invalidFile},
      {"cut short", [&](const std::filesystem::path& d) { writeText(d / "tokenizer.json", tokenizer.substr(0, tokenizer.size() / 2)); }, Code::invalidFile},
      {"top level a list", [](const std::filesystem::path& d) { writeText(d / "tokenizer.json", "[1, 2]"); }, Code::invalidFile},
      {"a merge of a missing token",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         j["model"]["merges"].push_back("SECRET-TEXT x");
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"a merge without a space",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         j["model"]["merges"].push_back("ab");
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"a vocabulary id out of range",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // 1 << 30 is 1,073,741,824, far beyond the fixture's ids.
         j["model"]["vocab"]["SECRET-TEXT"] = 1 << 30;
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"two tokens with one id",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // The row expects id 5 to be held already by a fixture token, so two entries now share
         // it.
         j["model"]["vocab"]["SECRET-TEXT"] = 5;
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"an added token with another token's id",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // Likewise, the row expects id 65 to belong to a vocabulary token.
         j["added_tokens"][0]["id"] = 65;
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"a template id outside the vocabulary",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // The special token's only id, 999999, is outside the vocabulary.
         j["post_processor"] = Json::parse(R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "X", "type_id": 0}},
           {"Sequence": {"id": "A", "type_id": 0}}], "special_tokens": {"X": {"id": "X", "ids": [999999], "tokens": ["X"]}}})");
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"a pattern PCRE2 rejects",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // An unbalanced parenthesis, so compiling the pattern fails.
         j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed";
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"a wrong type",
       [](const std::filesystem::path& d) {
         Json j = baseTokenizer();
         // ignore_merges is given as text, a type the row expects to be refused.
         j["model"]["ignore_merges"] = "yes";
         writeText(d / "tokenizer.json", j.dump());
       },
       Code::invalidFile},
      {"tokenizer.json over 64 MiB",
       [](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", "{}");
         // 64 << 20 plus 1 is 67,108,865 bytes, one over 64 MiB. The size alone must trigger the
         // failure.
         std::filesystem::resize_file(d / "tokenizer.json", (64u << 20) + 1);  // sparse: nothing is written
       },
       Code::invalidFile},
      {"tokenizer_config.json broken",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         writeText(d / "tokenizer_config.json", "{\"bos_token\": SECRET-TEXT");
       },
       Code::invalidFile},
      {"a special token of the wrong type",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         writeText(d / "tokenizer_config.json", "{\"bos_token\": 5}");
       },
       Code::invalidFile},
      {"tokenizer_config.json nested 4 million deep",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         // Over four million brackets on each side. Parsing must end in invalidFile rather than
         // descend that deep.
         writeText(d / "tokenizer_config.json",
                   "{\"x\": " + std::string(4u << 20, '[') + std::string(4u << 20, ']') + "}");
       },
       Code::invalidFile},
      {"tokenizer_config.json nested 65 deep",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         // Sixty-five nested arrays inside the object are already too deep.
         writeText(d / "tokenizer_config.json", "{\"x\": " + std::string(65, '[') + std::string(65, ']') + "}");
       },
       Code::invalidFile},
      {"tokenizer.json a FIFO",
       [](const std::filesystem::path& d) { ASSERT_EQ(::mkfifo((d / "tokenizer.json").c_str(), 0600), 0); },
       Code::invalidFile},
      {"tokenizer.json a folder",
       [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "tokenizer.json"); }, Code::invalidFile},
      {"tokenizer_config.json a FIFO",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         // Opening a FIFO for reading waits for a writer that never comes, so the row expects an
         // error instead of a wait. A failing ASSERT leaves only this lambda.
         ASSERT_EQ(::mkfifo((d / "tokenizer_config.json").c_str(), 0600), 0);
       },
       Code::invalidFile},
      {"chat_template.jinja a FIFO",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         ASSERT_EQ(::mkfifo((d / "chat_template.jinja").c_str(), 0600), 0);
       },
       Code::invalidFile},
      {"chat_template.jinja over 1 MiB",
       [&](const std::filesystem::path& d) {
         writeText(d / "tokenizer.json", tokenizer);
         writeText(d / "chat_template.jinja", "x");
         // One byte over 1 MiB, 1,048,577 bytes.
         std::filesystem::resize_file(d / "chat_template.jinja", (1u << 20) + 1);
       },
       Code::invalidFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tokenizer-broken");
    c.make(dir.path());
    try {
      // Lenient, so each of these failures comes from the file itself and not from strictness.
      loadTokenizer(dir.path(), HubConfiguration::shared(), false);
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      // The message may describe the fault but never quote the file's contents.
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

// The lists of the parts that are read are capped, counted through nested Sequences and over
// all special tokens, and so are the keys of one object: real files hold a handful of each.
TEST(TokenizerLoading, ListsAndObjectsOfThePartsReadAreCapped) {
  // An array of n copies of item.
  const auto repeated = [](std::size_t n, const Json& item) { return Json(std::vector<Json>(n, item)); };
  const Json nfc = {{"type", "NFC"}};
  // Wraps a list in a Sequence normalizer, and can wrap Sequences in Sequences.
  const auto normalizers = [&](Json list) { return Json{{"type", "Sequence"}, {"normalizers", std::move(list)}}; };
  const Json split = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Isolated"}};
  // n Split steps followed by the fixture's last step, so n = 1023 gives exactly 1,024
  // pre-tokenizers.
  const auto splits = [&](Json& j, std::size_t n) {
    Json steps = repeated(n, split);
    steps.push_back(j["pre_tokenizer"]["pretokenizers"].back());  // the ByteLevel step
    j["pre_tokenizer"]["pretokenizers"] = std::move(steps);
  };
  // A template of `pieces` sequences whose special tokens hold these counts of ids.
  const auto templated = [&](Json& j, std::size_t pieces, std::vector<std::size_t> idCounts) {
    // pieces Sequence entries, then one SpecialToken per idCounts entry. So 1024 pieces and {1}
    // make 1,025 pieces.
    Json single = repeated(pieces, Json{{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
    Json specials = Json::object();
    for (std::size_t i = 0; i < idCounts.size(); ++i) {
      const std::string name = "T" + std::to_string(i);
      single.push_back({{"SpecialToken", {{"id", name}, {"type_id", 0}}}});
      // 676 is the fixture's <|end_of_text|>, as the long-list test below checks.
      specials[name] = {{"id", name}, {"ids", repeated(idCounts[i], 676)}, {"tokens", {name}}};  // an added token
    }
    j["post_processor"] = {{"type", "TemplateProcessing"}, {"single", single}, {"special_tokens", specials}};
  };
  // Adds n keys, extra0 to extra(n-1), each set to 0.
  const auto extraKeys = [](Json& object, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) object["extra" + std::to_string(i)] = 0;
  };
  const std::optional<Code> loads;
  const std::optional<Code> invalid = Code::invalidFile, unsupported = Code::unsupported;
  // The nested row has 33 × 31 = 1,023 NFC leaves, under the cap, yet fails: the Sequences
  // themselves count too. The two-token row's 40,000 + 25,537 = 65,537 shows ids are summed across
  // special tokens. Subtracting 4 and 7 leaves the fixture's own keys in the decoder and in the
  // third added token. At 256 decoder keys, strict mode refuses the unknown keys, and only 257
  // fails in both modes.
  const struct {
    const char* what;
    std::function<void(Json&)> change;
    std::optional<Code> strict;
    std::optional<Code> lenient;
    // An empty message is found in any detail, so rows that expect a load need none.
    const char* message = "";
  } cases[] = {
      {"1,024 normalizers", [&](Json& j) { j["normalizer"] = normalizers(repeated(1024, nfc)); }, loads, loads},
      {"1,025 normalizers", [&](Json& j) { j["normalizer"] = normalizers(repeated(1025, nfc)); }, invalid, invalid,
       "more than 1024 normalizers"},
      {"33 Sequences of 31 normalizers",
       [&](Json& j) { j["normalizer"] = normalizers(repeated(33, normalizers(repeated(31, nfc)))); }, invalid, invalid,
       "more than 1024 normalizers"},
      {"1,024 pre-tokenizers", [&](Json& j) { splits(j, 1023); }, loads, loads},
      {"1,025 pre-tokenizers", [&](Json& j) { splits(j, 1024); }, invalid, invalid, "more than 1024 pre-tokenizers"},
      {"65,536 template ids", [&](Json& j) { templated(j, 1, {65536}); }, loads, loads},
      {"65,537 template ids", [&](Json& j) { templated(j, 1, {65537}); }, invalid, invalid,
       "more than 65536 TemplateProcessing ids"},
      {"65,537 template ids over two special tokens", [&](Json& j) { templated(j, 1, {40000, 25537}); }, invalid,
       invalid, "more than 65536 TemplateProcessing ids"},
      {"1,025 template pieces", [&](Json& j) { templated(j, 1024, {1}); }, invalid, invalid,
       "more than 1024 TemplateProcessing pieces"},
      {"a decoder of 256 keys", [&](Json& j) { extraKeys(j["decoder"], 256 - 4); }, unsupported, loads},
      {"a decoder of 257 keys", [&](Json& j) { extraKeys(j["decoder"], 257 - 4); }, invalid, invalid,
       "the decoder has more than 256 keys"},
      {"an added token of 257 keys", [&](Json& j) { extraKeys(j["added_tokens"][2], 257 - 7); }, invalid, invalid,
       "an added token has more than 256 keys"},
  };
  // Each row writes one file, then loads it strictly and leniently.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tokenizer-capped");
    Json j = baseTokenizer();
    c.change(j);
    writeText(dir / "tokenizer.json", j.dump());
    for (const bool strict : {true, false}) {
      try {
        loadTokenizer(dir.path(), HubConfiguration::shared(), strict);
        // A load that succeeds is right only where that mode expects it to.
        EXPECT_EQ(strict ? c.strict : c.lenient, loads) << (strict ? "strict" : "lenient") << " loaded";
      } catch (const TokenizerError& e) {
        EXPECT_EQ(std::optional<Code>(e.code()), strict ? c.strict : c.lenient) << e.what();
        // Only invalidFile rows carry a message, so only their detail is checked.
        if (e.code() == Code::invalidFile) {
          EXPECT_NE(e.detail().find(c.message), std::string::npos) << e.detail();
        }
      }
    }
  }
}

// A long added_tokens list loads in one pass; an entry given twice is found however far apart,
// and a fault in the list is still the first one in file order.
TEST(TokenizerLoading, ALongAddedTokenListLoads) {
  // 100,000 entries with ids 1000 to 100,999 and contents <x0> to <x99999>.
  constexpr int kCount = 100'000;
  Json j = baseTokenizer();
  for (int i = 0; i < kCount; ++i)
    j["added_tokens"].push_back({{"id", 1000 + i}, {"content", "<x" + std::to_string(i) + ">"}, {"special", i % 2 == 0}});
  const std::string text = j.dump();
  {
    TempDir dir("tokenizer-long-added");
    writeText(dir / "tokenizer.json", text);
    const auto tokenizer = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
    EXPECT_EQ(tokenizer->tokenToId("<|end_of_text|>"), 676);
    EXPECT_EQ(tokenizer->tokenToId("<x0>"), 1000);
    EXPECT_EQ(tokenizer->tokenToId("<x99999>"), 1000 + kCount - 1);
    EXPECT_EQ(tokenizer->idToToken(1000 + 12345), "<x12345>");
    const auto ids = tokenizer->encode("a<x12345>b", false);
    EXPECT_NE(std::find(ids.begin(), ids.end(), 1000 + 12345), ids.end());
    EXPECT_EQ(tokenizer->decode(ids, false), "a<x12345>b");
    // 1000 is <x0>, even and so special, and it is dropped. 1001 is <x1>, odd, and it stays.
    EXPECT_EQ(tokenizer->decode(std::vector<int32_t>{1000, 1001}, true), "<x1>");  // the even ones are special
  }
  // The list's last entry, then one with a later fault.
  const std::string lastEntry = "\"special\":false}]";
  // lastEntry ends the compact dump of the final entry, index 99,999 and so not special.
  // Subtracting 1 lands on the closing ']', where new entries are inserted.
  const std::size_t end = text.find(lastEntry) + lastEntry.size() - 1;
  const struct {
    const char* what;
    const char* entry;
    const char* message;
  } broken[] = {
      {"the first content again", R"({"id":999,"content":"<x0>"})", "added token 999 is given twice"},
      {"the first id again", R"({"id":1000,"content":"<y>"})", "added token 1000 is given twice"},
      {"an entry that is no object", "[]", "an added token is not an object"},
      {"an entry without content", R"({"id":999})", "added token.content is missing or not text"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    std::string k = text;
    // Each bad entry is followed by one that repeats id 1000. The expected message is always the
    // first fault's, and for duplicates it names the later entry's id.
    k.insert(end, std::string(",") + b.entry + R"(,{"id":1000,"content":"<later fault>"})");
    try {
      // Parses the text directly and leniently, so only the list's own faults can fail it.
      parseTokenizerJson(k, false);
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.code(), Code::invalidFile);
      EXPECT_EQ(e.detail(), b.message);
    }
  }
}

// A million added tokens and one more fail the load, counted as the list streams.
TEST(TokenizerLoading, AddedTokensStopAtTheirCap) {
  Json j = baseTokenizer();
  // A placeholder string, swapped for the long list in the dumped text, so the huge array is never
  // built as a Json value.
  j["added_tokens"] = "@ADDED@";
  std::string file = j.dump();
  std::string added = "[";
  // i runs from 0 through kAddedTokenLimit inclusive, one entry more than the cap.
  for (std::size_t i = 0; i <= kAddedTokenLimit; ++i)
    added += (i == 0 ? "{\"id\":" : ",{\"id\":") + std::to_string(1000 + i) + ",\"content\":\"<" + std::to_string(i) + ">\"}";
  added += "]";
  // 9 is the length of "@ADDED@" with its quotes.
  file.replace(file.find("\"@ADDED@\""), 9, added);
  try {
    parseTokenizerJson(file, true);
    ADD_FAILURE() << "loaded";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), Code::invalidFile);
    EXPECT_EQ(e.detail(), "too many added tokens");
  }
}

TEST(TokenizerLoading, ChatTemplateFailuresComeWithRendering) {
  TempDir dir("tokenizer-template");
  // No chat_template.jinja is copied, so this tokenizer has no template.
  std::filesystem::copy_file(tokenizerFixture("regex-split") / "tokenizer.json", dir / "tokenizer.json");
  const std::vector<Json> messages{{{"role", "user"}, {"content", "hi"}}};

  const auto none = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
  try {
    none->applyChatTemplate(messages, std::nullopt, std::nullopt);
    ADD_FAILURE() << "rendered without a template";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), Code::missingChatTemplate);
  }

  // A template that does not parse loads, and fails each rendering with its line.
  writeText(dir / "chat_template.jinja", "{% for m in messages %}\n{{ m.content | nosuchfilter }}\n{% endfor %}");
  const auto broken = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
  // A template that fails to parse leaves encoding unchanged.
  EXPECT_EQ(broken->encode("hi", false), none->encode("hi", false));
  try {
    broken->applyChatTemplate(messages, std::nullopt, std::nullopt);
    ADD_FAILURE() << "rendered a broken template";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), Code::chatTemplate);
    // The bad filter sits on the template's second line.
    EXPECT_EQ(e.detail(), "line 2: no filter named 'nosuchfilter'");
  }

  // The template's own exception keeps its message; tools and extra variables reach the template.
  writeText(dir / "chat_template.jinja",
            "{% if tools is none %}{{ raise_exception('tools are required: ' ~ messages|length) }}{% endif %}"
            "{{ tools|length }} {{ mode }} {{ add_generation_prompt }}");
  const auto raising = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
  try {
    // tools is none here and there is one message, so the raised text ends in 1.
    raising->applyChatTemplate(messages, std::nullopt, std::nullopt);
    ADD_FAILURE() << "did not raise";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), Code::chatTemplate);
    EXPECT_EQ(e.detail(), "tools are required: 1");
  }
  const auto ids = raising->applyChatTemplate(messages, std::vector<Json>{{{"name", "a"}}, {{"name", "b"}}}, Json{{"mode", "fast"}});
  // Two tools, mode "fast", and add_generation_prompt printed as True in Python's spelling.
  EXPECT_EQ(raising->decode(ids, false), "2 fast True");
}


// Where the pattern engine gives up on a text (its match limit), encoding still returns: the rest
// of that piece is split per code point, so the text still decodes back whole.
TEST(TokenizerLoading, EncodingNeverFailsWhenThePatternGivesUp) {
  // Each pattern nests quantifiers that backtrack heavily on its text, until the engine hits its
  // match limit.
  const struct {
    const char* pattern;
    std::string text;
  } cases[] = {
      {"(a+)+b", std::string(40, 'a') + "cb"},
      {"(?:a|aa)+$", std::string(60, 'a') + "!"},
      {"(x+x+)+y", "hello " + std::string(48, 'x') + " world y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    TempDir dir("tokenizer-gives-up");
    Json j = baseTokenizer();
    j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = c.pattern;
    writeText(dir / "tokenizer.json", j.dump());
    // Lenient, so only the pattern differs from a normal load.
    const auto tokenizer = loadTokenizer(dir.path(), HubConfiguration::shared(), false);
    std::vector<int32_t> ids;
    // Encoding must return, not throw, and the ids must still decode to the exact text.
    ASSERT_NO_THROW(ids = tokenizer->encode(c.text, false));
    EXPECT_EQ(tokenizer->decode(ids, false), c.text);
  }
}

// A byte-order mark before a chat template is no part of it.
TEST(TokenizerLoading, AByteOrderMarkBeforeAChatTemplateIsSkipped) {
  TempDir dir("tokenizer-bom");
  std::filesystem::copy_file(tokenizerFixture("regex-split") / "tokenizer.json", dir / "tokenizer.json");
  // EF BB BF is the UTF-8 byte-order mark, put in front of both the template and the config.
  writeText(dir / "chat_template.jinja", "\xEF\xBB\xBF{% for m in messages %}{{ m.content }}{% endfor %}");
  writeText(dir / "tokenizer_config.json", "\xEF\xBB\xBF{\"eos_token\": \"b\"}");
  const auto tokenizer = loadTokenizer(dir.path(), HubConfiguration::shared(), true);
  // The config is still read, so its eos_token comes through.
  EXPECT_EQ(tokenizer->eosToken(), "b");
  const std::vector<Json> messages{{{"role", "user"}, {"content", "hi"}}};
  EXPECT_EQ(tokenizer->decode(tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt), false), "hi");
}

}  // namespace
