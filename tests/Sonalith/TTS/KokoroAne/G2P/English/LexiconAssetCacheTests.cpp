// The lexicon cache's states (empty, loaded), its filtering to the allowed tokens and its
// failures, over small files and the generated lexicon through the phonemizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Tokens = std::set<std::string, std::less<>>;
namespace fs = std::filesystem;

// failure() returns "loaded" when ensureLoaded succeeds, otherwise the TTSError detail after
// checking its kind. The default token set is {"a", "b", "c"}.
class LexiconAssetCacheTest : public ::testing::Test {
 protected:
  void write(const std::string& json) { parlune::testing::writeFile(dir.path() / "us_lexicon_cache.json", json); }
  std::string failure(LexiconAssetCache& cache, const Tokens& tokens = {"a", "b", "c"}) {
    try {
      cache.ensureLoaded(dir.path(), tokens);
    } catch (const TTSError& e) {
      EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
      return e.detail();
    }
    return "loaded";
  }
  parlune::testing::TempDir dir{"lexicon"};
};

// A missing file fails without logging and leaves the lexicon empty. Once a load has succeeded,
// later failed reads keep that state, and only the one successful load logs.
TEST_F(LexiconAssetCacheTest, MissingFileAndEmptyLowerLeaveTheStateAsItWas) {
  sonalith::testing::LogCapture log("LexiconAssetCache");
  LexiconAssetCache cache;
  EXPECT_EQ(failure(cache), "Missing lexicon cache (expected us_lexicon_cache.json)");
  EXPECT_TRUE(cache.lexicons().word->empty());
  EXPECT_TRUE(log.lines().empty());

  write(R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {}})");
  EXPECT_EQ(failure(cache), "loaded");
  // The file is read again because the first load's caseSensitive map was empty. An empty lower
  // map fails even though its caseSensitive entry uses an allowed token.
  write(R"({"lower": {}, "caseSensitive": {"A": ["a"]}})");
  EXPECT_EQ(failure(cache), "us_lexicon_cache.json had no entries within the allowed token set");
  EXPECT_TRUE(cache.isLoaded());
  EXPECT_EQ(cache.lexicons().word->at("ab"), (std::vector<std::string>{"a", "b"}));
  // Missing after a good load: still an error, yet isLoaded stays true and nothing more is logged.
  fs::remove(dir.path() / "us_lexicon_cache.json");
  EXPECT_EQ(failure(cache), "Missing lexicon cache (expected us_lexicon_cache.json)");
  EXPECT_TRUE(cache.isLoaded());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Loaded lexicon cache: 1 entries");
}

TEST_F(LexiconAssetCacheTest, TokensOutsideTheSetAreFilteredAndEntriesKept) {
  // "x" and "y" are outside the set and are removed from each list. "xx" stays with an empty list,
  // and the unknown "extra" key is ignored.
  write(R"({"lower": {"ab": ["a", "x", "b"], "xx": ["x", "x"]}, "caseSensitive": {"C": ["c", "y"]}, "extra": 1})");
  LexiconAssetCache cache;
  EXPECT_EQ(failure(cache), "loaded");
  auto lexicons = cache.lexicons();
  EXPECT_EQ(*lexicons.word, (LexiconAssetCache::PhonemeMap{{"ab", {"a", "b"}}, {"xx", {}}}));
  EXPECT_EQ(*lexicons.caseSensitive, (LexiconAssetCache::PhonemeMap{{"C", {"c"}}}));
}

TEST_F(LexiconAssetCacheTest, UnreadableFilesEmptyTheCache) {
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"no caseSensitive", R"({"lower": {"ab": ["a"]}})"},
      {"number for a token", R"({"lower": {"ab": ["a", 3]}, "caseSensitive": {}})"},
      {"string for a list", R"({"lower": {"ab": "a"}, "caseSensitive": {}})"},
      {"not an object", R"([1, 2])"},
      {"not JSON", "{lower"},
  };
  // Each case first loads a good file with an empty caseSensitive map, which forces the next call
  // to read the broken file. A read failure, unlike a missing file, resets the cache to unloaded
  // and empty.
  for (const Case& c : cases) {
    LexiconAssetCache cache;
    write(R"({"lower": {"ab": ["a"]}, "caseSensitive": {}})");
    ASSERT_EQ(failure(cache), "loaded") << c.name;
    write(c.json);
    EXPECT_TRUE(failure(cache).starts_with("Failed to load lexicon cache: ")) << c.name;
    EXPECT_FALSE(cache.isLoaded()) << c.name;
    EXPECT_TRUE(cache.lexicons().word->empty()) << c.name;
  }
}

// Once loaded with a non-empty caseSensitive map, the cache is never read again. The "broken" file
// is ignored, and the first call's token set {"a"} still filters "ab" although the second call
// allows "b".
TEST_F(LexiconAssetCacheTest, LoadedWithCaseSensitiveEntriesNeverReadsAgain) {
  write(R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {"A": ["a"]}})");
  LexiconAssetCache cache;
  EXPECT_EQ(failure(cache, {"a"}), "loaded");
  write("broken");
  EXPECT_EQ(failure(cache, {"a", "b"}), "loaded");
  EXPECT_EQ(cache.lexicons().word->at("ab"), (std::vector<std::string>{"a"}));
}

TEST_F(LexiconAssetCacheTest, ConcurrentCallersAreServedOneAfterTheOther) {
  write(R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {"A": ["a"]}})");
  sonalith::testing::LogCapture log("LexiconAssetCache");
  LexiconAssetCache cache;
  std::vector<std::thread> callers;
  // Eight simultaneous callers yield one log line, so the file is loaded once.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { cache.ensureLoaded(dir.path(), {"a", "b"}); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(cache.lexicons().word->at("ab"), (std::vector<std::string>{"a", "b"}));
}

// With an empty caseSensitive map every call reloads with its own tokens, so the second call's
// {"b"} leaves "ab" as ["b"].
TEST_F(LexiconAssetCacheTest, EmptyCaseSensitiveMapIsReadOnEveryCallWithThatCallsTokens) {
  write(R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {}})");
  LexiconAssetCache cache;
  EXPECT_EQ(failure(cache, {"a"}), "loaded");
  EXPECT_EQ(failure(cache, {"b"}), "loaded");
  EXPECT_EQ(cache.lexicons().word->at("ab"), (std::vector<std::string>{"b"}));
}

TEST_F(LexiconAssetCacheTest, GeneratedLexiconFeedsThePhonemizer) {
  LexiconAssetCache cache;
  Tokens tokens;
  for (const char* t : {"k", "æ", "t", "d", "ɔ", "ɡ", "b", "s", "ˈ", "a", "ɪ", "ɹ", "i", "m", "w", "ʌ", "z", "ɛ", "j",
                        "u", "n", "ə", "ɑ", "h", "l", "o", "ʊ", "e"})
    tokens.insert(t);
  cache.ensureLoaded(parlune::testing::testDataDir() / "english" / "small", tokens);
  auto lexicons = cache.lexicons();
  EXPECT_EQ(lexicons.word->at("odd"), (std::vector<std::string>{"ɑ", "d"}));
  // Aggregate order: word map, case-sensitive map, custom lexicon (empty), allowed punctuation.
  KokoroAneEnglishPhonemizer p{*lexicons.word, *lexicons.caseSensitive, {}, {",", "."}};
  auto none = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  // "NASA" uses its lexicon entry while the unlisted "NAS" is spelled as "ɛn eɪ ɛs". The fallback
  // answers nothing, so every word here must come from the lexicon.
  EXPECT_EQ(p.phonemize("'Twas cat's, dog's boss's ice-cream's. AI US NASA NAS", none),
            "twʌz kæts, dɔɡz bɔsᵻz ˈaɪskɹimz. eɪ aɪ ju ɛs næsə ɛn eɪ ɛs");
}

}  // namespace
