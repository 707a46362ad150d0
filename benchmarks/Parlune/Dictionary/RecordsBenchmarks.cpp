/*
 * Benchmarks for the personal dictionary and the dictation history. DictionaryMatcher's apply and
 * build over 1000 generated entries are set beside a plain copy of the text and a scan with the
 * whole alternation. A 1000-entry history file is timed while loading, and one search keystroke on
 * the history page is set beside a bare lowercase search. Inputs come from fixed-seed generators,
 * and history files are written into temporary folders before any timing starts.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "Parlune/Dictionary/DictionaryMatcher.hpp"
#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/History/HistoryViewModel.hpp"
#include "Parlune/Shared/ListRows.hpp"
#include "Base/JsonStore.hpp"
#include "tests/support/TempDir.hpp"

namespace {
using namespace parlune;

// Joins 2 to 4 of the twelve syllables, e.g. n = 3 with picks 0, 1, 2 gives "kazenmo"; the `% 12`
// must match the array's length.
std::string pseudoWord(std::mt19937& rng) {
  static const char* syllables[] = {"ka", "zen", "mo", "ri", "tel", "quo", "sa", "vin", "do", "lu", "pra", "nes"};
  std::string w;
  const int n = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) w += syllables[rng() % 12];
  return w;
}

// Entry i gets term "Term<i>" and two alternatives, one pseudo word and two joined by a space;
// seed 7 makes the set the same on every run.
std::vector<PersonalDictionaryEntry> dictionary(size_t count) {
  std::mt19937 rng(7);
  std::vector<PersonalDictionaryEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    PersonalDictionaryEntry e;
    e.term = "Term" + std::to_string(i);
    e.alternatives = {pseudoWord(rng), pseudoWord(rng) + " " + pseudoWord(rng)};
    entries.push_back(std::move(e));
  }
  return entries;
}

// With 200 words, ". " falls before words 12, 24 … 192 (16 breaks) and words 5, 25 … 185 are
// pseudo words (10), drawn from seed 11 and not from the dictionary's seed 7.
std::string dictation(size_t words) {
  std::mt19937 rng(11);
  static const char* common[] = {"the", "and", "we", "should", "meet", "about", "project", "tomorrow", "with", "team"};
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    if (i) text += (i % 12 == 0) ? ". " : " ";
    // Each call restarts the generator at seed 11, so a shorter dictation is the start of a longer
    // one.
    text += (i % 20 == 5) ? pseudoWord(rng) : common[rng() % 10];
  }
  return text + ".";
}

// Reference: one copy of the dictation, the least any rewrite must cost.
void BM_CopyDictation(benchmark::State& state) {
  const std::string text = dictation(200);
  for (auto _ : state) {
    // A fresh copy on every iteration: one allocation and one copy of about 200 words.
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDictation)->Unit(benchmark::kMicrosecond);

void BM_DictionaryApply200Words1000Entries(benchmark::State& state) {
  // Built once, so only apply is timed.
  const DictionaryMatcher matcher(dictionary(1000));
  const std::string text = dictation(200);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.apply(text));
}
BENCHMARK(BM_DictionaryApply200Words1000Entries)->Unit(benchmark::kMicrosecond);

// Rebuilt on every change of the dictionary, on the main thread.
void BM_DictionaryBuild1000Entries(benchmark::State& state) {
  const auto entries = dictionary(1000);
  // hasRegex is called only so the constructed matcher is used and its build stays in the
  // measurement.
  for (auto _ : state) benchmark::DoNotOptimize(DictionaryMatcher(entries).hasRegex());
}
BENCHMARK(BM_DictionaryBuild1000Entries)->Unit(benchmark::kMillisecond);

// Reference: the same rewrite by one search of the whole alternation.
void BM_DictionaryWholeExpression200Words1000Entries(benchmark::State& state) {
  const DictionaryMatcher matcher(dictionary(1000));
  const std::string text = dictation(200);
  for (auto _ : state) benchmark::DoNotOptimize(matcher.applyScanningWholeExpression(text));
}
BENCHMARK(BM_DictionaryWholeExpression200Words1000Entries)->Unit(benchmark::kMicrosecond);

void BM_HistoryLoad1000Entries(benchmark::State& state) {
  parlune::testing::TempDir dir;
  const auto file = dir / "History.json";
  std::vector<DictationHistoryEntry> entries;
  const std::string text = dictation(60);
  // 1000 identical entries, each with a replacement list that turns the text into text + "
  // Thanks!".
  for (int i = 0; i < 1000; ++i) {
    DictationHistoryEntry e;
    e.transcript = text;
    e.modelOutput = text;
    e.cleanupEngine = "dictationModel";
    e.replacements = Replacement::between(text, text + " Thanks!");
    entries.push_back(std::move(e));
  }
  DictationHistory::File(file, sonalith::AppLogger("com.parlune.app", "History")).save(entries);
  Settings settings(dir / "settings.json");
  // Switched on before the loop, so every DictationHistory below is made with history enabled.
  settings.set(settingKeys::historyEnabled, true);
  for (auto _ : state) {
    // Constructed anew on each iteration, so the file's read and decode are timed each time.
    DictationHistory history(file, settings);
    benchmark::DoNotOptimize(history.entries().size());
  }
}
BENCHMARK(BM_HistoryLoad1000Entries)->Unit(benchmark::kMillisecond);

// 1000 entries whose final texts differ from their model output by a few replacements, in a
// history file of `dir`, with history switched on.
std::filesystem::path historyWithReplacements(const parlune::testing::TempDir& dir, Settings& settings) {
  const auto file = dir / "History.json";
  std::mt19937 rng(3);
  std::vector<DictationHistoryEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    DictationHistoryEntry e;
    // Ten entries per hour going back 100 hours, so the page groups them into several days.
    e.date = std::chrono::system_clock::now() - std::chrono::hours(i / 10);
    // 40 to 79 words, all starting with the same words because dictation reseeds.
    std::string text = dictation(40 + rng() % 40);
    e.modelOutput = text;
    // Odd entries end " Thanks, team!", which both queries match once case is ignored; even
    // entries end " Cheers.".
    std::string final = "Note " + std::to_string(i) + ": " + text + (i % 2 ? " Thanks, team!" : " Cheers.");
    e.replacements = Replacement::between(text, final);
    e.transcript = text;
    entries.push_back(std::move(e));
  }
  DictationHistory::File(file, sonalith::AppLogger("com.parlune.app", "History")).save(entries);
  // Set on the caller's settings, which the caller then hands to its DictationHistory.
  settings.set(settingKeys::historyEnabled, true);
  return file;
}

// One search keystroke on the history page: filter, day groups and the list's rows. Each
// iteration types one more letter or takes it back, so every one changes the search.
void BM_HistorySearchKeystroke1000Entries(benchmark::State& state) {
  parlune::testing::TempDir dir;
  Settings settings(dir / "settings.json");
  DictationHistory history(historyWithReplacements(dir, settings), settings);
  HistoryViewModel page(history, {}, {});
  bool longer = false;
  for (auto _ : state) {
    // Alternates between two queries so each iteration differs from the last and no cached result
    // can be reused.
    page.setQuery(longer ? "thanks, te" : "thanks, t");
    longer = !longer;
    benchmark::DoNotOptimize(page.rows().count());
  }
}
BENCHMARK(BM_HistorySearchKeystroke1000Entries)->Unit(benchmark::kMicrosecond);

// Reference: the same search alone over final texts computed once.
void BM_HistorySearchOverFinalTextsComputedOnce(benchmark::State& state) {
  parlune::testing::TempDir dir;
  Settings settings(dir / "settings.json");
  DictationHistory history(historyWithReplacements(dir, settings), settings);
  std::vector<QString> finalTexts;
  // Final texts are built once here, outside the timed loop.
  for (const auto& e : history.entries()) finalTexts.push_back(QString::fromStdString(e.finalText()));
  const QLocale locale;
  bool longer = false;
  for (auto _ : state) {
    const QString needle = locale.toLower(QString::fromLatin1(longer ? "thanks, te" : "thanks, t"));
    longer = !longer;
    size_t found = 0;
    // Each text is lowercased again on every iteration; the bool from contains adds 0 or 1.
    for (const QString& text : finalTexts) found += locale.toLower(text).contains(needle);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_HistorySearchOverFinalTextsComputedOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
