/*
 * Checks the CTC decoding functions: joining token ids into text, greedy decoding, log-sum-exp,
 * and beam search with and without an ARPA word model. Small hand-built log-probability rows pin
 * exact outputs. Randomized rows compare the beam search against two references: an exhaustive sum
 * over every alignment, and a search that copies each hypothesis's whole prefix and word pieces.
 * The multi-array overloads get the same matrices, contiguous and with padded strides, and must
 * agree with the row form. ARPA files are written into temporary directories and loaded before the
 * searches that use them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
// Stands for log 0: an impossible column, or a mass that has not been reached yet.
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string M = "\xE2\x96\x81";  // the word-start marker

// A row of width `width` whose best id is `best` (log 0.9 against log 0.1 / (width - 1)).
std::vector<float> peaked(int64_t best, int64_t width = 4) {
  // The best id gets 0.9 and the rest share 0.1, so each row sums to 1; with width 4 every other
  // id holds log(0.0333…).
  std::vector<float> row(static_cast<size_t>(width), std::log(0.1f / static_cast<float>(width - 1)));
  row[static_cast<size_t>(best)] = std::log(0.9f);
  return row;
}

// A negative id gives an empty row, which shows how each decoder treats a frame with no columns.
CtcLogProbRows rowsOf(std::initializer_list<int64_t> bests, int64_t width = 4) {
  CtcLogProbRows rows;
  for (int64_t b : bests) rows.push_back(b < 0 ? std::vector<float>{} : peaked(b, width));
  return rows;
}

// Builds a 1×T×V Float32 array from the rows, optionally with explicit strides; it reads
// rows.front(), so it needs at least one row.
MultiArray arrayOf(const CtcLogProbRows& rows, std::vector<int64_t> strides = {}) {
  const auto t = static_cast<int64_t>(rows.size());
  const auto v = static_cast<int64_t>(rows.front().size());
  MultiArray array = strides.empty() ? MultiArray({1, t, v}, MultiArrayDataType::Float32)
                                     : MultiArray({1, t, v}, MultiArrayDataType::Float32, strides);
  for (int64_t i = 0; i < t; ++i)
    for (int64_t j = 0; j < v; ++j) array.setValue(i * v + j, rows[static_cast<size_t>(i)][static_cast<size_t>(j)]);
  return array;
}

// "go" and "up" start words and "al" continues one, so ids 1 then 2 decode to "goal"; id 0 has no
// piece and decodes to nothing.
const TokenPieces kWords{{1, M + "go"}, {2, "al"}, {3, M + "up"}};

// Pieces are joined in id order, each marker becomes a space, and the ends are trimmed of spaces
// and tabs but not of line breaks. Ids missing from the vocabulary add nothing, and
// angle-bracketed pieces are kept as plain text.
TEST(CtcTokenIds, JoinMarkAndTrim) {
  struct Case {
    const char* label;
    std::vector<int64_t> ids;
    TokenPieces vocabulary;
    std::string text;
  } cases[] = {
      {"word pieces", {1, 2, 3}, {{1, M + "hel"}, {2, "lo"}, {3, M + "world"}}, "hello world"},
      {"unknown ids are dropped", {1, 9, 2}, {{1, M + "a"}, {2, "b"}}, "ab"},
      {"empty vocabulary", {1, 2}, {}, ""},
      {"markers become spaces", {1, 2}, {{1, M + M + "x"}, {2, M}}, "x"},
      {"tabs and wide spaces trimmed, line breaks kept", {1, 2}, {{1, "\t\xE3\x80\x80" "a"}, {2, "\n "}}, "a\n"},
      {"bracketed markers are text", {1}, {{1, "<|en|>"}}, "<|en|>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, c.vocabulary), c.text) << c.label;
}

// Takes the argmax of each frame, merges runs of equal ids, then drops the blank. Case one: 1 1 0
// 1 2 2 becomes 1, 1, 2 after the blank splits the two runs of 1, giving "go" "go" "al", which is
// "go goal". An empty row is skipped without ending a run, and on a full tie the argmax is id 0.
TEST(CtcGreedy, CollapsesRepeatsAndBlanks) {
  struct Case {
    const char* label;
    CtcLogProbRows rows;
    int64_t blank;
    std::string text;
  } cases[] = {
      {"a a blank a b b", rowsOf({1, 1, 0, 1, 2, 2}), 0, "go goal"},
      {"a a a", rowsOf({1, 1, 1}), 0, "go"},
      {"an empty row does not separate", rowsOf({3, -1, 3}), 0, "up"},
      {"all equal: id 0, here the blank", {std::vector<float>(4, -1.0f)}, 0, ""},
      {"all equal: id 0, a word", {std::vector<float>(4, -1.0f)}, 3, "zero"},
      {"blank outside the rows", rowsOf({0, 1}), 4, "zero go"},
      {"no rows", {}, 0, ""},
  };
  // Giving id 0 a word shows when it is emitted as a token rather than removed as the blank.
  TokenPieces vocabulary = kWords;
  vocabulary[0] = M + "zero";
  for (const auto& c : cases) EXPECT_EQ(ctcGreedyDecode(c.rows, vocabulary, c.blank), c.text) << c.label;
}

// logAddExp(a, b) is log(e^a + e^b); -inf, the log of zero probability, leaves the other operand
// unchanged.
TEST(CtcLogAddExp, SumsProbabilities) {
  EXPECT_EQ(logAddExp(-kInf, -2.0f), -2.0f);
  EXPECT_EQ(logAddExp(-3.0f, -kInf), -3.0f);
  EXPECT_EQ(logAddExp(-kInf, -kInf), -kInf);
  EXPECT_NEAR(logAddExp(std::log(0.2f), std::log(0.3f)), std::log(0.5f), 1e-6);
  // The larger operand dominates, so the tiny one adds nothing measurable and the result stays
  // finite.
  EXPECT_NEAR(logAddExp(-1000.0f, 0.0f), 0.0f, 1e-6);  // no underflow to nothing
}

// The arguments after the model are beam width, model weight, word bonus, blank id and candidate
// count. No rows, one empty row, width 0 or zero candidates each give "", while the control call
// decodes 1, 2 to "goal".
TEST(CtcBeamSearch, DegenerateInputGivesNothing) {
  const auto rows = rowsOf({1, 2});
  EXPECT_EQ(ctcBeamSearch(CtcLogProbRows{}, kWords, nullptr, 4, 0, 0, 0, 4), "");
  EXPECT_EQ(ctcBeamSearch(CtcLogProbRows{{}}, kWords, nullptr, 4, 0, 0, 0, 4), "");
  EXPECT_EQ(ctcBeamSearch(rows, kWords, nullptr, 0, 0, 0, 0, 4), "");
  EXPECT_EQ(ctcBeamSearch(rows, kWords, nullptr, 4, 0, 0, 0, 0), "");
  EXPECT_EQ(ctcBeamSearch(rows, kWords, nullptr, 4, 0, 0, 0, 4), "goal");
  // A blank outside the rows: every id is a candidate and the blank path is impossible.
  EXPECT_EQ(ctcBeamSearch(rowsOf({3, 3}), kWords, nullptr, 8, 0, 0, 4, 4), "up");
}

// A negative width or candidate count, or any row shorter than the first, throws invalid_argument.
TEST(CtcBeamSearch, RejectsInputItCannotRead) {
  EXPECT_THROW(ctcBeamSearch(rowsOf({1}), kWords, nullptr, -1, 0, 0, 0, 4), std::invalid_argument);
  EXPECT_THROW(ctcBeamSearch(rowsOf({1}), kWords, nullptr, 4, 0, 0, 0, -1), std::invalid_argument);
  CtcLogProbRows ragged = rowsOf({1, 2});
  ragged[1].pop_back();
  EXPECT_THROW(ctcBeamSearch(ragged, kWords, nullptr, 4, 0, 0, 0, 4), std::invalid_argument);
  ragged[1].push_back(0);
  ragged[1].push_back(0);  // longer rows are read up to the first row's width
  EXPECT_NO_THROW(ctcBeamSearch(ragged, kWords, nullptr, 4, 0, 0, 0, 4));

  // A 2-D Float32 array and a 3-D Float16 array are both refused by the multi-array greedy and
  // beam overloads.
  MultiArray flat({2, 4}, MultiArrayDataType::Float32);
  MultiArray half({1, 2, 4}, MultiArrayDataType::Float16);
  for (const auto* array : {&flat, &half}) {
    EXPECT_THROW(ctcGreedyDecode(*array, kWords, 0), std::invalid_argument);
    EXPECT_THROW(ctcBeamSearch(*array, kWords, nullptr, 4, 0, 0, 0, 4), std::invalid_argument);
  }
}

// Acoustically, frame 1 prefers "ok" (0.46) to "up" (0.44). The bigram "go up" outscores the
// unigram "ok" and flips the result. In shortRows, "go" alone comes from go then blank (0.9·0.55 ≈
// 0.495) and "go up" from go then up (0.9·0.45 = 0.405). A bonus of +1 per word adds 2 to "go up"
// but only 1 to "go", which outweighs their log gap of about 0.2.
TEST(CtcBeamSearch, WordModelAndBonus) {
  // Frame 0 says "go"; frame 1 weighs "up" against "ok" with the blank unlikely.
  const TokenPieces vocabulary{{1, M + "go"}, {2, M + "up"}, {3, M + "ok"}};
  const CtcLogProbRows rows{{std::log(0.05f), std::log(0.9f), std::log(0.03f), std::log(0.02f)},
                            {std::log(0.1f), -kInf, std::log(0.44f), std::log(0.46f)}};
  // Two frames, "go" twice likelier alone than with "up" unless words are rewarded.
  const CtcLogProbRows shortRows{{std::log(0.05f), std::log(0.9f), std::log(0.05f), -kInf},
                                 {std::log(0.55f), -kInf, std::log(0.45f), -kInf}};
  parlune::testing::TempDir dir("ctc-lm");
  parlune::testing::writeFile(dir / "lm.arpa",
                              "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1\tgo\n-1\tup\n-3\tok\n\n"
                              "\\2-grams:\n-0.1\tgo\tup\n\\end\\\n");
  const auto lm = ARPALanguageModel::load(dir / "lm.arpa");
  // A default-constructed model holds no n-grams; with weight 0 it only lets the bonus be paid.
  const ARPALanguageModel empty;

  struct Case {
    const char* label;
    // Held by reference so the matrices are not copied; both locals outlive the loop.
    const CtcLogProbRows& rows;
    const ARPALanguageModel* lm;
    float weight, bonus;
    std::string text;
  } cases[] = {
      {"acoustics alone", rows, nullptr, 1, 0, "go ok"},
      {"without a model weight and bonus do nothing", shortRows, nullptr, 5, 5, "go"},
      {"the bigram overturns the acoustics", rows, &lm, 1, 0, "go up"},
      {"weight 0: the model is silent", rows, &lm, 0, 0, "go ok"},
      {"weight 0 still pays the bonus per word", shortRows, &empty, 0, 1, "go up"},
      {"no bonus: fewer words", shortRows, &empty, 0, 0, "go"},
      {"a negative bonus holds words back", shortRows, &empty, 0, -1, "go"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctcBeamSearch(c.rows, vocabulary, c.lm, 16, c.weight, c.bonus, 0, 4), c.text) << c.label;
  }
}

// Without the model, frame 1 picks "up" (0.45) over "al" (0.4), giving "go up". With it, "goal"
// (-0.5) beats "go" and "up" (-4 each), which can only happen if the pieces are joined into one
// word before scoring. This ARPA text has no data header and is still expected to load.
TEST(CtcBeamSearch, WordsAcrossPiecesAreScoredWhole) {
  // "▁go" "al" forms the one word "goal", which only the model knows.
  const TokenPieces vocabulary{{1, M + "go"}, {2, "al"}, {3, M + "up"}};
  const CtcLogProbRows rows{{std::log(0.1f), std::log(0.8f), std::log(0.05f), std::log(0.05f)},
                            {std::log(0.1f), std::log(0.05f), std::log(0.4f), std::log(0.45f)}};
  parlune::testing::TempDir dir("ctc-lm-pieces");
  parlune::testing::writeFile(dir / "lm.arpa", "\\1-grams:\n-0.5\tgoal\n-4\tgo\n-4\tup\n");
  const auto lm = ARPALanguageModel::load(dir / "lm.arpa");
  EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 8, 1, 0, 0, 4), "go up");
  EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, 8, 1, 0, 0, 4), "goal");
}

// Every alignment of T frames over V ids, collapsed and summed per prefix.
std::string exhaustiveBest(const CtcLogProbRows& rows, const TokenPieces& vocabulary, int64_t blank) {
  const auto t = rows.size();
  const auto v = static_cast<int64_t>(rows.front().size());
  // Maps each collapsed prefix to the log of its summed probability over all alignments that
  // produce it.
  std::map<std::vector<int64_t>, float> mass;
  // An odometer of T digits in base V, starting at the all-blank alignment.
  std::vector<int64_t> path(t, 0);
  for (;;) {
    std::vector<int64_t> prefix;
    float p = 0;
    int64_t previous = -1;
    // Standard collapse: an id is kept when it is not the blank and differs from the previous
    // frame, so a blank between repeats yields two tokens.
    for (size_t i = 0; i < t; ++i) {
      p += rows[i][static_cast<size_t>(path[i])];
      if (path[i] != blank && path[i] != previous) prefix.push_back(path[i]);
      previous = path[i];
    }
    auto [it, inserted] = mass.try_emplace(prefix, p);
    if (!inserted) it->second = logAddExp(it->second, p);
    // Advances the odometer: a digit reaching V resets to 0 and carries. Once the carry runs past
    // the last frame, all V^T alignments have been seen; for T = 2 and V = 4 that is 16.
    size_t k = 0;
    while (k < t && ++path[k] == v) path[k++] = 0;
    if (k == t) break;
  }
  // Strict > keeps the first maximum, so a tie goes to the map's smallest prefix.
  auto best = mass.begin();
  for (auto it = mass.begin(); it != mass.end(); ++it)
    if (it->second > best->second) best = it;
  return decodeCtcTokenIds(best->first, vocabulary);
}

TEST(CtcBeamSearch, AWideBeamFindsTheExhaustiveBestPrefixAndBothFormsAgree) {
  const TokenPieces vocabulary{{1, M + "a"}, {2, M + "b"}, {3, M + "c"}};
  // A fixed seed makes every trial repeat identically.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(0.05f, 1.0f);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t frames = 2 + static_cast<size_t>(trial % 5);
    CtcLogProbRows rows(frames, std::vector<float>(4));
    for (auto& row : rows) {
      float sum = 0;
      for (auto& x : row) sum += (x = uniform(random));
      // Normalizing makes each row a log distribution; the 0.05 lower bound keeps every log
      // finite.
      for (auto& x : row) x = std::log(x / sum);
    }
    const auto expected = exhaustiveBest(rows, vocabulary, 0);
    // A width of 1000 is expected to leave the search nothing to prune, so it must find the
    // exhaustive best.
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 1000, 0, 0, 0, 4), expected) << "trial " << trial;
    // The multi-array form, contiguous and with padded rows, reads the same matrix.
    const auto t = static_cast<int64_t>(frames);
    // The second array spaces rows 8 floats apart while using 4, so the reader must follow the
    // strides rather than assume contiguous rows.
    for (const auto& array : {arrayOf(rows), arrayOf(rows, {t * 8, 8, 1})}) {
      EXPECT_EQ(ctcBeamSearch(array, vocabulary, nullptr, 1000, 0, 0, 0, 4), expected) << "trial " << trial;
      EXPECT_EQ(ctcGreedyDecode(array, vocabulary, 0), ctcGreedyDecode(rows, vocabulary, 0)) << "trial " << trial;
    }
  }
}

// The search as first written, each hypothesis carrying its whole prefix and its word's pieces:
// the prefix tree and the shortened words must change nothing, ties and pruning included.
std::string copyingBeamSearch(const CtcLogProbRows& rows, const TokenPieces& vocabulary, const ARPALanguageModel* lm,
                              size_t width, float lmWeight, float wordBonus, int64_t blank, size_t candidates) {
  // A hypothesis: its prefix, its mass split by whether the last frame was blank, its summed model
  // score, the pieces of its unfinished word, and its last finished word.
  struct Beam {
    std::vector<int64_t> prefix;
    float pBlank, pNonBlank;
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
    float acoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return acoustic() + lmScore; }
  };
  auto joined = [](const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& p : pieces) word += p;
    return word;
  };
  // Adds the bonus plus the weighted model score of a word given the previous one; only called
  // when a model is present.
  auto score = [&](const std::string& word, const std::optional<std::string>& prev) {
    return wordBonus + lmWeight * lm->score(word, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
  };
  // The search starts from the empty prefix with all mass, log 1 = 0, on the blank side.
  std::vector<Beam> beams{{{}, 0.0f, -kInf, 0.0f, {}, std::nullopt}};
  for (const auto& row : rows) {
    std::vector<int64_t> ids;
    for (int64_t id = 0; id < static_cast<int64_t>(row.size()); ++id)
      if (id != blank) ids.push_back(id);
    // A stable sort by descending log-probability keeps lower ids first on ties before the list is
    // cut to `candidates`.
    std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return row[a] > row[b]; });
    ids.resize(std::min(ids.size(), candidates));
    std::vector<Beam> next;
    // Finds an entry with the same prefix by linear scan and adds the mass to its blank or
    // non-blank slot. An entry that already exists keeps its own word state. Otherwise it copies
    // `state` and appends a new entry, and this insertion order decides later ties.
    auto add = [&](const Beam& state, const std::vector<int64_t>& prefix, float mass, bool endsInBlank) {
      for (auto& b : next) {
        if (b.prefix != prefix) continue;
        float& slot = endsInBlank ? b.pBlank : b.pNonBlank;
        slot = logAddExp(slot, mass);
        return;
      }
      Beam created = state;
      created.prefix = prefix;
      created.pBlank = endsInBlank ? mass : -kInf;
      created.pNonBlank = endsInBlank ? -kInf : mass;
      next.push_back(std::move(created));
    };
    for (const auto& beam : beams) {
      // A blank frame keeps the prefix and moves all of its mass to the blank side.
      add(beam, beam.prefix, row[static_cast<size_t>(blank)] + beam.acoustic(), true);
      for (int64_t c : ids) {
        Beam extension = beam;
        extension.prefix.push_back(c);
        // Word bookkeeping happens only with a model. A marked piece closes the pending word,
        // scoring it against prevWord, and starts a new one from the piece minus its marker, so a
        // bare marker starts nothing. An unknown id acts as an empty continuation.
        if (lm) {
          const auto it = vocabulary.find(c);
          const std::string piece = it == vocabulary.end() ? std::string() : it->second;
          if (piece.starts_with(M)) {
            const std::string word = joined(beam.wordPieces);
            // Nothing is pending before the first marked piece, so there is nothing to score and
            // prevWord is left alone.
            if (!word.empty()) {
              extension.lmScore = beam.lmScore + score(word, beam.prevWord);
              extension.prevWord = word;
            }
            extension.wordPieces.clear();
            if (piece.size() > M.size()) extension.wordPieces.push_back(piece.substr(M.size()));
          } else {
            extension.wordPieces.push_back(piece);
          }
        }
        float mass = beam.acoustic() + row[static_cast<size_t>(c)];
        // Repeating the last id without a blank stays on the same prefix, and only the
        // blank-ending mass may form a doubled token. With pBlank 0.2, pNonBlank 0.3 and row[c]
        // 0.5, the prefix gains 0.15 and the doubled prefix gets 0.1.
        if (!beam.prefix.empty() && beam.prefix.back() == c) {
          add(beam, beam.prefix, beam.pNonBlank + row[static_cast<size_t>(c)], false);
          mass = beam.pBlank + row[static_cast<size_t>(c)];
        }
        add(extension, extension.prefix, mass, false);
      }
    }
    // A stable sort by total keeps insertion order on ties; then the list is pruned to the width.
    std::stable_sort(next.begin(), next.end(), [](const Beam& a, const Beam& b) { return a.total() > b.total(); });
    if (next.size() > width) next.resize(width);
    beams = std::move(next);
  }
  // Each hypothesis's unfinished word is scored once at the end, as its final word.
  for (auto& b : beams) {
    const std::string word = joined(b.wordPieces);
    if (lm && !word.empty()) b.lmScore += score(word, b.prevWord);
  }
  // Strict > keeps the earliest of tied best totals.
  const Beam* best = &beams.front();
  for (const auto& b : beams)
    if (b.total() > best->total()) best = &b;
  return decodeCtcTokenIds(best->prefix, vocabulary);
}

// Log-probabilities of `frames` rows over `width` ids; coarse ones come from a few levels, so
// that totals tie.
CtcLogProbRows randomRows(std::mt19937& random, size_t frames, size_t width, bool coarse) {
  std::uniform_real_distribution<float> uniform(0.05f, 1.0f);
  CtcLogProbRows rows(frames, std::vector<float>(width));
  for (auto& row : rows) {
    float sum = 0;
    // Coarse values are round(u·3)+1 for u in [0.05, 1), so only 1 to 4 occur and equal totals are
    // common.
    for (auto& x : row) sum += (x = coarse ? std::round(uniform(random) * 3) + 1 : uniform(random));
    for (auto& x : row) x = std::log(x / sum);
  }
  return rows;
}

// With no model, this checks only prefix merging, ties and pruning against the copying reference,
// for widths from 1 to 16.
TEST(CtcBeamSearch, SharedPrefixesGiveWhatCopiedPrefixesGave) {
  const TokenPieces vocabulary{{1, M + "a"}, {2, "b"}, {3, M + "c"}, {4, "d"}, {5, M + "e"}};
  struct Case {
    size_t frames, width, candidates;
    bool coarse;
  } cases[] = {{1, 1, 1, false}, {12, 1, 5, false}, {40, 4, 2, false}, {40, 8, 5, true},
               {80, 3, 3, true}, {120, 16, 4, false}, {60, 2, 5, true},
               // Long enough that the extensions the beam dropped are released several times
               // (past 4,096 prefixes, then each time their number doubles).
               {700, 4, 5, false}, {700, 6, 5, true}, {400, 16, 5, false}};
  std::mt19937 random(11);
  for (const auto& c : cases) {
    // Six columns: the blank at 0 and ids 1 to 5.
    const auto rows = randomRows(random, c.frames, 6, c.coarse);
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, static_cast<int64_t>(c.width), 0, 0, 0,
                            static_cast<int64_t>(c.candidates)),
              copyingBeamSearch(rows, vocabulary, nullptr, c.width, 0, 0, 0, c.candidates))
        << c.frames << " frames, width " << c.width << ", " << c.candidates << " candidates";
  }
}

// With a word model the hypotheses carry their words only as far as the model's longest word;
// past it every word scores as unknown. Words here grow past it all the time: a heavy weight
// makes the search shun word ends (each unknown word costs much), without markers one word runs
// through the whole recording; a light weight with a bonus lets the model's words form.
TEST(CtcBeamSearch, WordsPastTheModelsLongestScoreAsTheWholeWordsDid) {
  // A bare marker ends a word and starts none; id 7 has no piece.
  const TokenPieces marked{{1, M + "a"}, {2, "b"}, {3, M + "c"}, {4, "d"}, {5, M + "e"}, {6, M}};
  // No piece carries a marker, so every word stays open until the final flush and runs the length
  // of the recording.
  const TokenPieces unmarked{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "bd"}};
  parlune::testing::TempDir dir("ctc-lm-copying");
  // The longest words stand only in bigrams, one on each side.
  parlune::testing::writeFile(dir / "lm.arpa",
                              "\\1-grams:\n-1\ta\t-0.4\n-1.3\tab\t-0.2\n-0.7\tabd\n-1.1\tc\t-0.5\n"
                              "-1.6\tcd\n-0.9\te\t-0.1\n-2\teb\n\n"
                              "\\2-grams:\n-0.2\ta\tc\n-0.3\tab\te\n-0.1\tc\tabdbd\n-0.4\tabdbdb\te\n"
                              "-0.6\te\ta\n\\end\\\n");
  const auto lm = ARPALanguageModel::load(dir / "lm.arpa");
  // Words of two pieces, common here, known only as one side of a bigram or the other.
  parlune::testing::writeFile(dir / "pairs.arpa",
                              "\\1-grams:\n-1\ta\t-0.3\n-1.2\tc\t-0.6\n-0.8\te\n\n"
                              "\\2-grams:\n-0.1\ta\tab\n-0.2\tab\tc\n-0.1\tc\tcd\n-0.3\te\tab\n-0.2\tcd\te\n"
                              "\\end\\\n");
  const auto pairs = ARPALanguageModel::load(dir / "pairs.arpa");
  const ARPALanguageModel empty;
  struct Case {
    const char* label;
    const TokenPieces& vocabulary;
    const ARPALanguageModel* lm;
    size_t frames, width, candidates;
    float weight, bonus;
    bool coarse;
  } cases[] = {
      {"markers", marked, &lm, 60, 4, 4, 0.5f, 1.0f, false},
      {"markers, wide", marked, &lm, 200, 16, 7, 0.1f, 1.5f, false},
      {"markers, ties", marked, &lm, 120, 6, 5, 1.0f, 0.0f, true},
      {"markers, words held back", marked, &lm, 300, 8, 7, 2.0f, -1.0f, false},
      {"markers, long", marked, &lm, 700, 4, 5, 0.05f, 1.0f, true},
      {"markers, empty model", marked, &empty, 150, 8, 7, 0.5f, 1.0f, false},
      {"markers, longer words only in bigrams", marked, &pairs, 200, 8, 7, 0.1f, 1.0f, false},
      {"markers, longer words only in bigrams, ties", marked, &pairs, 300, 4, 5, 0.05f, 2.0f, true},
      {"no markers", unmarked, &lm, 200, 8, 7, 0.5f, 1.0f, false},
      {"no markers, ties", unmarked, &lm, 400, 4, 7, 1.0f, 1.0f, true},
  };
  std::mt19937 random(5);
  for (const auto& c : cases) {
    // Eight columns: the blank at 0 and ids 1 to 7, where id 7 has no piece in either vocabulary.
    const auto rows = randomRows(random, c.frames, 8, c.coarse);
    EXPECT_EQ(ctcBeamSearch(rows, c.vocabulary, c.lm, static_cast<int64_t>(c.width), c.weight, c.bonus, 0,
                            static_cast<int64_t>(c.candidates)),
              copyingBeamSearch(rows, c.vocabulary, c.lm, c.width, c.weight, c.bonus, 0, c.candidates))
        << c.label;
  }
}

}  // namespace
}  // namespace sonalith
