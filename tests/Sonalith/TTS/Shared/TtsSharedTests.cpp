// The synthesis cache root, compute presets, TTSError and the phoneme chunker.
#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/Shared/TTSError.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonalith/TTS/Shared/TtsTypes.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
namespace fs = std::filesystem;
using P = TtsComputeUnitPreset;
using Env = std::map<std::string, std::string, std::less<>>;

// Each case pairs an environment with the expected root. XDG_CACHE_HOME counts only when it is
// absolute and non-empty; otherwise HOME/.cache is used; and with no usable value root() gives
// nullopt. For example, "cache" with HOME /home/u falls through to /home/u/.cache/sonalith.
TEST(TtsCacheDirectoryTest, RootFollowsTheCacheFolderRule) {
  struct Case {
    const char* name;
    Env environment;
    std::optional<fs::path> expected;
  } cases[] = {
      {"absolute XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "/cache"}, {"HOME", "/home/u"}}, "/cache/sonalith"},
      {"relative XDG_CACHE_HOME is ignored", {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}}, "/home/u/.cache/sonalith"},
      {"empty XDG_CACHE_HOME", {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache/sonalith"},
      {"HOME alone", {{"HOME", "/home/u"}}, "/home/u/.cache/sonalith"},
      {"XDG_CACHE_HOME alone", {{"XDG_CACHE_HOME", "/cache"}}, "/cache/sonalith"},
      {"neither", {}, std::nullopt},
      {"empty HOME", {{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The override lasts one loop pass. The "neither" case expects nullopt, so the override must
    // also hide the real HOME and XDG_CACHE_HOME of the process.
    Environment::ScopedOverride env(c.environment);
    EXPECT_EQ(TtsCacheDirectory::root(), c.expected) << c.name;
  }
}

// ensure creates .cache/sonalith under a HOME that has no .cache yet, and a second call must
// return the same path without disturbing what is inside.
TEST(TtsCacheDirectoryTest, EnsureCreatesTheFolderOnceUnderAFreshHome) {
  parlune::testing::TempDir home("tts-home");
  Environment::ScopedOverride env({{"HOME", home.path().string()}});
  ASSERT_FALSE(fs::exists(home / ".cache"));
  const fs::path dir = TtsCacheDirectory::ensure();
  EXPECT_EQ(dir, home / ".cache" / "sonalith");
  EXPECT_TRUE(fs::is_directory(dir));
  // A file planted below the folder shows that the repeated ensure neither recreates nor empties
  // it.
  parlune::testing::writeFile(dir / "Models" / "kept", "x");
  EXPECT_EQ(TtsCacheDirectory::ensure(), dir);
  EXPECT_EQ(parlune::testing::readFile(dir / "Models" / "kept"), "x");

  // Whatever stands there is returned as it is.
  parlune::testing::TempDir other("tts-home");
  // A regular file sits where the folder would go.
  parlune::testing::writeFile(other / ".cache" / "sonalith", "a file");
  // A second override over the first points HOME at the other temporary folder.
  Environment::ScopedOverride fileThere({{"HOME", other.path().string()}});
  // ensure returns the path even though a file stands there, so it does not check that the entry
  // is a directory.
  EXPECT_EQ(TtsCacheDirectory::ensure(), other / ".cache" / "sonalith");
}

// Two ways to fail: no usable root at all, and a file blocking a parent folder.
TEST(TtsCacheDirectoryTest, EnsureThrowsWhenTheFolderCannotBeMade) {
  {
    // With an empty environment root() is nullopt, and ensure reports this as filesystem_error
    // instead of returning an empty path.
    Environment::ScopedOverride env(Env{});
    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
  }
  parlune::testing::TempDir home("tts-home");
  // A file at .cache stops create_directories from making sonalith beneath it.
  parlune::testing::writeFile(home / ".cache", "a file where the folder goes");
  Environment::ScopedOverride env({{"HOME", home.path().string()}});
  EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
}

// defaultCacheRoot appends Models to ensure's folder and creates it; a second call yields the same
// path.
TEST(TtsCacheDirectoryTest, DefaultCacheRootIsTheModelsFolderMadeOnDemand) {
  parlune::testing::TempDir home("tts-home");
  Environment::ScopedOverride env({{"HOME", home.path().string()}});
  const fs::path models = defaultCacheRoot();
  EXPECT_EQ(models, home / ".cache" / "sonalith" / "Models");
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(defaultCacheRoot(), models);

  parlune::testing::TempDir blocked("tts-home");
  // Unlike ensure, defaultCacheRoot throws when a file occupies the Models path.
  parlune::testing::writeFile(blocked / ".cache" / "sonalith" / "Models", "a file");
  Environment::ScopedOverride fileThere({{"HOME", blocked.path().string()}});
  EXPECT_THROW(defaultCacheRoot(), fs::filesystem_error);
}

// Each row ties a preset to its raw name, command-line name and uniform compute units; default_
// and aneTailGpu have no single unit. Row order must match allTtsComputeUnitPresets.
TEST(TtsComputeUnitPresetTest, RawAndCommandLineValuesAndUnits) {
  using U = platform::ComputeUnits;
  struct Row {
    P preset;
    const char* raw;
    const char* cli;
    std::optional<U> units;
  } rows[] = {{P::default_, "default", "default", std::nullopt},
              {P::allAne, "allAne", "all-ane", U::cpuAndNeuralEngine},
              {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", U::cpuAndGPU},
              {P::cpuOnly, "cpuOnly", "cpu-only", U::cpuOnly},
              {P::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt}};
  // Checking the count first keeps allTtsComputeUnitPresets()[i] in range in the loop.
  ASSERT_EQ(allTtsComputeUnitPresets().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allTtsComputeUnitPresets()[i], r.preset);
    EXPECT_EQ(rawValue(r.preset), r.raw);
    EXPECT_EQ(cliValue(r.preset), r.cli);
    EXPECT_EQ(uniformUnits(r.preset), r.units) << r.raw;
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(r.raw), r.preset);
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(r.cli), r.preset);
  }
  // Raw parsing is exact and case-sensitive: a wrong case, the command-line form "cpu-only" and
  // the empty string all give nullopt.
  for (const char* raw : {"Default", "allane", "cpu-only", ""}) {
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(raw), std::nullopt) << raw;
  }
}

// Command-line parsing ignores ASCII case and takes several aliases and some camelCase forms, yet
// refuses "allAne". Surrounding spaces are not trimmed, underscores are not accepted, and a
// non-ASCII letter after "cpu" is refused.
TEST(TtsComputeUnitPresetTest, CommandLineFormsInAnyCase) {
  struct Case {
    const char* form;
    std::optional<P> expected;
  } cases[] = {
      {"DEFAULT", P::default_},      {"ALL-ANE", P::allAne},          {"Ane", P::allAne},
      {"neural-engine", P::allAne},  {"cpu-and-gpu", P::cpuAndGpu},   {"CpuAndGpu", P::cpuAndGpu},
      {"gpu", P::cpuAndGpu},         {"CPU", P::cpuOnly},             {"cpuOnly", P::cpuOnly},
      {"cpu-only", P::cpuOnly},      {"ane-tail-gpu", P::aneTailGpu}, {"aneTailGpu", P::aneTailGpu},
      {"M5", P::aneTailGpu},         {"allAne", std::nullopt},        {"cpu_only", std::nullopt},
      {" cpu", std::nullopt},        {"gpu ", std::nullopt},          {"", std::nullopt},
      {"cpu\u0130", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.form), c.expected) << c.form;
}

// what() wraps the detail in a per-kind sentence. The detail is kept as given, so an empty one
// leaves "Model  not found" with two spaces.
TEST(TTSErrorTest, Descriptions) {
  using K = TTSError::Kind;
  struct Case {
    K kind;
    const char* detail;
    const char* text;
  } cases[] = {
      {K::downloadFailed, "timed out", "Download failed: timed out"},
      {K::corruptedModel, "vocoder", "Model vocoder is corrupted"},
      {K::modelNotFound, "vocoder", "Model vocoder not found"},
      {K::modelNotFound, "", "Model  not found"},
      {K::processingFailed, "bad lexicon", "Processing failed: bad lexicon"},
      {K::processingFailed, "", "Processing failed: "},
  };
  for (const auto& c : cases) {
    const TTSError e(c.kind, c.detail);
    // Copying what() into a std::string compares text rather than pointers.
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.detail(), c.detail);
  }
}

// chunk trims whitespace and cuts at the last whitespace or boundary punctuation inside a window
// of maxLength graphemes, hard-cutting when there is none. In "ab cd, efghijkl" with limit 10, the
// window "ab cd, efg" breaks after the comma. In "abc,,defgh" with limit 4, the comma opening the
// window ",def" is no cut point, so that chunk is a hard cut.
TEST(PhonemeChunkerTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    int maxLength;
    V expected;
  } cases[] = {
      {"empty", "", 5, {}},
      {"whitespace only, short", " \t\n", 10, {}},
      {"whitespace only, long", "   \n\t  ", 3, {}},
      {"exactly the limit with spaces around", "  abcde  ", 9, {"abcde"}},
      {"no break: hard cuts", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"limit 1", " a bc ", 1, {"a", "b", "c"}},
      {"nearest break wins", "ab cd, efghijkl", 10, {"ab cd,", "efghijkl"}},
      {"a break at the window's start is no cut", "abc,,defgh", 4, {"abc,", ",def", "gh"}},
      {"em dash and ellipsis", "abc\u2014defg\u2026hi", 5, {"abc\u2014", "defg\u2026", "hi"}},
      {"line breaks are whitespace", "ab\ncd ef", 4, {"ab", "cd", "ef"}},
      {"combining marks count once", "e\u0301e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301e\u0301"}},
      {"stress marks count", "\u02c8ab \u02ccc", 3, {"\u02c8ab", "\u02ccc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PhonemeChunker::chunk(c.text, c.maxLength), c.expected) << c.name;

  // Passing a set containing "|" makes bars boundaries. The default set lacks "|", so the same
  // text is hard-cut into "ab|c" and "d|ef"; the default set's size is pinned at 8.
  const std::set<std::string, std::less<>> bars{"|"};
  EXPECT_EQ(PhonemeChunker::chunk("ab|cd|ef", 4, bars), (V{"ab|", "cd|", "ef"}));
  EXPECT_EQ(PhonemeChunker::chunk("ab|cd|ef", 4), (V{"ab|c", "d|ef"}));
  EXPECT_EQ(PhonemeChunker::defaultBoundaryPunctuation().size(), 8u);
}

TEST(PhonemeChunkerTest, ALimitBelowOneIsRefused) {
  // Any limit below 1 throws invalid_argument instead of producing chunks.
  for (int limit : {0, -1}) EXPECT_THROW(PhonemeChunker::chunk("abc", limit), std::invalid_argument) << limit;
}

// Property check over 2000 random strings: every chunk is non-empty, already trimmed and at most
// limit graphemes long, and joining the chunks keeps every non-whitespace cluster in order.
TEST(PhonemeChunkerTest, RandomStringsKeepEveryCharacterWithinTheLimit) {
  const std::vector<std::string> alphabet{"a", "b", "\u0259", "\u02c8", " ", " ", ",", ".", "\n", "\t",
                                          "e\u0301", "\u2014", "!"};
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(11);
  // Compares cluster by cluster and skips whitespace clusters, because chunking drops the blanks
  // at cuts.
  const auto withoutWhitespace = [](const std::string& s) {
    std::string out;
    for (const auto& g : graphemeClusters(s)) {
      if (trimWhitespace(g).empty()) continue;
      out += g;
    }
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    const int limit = std::uniform_int_distribution<int>(1, 12)(rng);
    const auto chunks = PhonemeChunker::chunk(text, limit);
    std::string joined;
    for (const auto& chunk : chunks) {
      EXPECT_FALSE(chunk.empty());
      EXPECT_EQ(trimWhitespace(chunk), chunk);
      EXPECT_LE(graphemeCount(chunk), static_cast<size_t>(limit)) << chunk;
      joined += chunk;
    }
    // ASSERT stops at the first mismatch and prints the limit and text that caused it.
    ASSERT_EQ(withoutWhitespace(joined), withoutWhitespace(text)) << "limit " << limit << ": " << text;
  }
}

}  // namespace
