// The safetensors reader and the dimension checks, the error descriptions, the tokenizer and the
// shared merge loop, over small files written here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Shared/BpeMerge.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Kind = ChatterboxError::Kind;

// Writes n as the 8-byte little-endian length that starts a safetensors file; for example, 300
// becomes 0x2c 0x01 followed by six zero bytes.
std::string headerLength(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// The length counts the header alone, so the data offsets in the header are relative to the first
// payload byte after it.
std::string fileWith(const std::string& header, const std::string& payload = {}) {
  return headerLength(header.size()) + header + payload;
}

struct Tensor {
  std::string dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

// Copies each float's 4 bytes in host byte order.
std::string floats(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Each value is converted to half precision and written low byte first, 2 bytes per value.
std::string halves(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    const uint16_t h = platform::floatToHalf(v);
    out.push_back(static_cast<char>(h & 0xff));
    out.push_back(static_cast<char>(h >> 8));
  }
  return out;
}

// Offsets are laid end to end in the map's name order: tensors of 4 and 6 bytes get data_offsets
// [0, 4] and [4, 10].
std::string safetensors(const std::map<std::string, Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string payload;
  for (const auto& [name, t] : tensors) {
    header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {payload.size(), payload.size() + t.bytes.size()}}};
    payload += t.bytes;
  }
  return fileWith(header.dump(), payload);
}

// Two zero bytes per F16 element; shape {1, 34, 1024} gives 69632 bytes.
Tensor zeros16(std::vector<int64_t> shape) {
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return {"F16", std::move(shape), std::string(static_cast<size_t>(n) * 2, '\0')};
}

class ChatterboxFiles : public ::testing::Test {
 protected:
  // Each call with the same name overwrites the earlier file.
  fs::path write(const std::string& name, const std::string& bytes) {
    const auto p = temp / name;
    parlune::testing::writeFile(p, bytes);
    return p;
  }
  // Returns the detail of a ChatterboxError and also checks that its kind is malformedAsset; other
  // exception types propagate and fail the test.
  static std::string malformed(const std::function<void()>& f) {
    try {
      f();
    } catch (const ChatterboxError& e) {
      EXPECT_EQ(e.kind(), Kind::malformedAsset);
      return e.detail();
    }
    return "no error";
  }
  // A voice with 34 conditioning rows of `condCols` columns, `frames` prompt feature rows of 80,
  // `tokens` I32 prompt tokens and a 192-wide embedding, all zero.
  fs::path voiceFile(int frames, int tokens, int condCols = 1024) {
    return write("voice.safetensors",
                 safetensors({{"t3_cond_emb", zeros16({1, 34, condCols})},
                              {"prompt_feat", zeros16({1, frames, 80})},
                              {"prompt_token", {"I32", {tokens}, std::string(static_cast<size_t>(tokens) * 4, '\0')}},
                              {"embedding", zeros16({1, 192})}}));
  }
  // Only the text table's row count varies; the speech, text-position and speech-position tables
  // keep fixed sizes.
  fs::path tablesFile(int textRows) {
    return write("tables.safetensors", safetensors({{"text_emb", zeros16({textRows, 1024})},
                                                    {"speech_emb", zeros16({8194, 1024})},
                                                    {"text_pos_emb", zeros16({256, 1024})},
                                                    {"speech_pos_emb", zeros16({1024, 1024})}}));
  }

  parlune::testing::TempDir temp{"chatterbox-files"};
};

TEST_F(ChatterboxFiles, TheFileStructureIsChecked) {
  const std::string entry = R"("t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]})";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // In order: 7 bytes cannot hold the 8-byte length; a length of 100 or 2^63 runs past the file;
  // an array is not an object; offsets that run backwards, that have three values or that end at
  // 12 in an 8-byte payload; a negative dimension reported on `u` even after a valid `ok`; a
  // numeric dtype; and an entry that is not an object.
  const std::vector<Case> cases{
      {"7 bytes", "f.safetensors: truncated header"},
      {headerLength(100) + "{}", "f.safetensors: bad JSON header"},
      {headerLength(uint64_t{1} << 63) + "{}", "f.safetensors: bad JSON header"},
      {fileWith("[1, 2]"), "f.safetensors: bad JSON header"},
      {fileWith(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [8, 4]}})", std::string(8, '\0')),
       "f.safetensors: entry t"},
      {fileWith(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4, 8]}})", std::string(8, '\0')),
       "f.safetensors: entry t"},
      {fileWith(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 12]}})", std::string(8, '\0')),
       "f.safetensors: entry t"},
      {fileWith(R"({"ok": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}, "u": {"dtype": "F32",
                  "shape": [-1], "data_offsets": [0, 0]}})", std::string(4, '\0')),
       "f.safetensors: entry u"},
      {fileWith(R"({"t": {"dtype": 3, "shape": [1], "data_offsets": [0, 0]}})"), "f.safetensors: entry t"},
      {fileWith(R"({"t": 5})"), "f.safetensors: entry t"},
  };
  for (const auto& c : cases) {
    const auto p = write("f.safetensors", c.bytes);
    // Each case overwrites the same path, so every one is read in isolation.
    EXPECT_EQ(malformed([&] { SafetensorsFile{p}; }), c.message) << c.bytes.substr(8);
  }
  // An empty header and one that is no JSON fail with the parser's own error.
  for (const std::string& bytes : {headerLength(0), fileWith("{nope")}) {
    const auto p = write("f.safetensors", bytes);
    EXPECT_THROW(SafetensorsFile{p}, nlohmann::json::parse_error);
  }
  // A missing file surfaces as the filesystem error rather than as a ChatterboxError.
  EXPECT_THROW(SafetensorsFile{temp / "absent.safetensors"}, fs::filesystem_error);
  // "__metadata__" is skipped whatever it holds.
  for (const std::string& meta : {R"({"format": "pt"})", "17"}) {
    // Whether the metadata is an object or a bare number, the entry after it reads back as 2.5.
    const auto p = write("f.safetensors", fileWith(R"({"__metadata__": )" + meta + ", " + entry + "}", floats({2.5f})));
    EXPECT_EQ(SafetensorsFile(p).floatValues("t"), std::vector<float>{2.5f});
  }
}

TEST_F(ChatterboxFiles, TensorsAreReadByTheirTypeAndShape) {
  const auto p = write("t.safetensors", safetensors({
                                            {"empty", {"F32", {0}, ""}},
                                            {"half6", {"F16", {3}, halves({1.0f, -2.0f, 0.5f})}},
                                            {"float6", {"F32", {3}, std::string(6, '\0')}},
                                            {"bf16even", {"BF16", {2}, std::string(4, '\0')}},
                                            {"bf16odd", {"BF16", {2}, std::string(3, '\0')}},
                                            {"tokens64", {"I64", {2}, std::string(16, '\0')}},
                                            {"tokens6", {"I32", {2}, std::string(6, '\0')}},
                                            {"tokens", {"I32", {2}, std::string("\x05\0\0\0\xff\xff\xff\xff", 8)}},
                                            {"m", {"F32", {2, 1, 3}, floats({1, 2, 3, 4, 5, 6})}},
                                            {"short", {"F32", {2, 3}, floats({1, 2, 3})}},
                                            {"row", {"F32", {192}, floats(std::vector<float>(192, 1))}},
                                            {"huge", {"F32", {int64_t{1} << 40, int64_t{1} << 40}, ""}},
                                        }));
  // Opening succeeds even though several tensors below are unusable, so dtype, alignment and shape
  // are checked only when a tensor is read.
  const SafetensorsFile file(p);
  EXPECT_TRUE(file.floatValues("empty").empty());
  EXPECT_EQ(file.floatValues("half6"), (std::vector<float>{1.0f, -2.0f, 0.5f}));
  // Byte alignment is checked before the shape: 6 bytes fail as not 4-aligned even though shape 3
  // would need 12.
  EXPECT_EQ(malformed([&] { file.floatValues("float6"); }), "tensor 'float6': 6 bytes not 4-aligned");
  EXPECT_EQ(malformed([&] { file.floatValues("bf16even"); }), "tensor 'bf16even': unsupported dtype BF16");
  // For BF16, alignment is checked before dtype support: 4 bytes reach the unsupported-dtype
  // error, while 3 bytes stop at alignment.
  EXPECT_EQ(malformed([&] { file.floatValues("bf16odd"); }), "tensor 'bf16odd': 3 bytes not 2-aligned");
  EXPECT_EQ(malformed([&] { file.int32Values("tokens64"); }), "tensor 'tokens64': expected I32, got I64");
  EXPECT_EQ(malformed([&] { file.int32Values("tokens6"); }), "tensor 'tokens6': 6 bytes not 4-aligned");
  // Read little-endian: bytes 05 00 00 00 give 5 and ff ff ff ff give -1.
  EXPECT_EQ(file.int32Values("tokens"), (std::vector<int32_t>{5, -1}));
  EXPECT_EQ(malformed([&] { file.entry("nothing"); }), "missing tensor 'nothing'");
  // A 2x1x3 tensor reads as a table of 2 rows and 3 columns.
  const auto m = file.table("m");
  EXPECT_EQ(m.rows, 2);
  EXPECT_EQ(m.cols, 3);
  EXPECT_EQ(malformed([&] { file.table("short"); }), "tensor 'short' shape/data mismatch");
  // A one-dimensional tensor of 192 values reads as a single row.
  EXPECT_EQ(file.table("row").rows, 1);
  // 2^40 × 2^40 elements overflow 64 bits, and this is reported ahead of any comparison with the
  // empty data.
  EXPECT_EQ(malformed([&] { file.table("huge"); }), "tensor 'huge': shape overflow");
}

TEST_F(ChatterboxFiles, TheDimensionChecksPutTheTablesFirst) {
  const auto tables = ChatterboxTables::load(tablesFile(2454));
  struct Case {
    int frames, tokens;
    bool passes;
  };
  // 40 frames with 20 tokens pass, while 41 frames with 20 tokens and 1002 frames with 501 tokens
  // are both rejected as voice mismatches.
  for (const auto& c : {Case{40, 20, true}, Case{41, 20, false}, Case{1002, 501, false}}) {
    const auto voice = ChatterboxTables::loadVoice(voiceFile(c.frames, c.tokens));
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.embedding.size(), 192u);
    if (c.passes) {
      EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice));
    } else {
      EXPECT_EQ(malformed([&] { ChatterboxTables::validate(tables, voice); }), "voice dimensions mismatch")
          << c.frames;
    }
  }
  const auto shortTables = ChatterboxTables::load(tablesFile(2453));
  const auto badVoice = ChatterboxTables::loadVoice(voiceFile(41, 20, 768));
  // Both the tables and the voice are wrong here, and the tables error is the one reported.
  EXPECT_EQ(malformed([&] { ChatterboxTables::validate(shortTables, badVoice); }), "tables dimensions mismatch");
}

TEST(ChatterboxErrorText, Descriptions) {
  EXPECT_STREQ(ChatterboxError::unsupportedLanguage("ru").what(),
               "Chatterbox language 'ru' is not supported by the Sonalith frontend yet (needs language-specific "
               "text preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr");
  EXPECT_STREQ(ChatterboxError::textTooLong(230, 220).what(),
               "Text tokenizes to 230 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
               "conditioning); split the text");
  // The seconds follow from 25 tokens per second: 470 is 18.8 s and 350 is 14.0 s.
  EXPECT_STREQ(ChatterboxError::generationTooLong(500, 470, ChatterboxError::Engine::nano).what(),
               "Generated 500 speech tokens but the usable budget is 470 \u2248 18.8 s of audio (the flow bucket "
               "minus the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended "
               "(Nano only)");
  // The multilingual engine has no such setting to suggest.
  EXPECT_STREQ(ChatterboxError::generationTooLong(351, 350, ChatterboxError::Engine::multilingual).what(),
               "Generated 351 speech tokens but the usable budget is 350 \u2248 14.0 s of audio (the flow bucket "
               "minus the voice's prompt tokens); split the text");
  // A zero budget still prints a time, as 0.0 s.
  EXPECT_NE(std::string(ChatterboxError::generationTooLong(3, 0, ChatterboxError::Engine::nano).what())
                .find("is 0 \u2248 0.0 s of audio"),
            std::string::npos);
  EXPECT_STREQ(ChatterboxError::malformedAsset("").what(), "Chatterbox asset is malformed: ");
  EXPECT_STREQ(ChatterboxError::processingFailed("x").what(), "Chatterbox synthesis failed: x");
  EXPECT_STREQ(ChatterboxError::downloadFailed("y").what(), "Chatterbox download failed: y");
  EXPECT_STREQ(ChatterboxError::modelNotFound("z").what(), "Chatterbox model not found: z");
}

// ---- tokenizer ----

TEST(ChatterboxPuncNorm, Cases) {
  // The cases show that empty text becomes a fixed sentence and whitespace alone becomes "."; a
  // leading letter is capitalized and "." is added unless the text already ends in punctuation;
  // leading spaces are dropped without capitalizing; "..." and "…" become ","; dashes, curly
  // quotes and the curly apostrophe become ASCII; ";" and ":" become ",".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "You need to add some text for me to talk."},
      {" \n\t \n", "."},
      {"hello world", "Hello world."},
      {"wait...", "Wait,"},
      {"Hi!", "Hi!"},
      {"  hello", "hello."},
      {"a\u2014b", "A-b."},
      {"done\u3002", "Done\u3002"},
      {"say \u201Chi\u201D", "Say \"hi\"."},
      {"one ; two", "One,  two."},
      {"\u00e9t\u00e9 it's", "\u00c9t\u00e9 it's."},
      {"it\u2019s: fine - ok \u2026", "It's, fine, ok,"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ChatterboxTokenizer::puncNorm(in), out) << in;
}

class ChatterboxTokenizerTest : public ::testing::Test {
 protected:
  // Each call rewrites tokenizer.json in the fixture's folder and builds a tokenizer from it.
  ChatterboxTokenizer make(const nlohmann::json& doc) {
    const auto p = temp / "tokenizer.json";
    parlune::testing::writeFile(p, doc.dump());
    return ChatterboxTokenizer(p);
  }
  static nlohmann::json vocab() {
    nlohmann::json v = {{"[UNK]", 1}, {"e", 5}, {"n", 6}, {"x", 7}, {"h", 8}, {"l", 9}, {"o", 10}, {"w", 11},
                        {"r", 12},    {"d", 13}, {"[", 14}, {"\u0301", 15}, {"he", 20}, {"ll", 21}, {"hell", 22},
                        {"[SPACE]", 2}};
    return v;
  }
  // Builds the added_tokens array of {content, id} objects.
  static nlohmann::json added(const std::vector<std::pair<std::string, int>>& tokens) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& [content, id] : tokens) a.push_back({{"content", content}, {"id", id}});
    return a;
  }
  std::string failure(const nlohmann::json& doc) {
    try {
      make(doc);
    } catch (const ChatterboxError& e) {
      return e.what();
    }
    return "no error";
  }
  parlune::testing::TempDir temp{"chatterbox-tokenizer"};
};

TEST_F(ChatterboxTokenizerTest, EncodesThroughAddedTokensTheSplitAndTheMerges) {
  // The merges mix a "h e" string, an ["l","l"] pair and the number 3, which is skipped yet still
  // takes a rank index.
  const auto t = make({{"model", {{"vocab", vocab()}, {"merges", {"h e", {"l", "l"}, 3, "he ll"}}}},
                       {"added_tokens", added({{"[e", 30}, {"[en]", 31}, {"[SPACE]", 2}})}});
  // "[en]" wins over "[e" (longest first); spaces become the one [SPACE] id; both merge forms and
  // the skipped element (its index still used) give "hell"; "o" has no merge.
  EXPECT_EQ(t.encode("hello world", "EN"), (std::vector<int64_t>{31, 22, 10, 2, 11, 10, 12, 9, 13}));
  // A lone "[" reaches the split as punctuation; "[ex" matches "[e".
  EXPECT_EQ(t.encode("x [ x", "en"), (std::vector<int64_t>{31, 7, 2, 14, 2, 7}));
  // No added token matches "[xx]", so it is split: "[" is 14, each "x" is 7, and "]" is not in the
  // vocab and becomes the unknown id 1; then "[e" matches 30, followed by "x" as 7.
  EXPECT_EQ(t.encode("[ex", "xx"), (std::vector<int64_t>{14, 7, 7, 1, 30, 7}));
  // É lowered before the decomposition: e and the combining acute, one word.
  EXPECT_EQ(t.encode("\u00c9", "en"), (std::vector<int64_t>{31, 5, 15}));
  // A character missing from the vocab maps to the unknown id, and empty inputs give nothing.
  EXPECT_EQ(t.bpe("q"), std::vector<int64_t>{1});
  EXPECT_TRUE(t.bpe("").empty());
  EXPECT_TRUE(t.splitAddedTokens("").empty());
}

TEST_F(ChatterboxTokenizerTest, TheUnknownIdAndTheChecks) {
  auto noUnk = vocab();
  noUnk.erase("[UNK]");
  const auto t = make({{"model", {{"vocab", noUnk}}}, {"added_tokens", "not a list"}});
  // Without an [UNK] entry the unknown id is still 1, and an added_tokens value that is not a list
  // is treated as empty.
  EXPECT_EQ(t.unkId(), 1);
  EXPECT_TRUE(t.addedTokens().empty());
  EXPECT_EQ(t.bpe("hel"), (std::vector<int64_t>{8, 5, 9}));  // no merges at all

  auto atRows = vocab();
  atRows["zz"] = 40;
  // validate(rows) needs every id below `rows`: the plain vocab tops out at 31 and passes 40, but
  // adding 40 fails.
  EXPECT_NO_THROW(make({{"model", {{"vocab", vocab()}}}}).validate(40));
  const auto wide = make({{"model", {{"vocab", atRows}}}});
  try {
    wide.validate(40);
    FAIL();
  } catch (const ChatterboxError& e) {
    EXPECT_STREQ(e.what(), "Chatterbox asset is malformed: tokenizer vocab id 40 for 'zz' outside 0..<40");
  }
  const auto addedOut = make({{"model", {{"vocab", vocab()}}}, {"added_tokens", added({{"[en]", 99}})}});
  // Added-token ids are range-checked too; 99 exceeds 40.
  EXPECT_THROW(addedOut.validate(40), ChatterboxError);
  auto unk = nlohmann::json{{"a", 0}};
  // With only "a" in the vocab, the unknown id falls back to 1, which fails against a single row.
  const auto unkOut = make({{"model", {{"vocab", unk}}}});
  try {
    unkOut.validate(1);
    FAIL();
  } catch (const ChatterboxError& e) {
    EXPECT_STREQ(e.what(), "Chatterbox asset is malformed: tokenizer [UNK] id 1 out of range");
  }

  // A top-level array, a model without a vocab, a fractional id and an added token lacking content
  // and id each give their own malformed-asset message.
  EXPECT_EQ(failure(nlohmann::json::array()), "Chatterbox asset is malformed: tokenizer json missing model.vocab");
  EXPECT_EQ(failure({{"model", {{"merges", nlohmann::json::array()}}}}),
            "Chatterbox asset is malformed: tokenizer json missing model.vocab");
  EXPECT_EQ(failure({{"model", {{"vocab", {{"a", 1.5}}}}}}),
            "Chatterbox asset is malformed: tokenizer json: non-integer id for vocab entry 'a'");
  EXPECT_EQ(failure({{"model", {{"vocab", vocab()}}}, {"added_tokens", {nlohmann::json::object()}}}),
            "Chatterbox asset is malformed: tokenizer json: malformed added_tokens entry");
  const auto bad = temp / "bad.json";
  parlune::testing::writeFile(bad, "{not json");
  // Text that is not JSON fails while reading the file, as JsonFileError, before any tokenizer
  // check runs.
  EXPECT_THROW(ChatterboxTokenizer{bad}, JsonFileError);
}

TEST(BpeMergeLoop, OnePairPerPassOrEveryOccurrence) {
  // A lower rank merges first, so "b a" at rank 0 beats "a b" at rank 1.
  const std::map<std::pair<std::string, std::string>, size_t> ranks{{{"a", "b"}, 1}, {{"b", "a"}, 0}, {{"ab", "ab"}, 2}};
  const BpeRank rank = [&](const std::string& l, const std::string& r) -> std::optional<size_t> {
    const auto it = ranks.find({l, r});
    return it == ranks.end() ? std::nullopt : std::optional<size_t>(it->second);
  };
  // "b a" is the lowest rank: its leftmost pair first, one pair per pass.
  std::vector<std::string> one{"a", "b", "a", "b", "a"};
  // Pass one merges the leftmost "b a", at positions 1 and 2, giving a ba b a; pass two merges the
  // remaining "b a", giving a ba ba; no ranked pair is left after that.
  mergeByRank(one, rank, BpeMergeScope::leftmostPair);
  EXPECT_EQ(one, (std::vector<std::string>{"a", "ba", "ba"}));
  std::vector<std::string> pairs{"a", "b", "x", "a", "b"};
  // Both "a b" pairs merge in one pass through the joiner, which appends a quote; the merged
  // tokens "ab'" then match no rank, so "ab ab" is never tried.
  mergeByRank(pairs, rank, BpeMergeScope::everyOccurrence, [](const std::string& l, const std::string& r) {
    return l + r + "'";
  });
  EXPECT_EQ(pairs, (std::vector<std::string>{"ab'", "x", "ab'"}));
  std::vector<std::string> single{"a"};
  // A single token has no pair, so it is left as it is.
  mergeByRank(single, rank, BpeMergeScope::leftmostPair);
  EXPECT_EQ(single, std::vector<std::string>{"a"});
}

}  // namespace
