// What reading tokenizer.json holds in memory, through a counting operator new: a value the library
// does not read is passed over as it streams past, so however wide it is it costs next to nothing.
// A binary of its own, as the counting allocator is the whole program's.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/TokenizerFile.hpp"
#include "tests/Platform/Tokenizers/TokenizerFixtures.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return p;
}

void released(void* p) {
  if (!p) return;
  live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }

namespace {

using platform::TokenizerError;
using Code = TokenizerError::Code;
using Json = nlohmann::ordered_json;

struct Outcome {
  std::optional<Code> failure;
  std::size_t peakBytes = 0;  // above what was held before the parse
};

Outcome parse(const std::string& text, bool strict) {
  Outcome out;
  const std::size_t before = live.load();
  peak.store(before);
  try {
    const platform::TokenizerFile file = platform::parseTokenizerJson(text, strict);
    out.peakBytes = peak.load() - before;
  } catch (const TokenizerError& e) {
    out.peakBytes = peak.load() - before;
    out.failure = e.code();
  }
  return out;
}

// The fixture with one value made a list (or, with braces, an object) of a million items.
std::string widened(const std::function<void(Json&)>& mark, const std::function<std::string(int)>& item,
                    const char* brackets = "[]") {
  Json j = Json::parse(parlune::testing::readText(parlune::testing::tokenizerFixture("regex-split") / "tokenizer.json"));
  mark(j);
  std::string text = j.dump();
  std::string wide(1, brackets[0]);
  for (int i = 0; i < 1'000'000; ++i) wide += (i == 0 ? "" : ",") + item(i);
  wide += brackets[1];
  const std::string marker = "\"@WIDE@\"";
  text.replace(text.find(marker), marker.size(), wide);
  return text;
}

// A million empty lists (3 MB of text).
std::string widened(const std::function<void(Json&)>& mark) {
  return widened(mark, [](int) { return std::string("[]"); });
}

TEST(TokenizerMemory, ValuesNotReadAreNotBuilt) {
  const std::string plain = parlune::testing::readText(parlune::testing::tokenizerFixture("regex-split") / "tokenizer.json");
  const Outcome reference = parse(plain, true);
  ASSERT_FALSE(reference.failure);

  const std::optional<Code> loads;
  const std::optional<Code> unsupported = Code::unsupported, invalid = Code::invalidFile;
  const struct {
    const char* where;
    std::function<void(Json&)> mark;
    std::optional<Code> strict;
    std::optional<Code> lenient;
  } cases[] = {
      {"an unknown top-level key", [](Json& j) { j["extra"] = "@WIDE@"; }, unsupported, loads},
      {"the version", [](Json& j) { j["version"] = "@WIDE@"; }, loads, loads},
      {"truncation", [](Json& j) { j["truncation"] = "@WIDE@"; }, unsupported, loads},
      {"an unknown model key", [](Json& j) { j["model"]["extra"] = "@WIDE@"; }, unsupported, loads},
      {"dropout", [](Json& j) { j["model"]["dropout"] = "@WIDE@"; }, unsupported, unsupported},
      {"a decoder setting left aside", [](Json& j) { j["decoder"]["trim_offsets"] = "@WIDE@"; }, loads, loads},
      {"an unknown added-token key", [](Json& j) { j["added_tokens"][0]["extra"] = "@WIDE@"; }, unsupported, loads},
      {"a pre-tokenizer setting left aside",
       [](Json& j) { j["pre_tokenizer"]["pretokenizers"][1]["trim_offsets"] = "@WIDE@"; }, loads, loads},
      {"a model type that is a list", [](Json& j) { j["model"]["type"] = "@WIDE@"; }, invalid, invalid},
      // Read parts of the wrong kind fail at their first item; the rest is not kept.
      {"added tokens that are lists", [](Json& j) { j["added_tokens"] = "@WIDE@"; }, invalid, invalid},
      {"normalizers that are lists",
       [](Json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", "@WIDE@"}}; }, invalid, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string text = widened(c.mark);
    for (const bool strict : {true, false}) {
      const Outcome o = parse(text, strict);
      EXPECT_EQ(o.failure, strict ? c.strict : c.lenient) << (strict ? "strict" : "lenient");
      // The fixture's own document and tables, and no more for the wide value than the JSON
      // parser's own copy of a run of marks (it grows by doubling: up to twice the run), where
      // building it would take some 20 bytes for each of its bytes.
      EXPECT_LT(o.peakBytes, reference.peakBytes + 3 * (text.size() - plain.size()))
          << (strict ? "strict: " : "lenient: ") << o.peakBytes << " bytes at the peak for " << text.size()
          << " bytes of text; the fixture alone " << reference.peakBytes;
    }
  }
}

// The lists and objects of the parts read stop at their caps as they stream: a million of their
// items fail the load holding no more than what is allowed (65,536 ids take the most, some 4 MB),
// where building them all took from 16 MB for the ids to over 100 MB.
TEST(TokenizerMemory, CappedListsStopAsTheyStream) {
  const std::string plain = parlune::testing::readText(parlune::testing::tokenizerFixture("regex-split") / "tokenizer.json");
  const Outcome reference = parse(plain, true);
  ASSERT_FALSE(reference.failure);
  const auto same = [](const char* item) { return [item](int) { return std::string(item); }; };
  const struct {
    const char* where;
    std::function<void(Json&)> mark;
    std::function<std::string(int)> item;
    const char* brackets;
  } cases[] = {
      {"normalizers", [](Json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", "@WIDE@"}}; },
       same(R"({"type":"NFC"})"), "[]"},
      {"pre-tokenizers", [](Json& j) { j["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", "@WIDE@"}}; },
       same(R"({"type":"Split","pattern":{"String":" "},"behavior":"Isolated"})"), "[]"},
      {"template ids",
       [](Json& j) {
         j["post_processor"] = {{"type", "TemplateProcessing"},
                                {"single", {{{"SpecialToken", {{"id", "X"}, {"type_id", 0}}}}}},
                                {"special_tokens", {{"X", {{"id", "X"}, {"ids", "@WIDE@"}}}}}};
       },
       same("676"), "[]"},
      {"keys of the decoder", [](Json& j) { j["decoder"] = "@WIDE@"; },
       [](int i) { return "\"k" + std::to_string(i) + "\":0"; }, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string text = widened(c.mark, c.item, c.brackets);
    for (const bool strict : {true, false}) {
      const Outcome o = parse(text, strict);
      EXPECT_EQ(o.failure, std::optional<Code>(Code::invalidFile)) << (strict ? "strict" : "lenient");
      EXPECT_LT(o.peakBytes, reference.peakBytes + (8u << 20))
          << (strict ? "strict: " : "lenient: ") << o.peakBytes << " bytes at the peak for " << text.size()
          << " bytes of text; the fixture alone " << reference.peakBytes;
    }
  }
}

}  // namespace
