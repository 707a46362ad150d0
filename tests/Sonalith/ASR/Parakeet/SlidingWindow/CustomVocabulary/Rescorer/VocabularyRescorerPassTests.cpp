// The rescoring passes over CTC matrices built from alignments: the constrained comparison,
// the term-centric search, the spotter-anchored rescue, arbitration and the evidence trail.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcAlignment.hpp"

namespace sonalith {
namespace {

using R = VocabularyRescorer;
using Range = R::Range;
using Origin = R::CandidateOrigin;
using Outcome = R::LegacyApplicationOutcome;
using testing::align;
using testing::AlignedTranscript;
using testing::AlignedWord;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A function-local static, so the CTC token set is loaded once and every helper encodes with the
// same tokenizer; rescorerOf copies it into an optional.
const CtcTokenizer& tokenizer() {
  static const CtcTokenizer t = CtcTokenizer::load(testing::ctcSet());
  return t;
}

// One vocabulary term for a test. An empty alias list is passed on as no aliases, and an unset
// minSimilarity gives the term no threshold of its own.
struct TermSpec {
  std::string text;
  std::vector<std::string> aliases = {};
  std::optional<float> minSimilarity = std::nullopt;
};

// Builds one vocabulary term per spec, in spec order, with its tokens encoded from the term text
// by the shared tokenizer.
CustomVocabularyContext vocabularyOf(const std::vector<TermSpec>& specs) {
  CustomVocabularyContext v;
  for (const auto& s : specs) {
    v.terms.emplace_back(s.text, std::nullopt,
                         s.aliases.empty() ? std::nullopt : std::optional<std::vector<std::string>>(s.aliases),
                         std::nullopt, tokenizer().encode(s.text), s.minSimilarity);
  }
  return v;
}

// Builds a rescorer around a keyword spotter given an empty first argument and the blank token id.
// Passing withTokenizer as false leaves the rescorer without a tokenizer, so evaluateCTCMatch
// answers "No tokenizer available".
R rescorerOf(const std::vector<TermSpec>& specs, R::Config config = {}, bool withTokenizer = true) {
  return R(CtcKeywordSpotter({}, testing::kCtcBlank), vocabularyOf(specs),
           withTokenizer ? std::optional<CtcTokenizer>(tokenizer()) : std::nullopt, config);
}

// The session's weights: cbw 4.5, a margin of 0.5 s.
R::RescoreOutput rescore(const R& r, const AlignedTranscript& a, float minSimilarity = 0.52f) {
  // Feeds the alignment's text, token timings, per-frame log probabilities and frame duration
  // straight into the full pass. Only the similarity threshold varies between tests.
  return r.ctcTokenRescore(a.text, a.tokenTimings, a.logProbs(), a.frameDuration, 4.5f, 0.5, minSimilarity);
}
// Takes the same arguments as rescore but returns the per-candidate evidence trail rather than the
// rewritten text.
R::CandidateEvidenceOutput evidence(const R& r, const AlignedTranscript& a, float minSimilarity = 0.52f) {
  return r.ctcTokenEvaluateCandidates(a.text, a.tokenTimings, a.logProbs(), a.frameDuration, 4.5f, 0.5,
                                      minSimilarity);
}

// Hand-builds a candidate over the words first to first+count-1, with the phrase joined by single
// spaces. count must be at least one and the span must lie inside the words, since the end time is
// read from the last word of the span.
R::CTCMatchCandidate candidateOver(const AlignedTranscript& a, const std::string& term, size_t first,
                                   size_t count) {
  const auto words = R::buildWordTimings(a.tokenTimings);
  R::CTCMatchCandidate c;
  c.vocabTerm = term;
  c.vocabTokens = tokenizer().encode(term);
  c.spanLength = static_cast<int64_t>(count);
  for (size_t k = first; k < first + count; ++k) {
    if (!c.originalPhrase.empty()) c.originalPhrase += ' ';
    c.originalPhrase += words[k].word;
    c.spanIndices.push_back(static_cast<int64_t>(k));
  }
  c.spanStartTime = words[first].startTime;
  c.spanEndTime = words[first + count - 1].endTime;
  return c;
}

// In each AlignedWord the first string is what the audio holds and the second is what the
// transcript shows. Here the audio spells the term in one alignment and the transcript's own word
// in the other, while the transcript text is the same in both.
TEST(VocabularyRescorerMatch, TheAudioDecidesBetweenTermAndWords) {
  const R r = rescorerOf({{"Kubernetes"}});
  const auto heardTerm = align(tokenizer(), {{"i"}, {"use"}, {"kubernetes", "kubernetis"}});
  const auto heardWords = align(tokenizer(), {{"i"}, {"use"}, {"kubernetis"}});
  const auto won = r.evaluateCTCMatch(candidateOver(heardTerm, "Kubernetes", 2, 1), heardTerm.logProbs(),
                                      heardTerm.frameDuration, 4.5f, 0.5);
  EXPECT_TRUE(won.shouldReplace);
  EXPECT_TRUE(won.comparisonWasPerformed);
  EXPECT_EQ(won.replacement, "Kubernetes");
  EXPECT_TRUE(won.reason.starts_with("CTC-vs-CTC: 'Kubernetes'=")) << won.reason;
  EXPECT_NE(won.reason.find(" > 'kubernetis'="), std::string::npos) << won.reason;
  // Guards the three dereferences below; all three diagnostics must be present once a comparison
  // was performed.
  ASSERT_TRUE(won.rawVocabularyCTCScore && won.rawOriginalCTCScore && won.effectiveBoost);
  // The audio holds exactly the term's tokens, so their log probability is close to zero, while
  // the transcript's spelling scores below -1.
  EXPECT_NEAR(*won.rawVocabularyCTCScore, 0.0f, 1e-3f);
  EXPECT_LT(*won.rawOriginalCTCScore, -1.0f);
  // The boosted score is the raw term score plus the effective boost, with nothing else added.
  EXPECT_FLOAT_EQ(won.boostedVocabScore, *won.rawVocabularyCTCScore + *won.effectiveBoost);

  const auto lost = r.evaluateCTCMatch(candidateOver(heardWords, "Kubernetes", 2, 1), heardWords.logProbs(),
                                       heardWords.frameDuration, 4.5f, 0.5);
  EXPECT_FALSE(lost.shouldReplace);
  EXPECT_TRUE(lost.comparisonWasPerformed);
  // With the audio holding "kubernetis", the boosted term still scores no higher than the words,
  // and the reason flips to "<=".
  EXPECT_NE(lost.reason.find(" <= 'kubernetis'="), std::string::npos) << lost.reason;
}

TEST(VocabularyRescorerMatch, ReasonsReplacementsAndEdges) {
  const R r = rescorerOf({{"Kubernetes"}});
  // One spoken word is transcribed as two, so spans over word indices 0 and 1 cover the whole of
  // the audio's "kubernetes".
  const auto a = align(tokenizer(), {{"kubernetes", "Kuber netties"}});
  const auto probs = a.logProbs();

  // A two-word span says so; a capitalized first word capitalizes a lower-case term.
  auto c = candidateOver(a, "kubernetes", 0, 2);
  // The two-word span marks its reason as multi-word. Because the first original word "Kuber" is
  // capitalized, the lower-case term comes back capitalized, while the all-caps term on the next
  // lines is kept exactly as written.
  const auto multi = r.evaluateCTCMatch(c, probs, a.frameDuration, 4.5f, 0.5);
  EXPECT_TRUE(multi.reason.starts_with("CTC-vs-CTC (multi-word): 'kubernetes'=")) << multi.reason;
  EXPECT_EQ(multi.replacement, "Kubernetes");
  c.vocabTerm = "KUBERNETES";
  EXPECT_EQ(r.evaluateCTCMatch(c, probs, a.frameDuration, 4.5f, 0.5).replacement, "KUBERNETES");

  // Equal scores keep the words: the same tokens on both sides with no boost.
  const auto same = align(tokenizer(), {{"kubernetes"}});
  auto tie = candidateOver(same, "kubernetes", 0, 1);
  // With a boost of 0.0 the two identical token sequences score the same. A tie keeps the words,
  // and the scores are printed to two decimals.
  const auto tied = r.evaluateCTCMatch(tie, same.logProbs(), same.frameDuration, 0.0f, 0.5);
  EXPECT_FALSE(tied.shouldReplace);
  EXPECT_EQ(tied.reason, "CTC-vs-CTC: 'kubernetes'=0.00 <= 'kubernetes'=0.00");

  // A span at the start with a margin beyond it, and one at the end, clamp their windows.
  const auto edges = align(tokenizer(), {{"sonalith", "sonalit"}, {"corvanti", "corvanty"}}, 0.08, 0);
  for (size_t word : {0u, 1u}) {
    const auto result = r.evaluateCTCMatch(candidateOver(edges, word == 0 ? "sonalith" : "corvanti", word, 1),
                                           edges.logProbs(), edges.frameDuration, 4.5f, 5.0);
    EXPECT_TRUE(result.shouldReplace) << word;
    EXPECT_NEAR(*result.rawVocabularyCTCScore, 0.0f, 1e-3f) << word;
  }

  // Words of punctuation only have no tokens to compare.
  auto marks = candidateOver(a, "Kubernetes", 0, 1);
  marks.originalPhrase = "?!";
  const auto noWords = r.evaluateCTCMatch(marks, probs, a.frameDuration, 4.5f, 0.5);
  EXPECT_FALSE(noWords.comparisonWasPerformed);
  EXPECT_EQ(noWords.reason, "Empty tokens for original phrase");
  EXPECT_EQ(noWords.effectiveBoost, std::nullopt);

  // Without a tokenizer nothing is compared.
  const R bare = rescorerOf({{"Kubernetes"}}, {}, false);
  const auto none = bare.evaluateCTCMatch(candidateOver(a, "Kubernetes", 0, 2), probs, a.frameDuration, 4.5f, 0.5);
  EXPECT_FALSE(none.shouldReplace);
  EXPECT_FALSE(none.comparisonWasPerformed);
  EXPECT_EQ(none.reason, "No tokenizer available");
  EXPECT_EQ(none.originalScore, -kInf);
  EXPECT_EQ(none.effectiveBoost, std::nullopt);
  EXPECT_EQ(none.replacement, "Kubernetes");

  // Original words that do not fit the window lose to any finite term score.
  auto tight = candidateOver(a, "kuber", 0, 1);
  tight.vocabTokens = tokenizer().encode("ku");
  tight.originalPhrase = "kubernetesandmanymoreletters";
  const auto unfit = r.evaluateCTCMatch(tight, probs, a.frameDuration, 4.5f, 0.0);
  EXPECT_TRUE(unfit.shouldReplace);
  EXPECT_EQ(unfit.originalScore, -kInf);
  EXPECT_EQ(unfit.rawOriginalCTCScore, std::nullopt);
}

// Token ranges are half-open and chain only when one ends where the next begins. For example, a is
// {0,2} and b is {2,3}, so the span {0,1} gives {0,3}. Word c has no tokens, and d {4,5} followed
// by e {6,7} leaves a gap at 5.
TEST(VocabularyRescorerMatch, TokenRangeOfASpan) {
  const std::vector<R::WordTiming> words{
      {"a", 0, 1, Range{0, 2}}, {"b", 1, 2, Range{2, 3}}, {"c", 2, 3, std::nullopt}, {"d", 3, 4, Range{4, 5}},
      {"e", 4, 5, Range{6, 7}}};
  struct Case {
    std::vector<int64_t> indices;
    std::optional<Range> expected;
  };
  for (const auto& c : std::vector<Case>{{{0, 1}, Range{0, 3}},
                                         {{0}, Range{0, 2}},
                                         {{}, std::nullopt},
                                         {{1, 2}, std::nullopt},   // a word without tokens
                                         {{3, 4}, std::nullopt},   // ranges with a gap
                                         {{1, 0}, std::nullopt},   // not ascending
                                         {{0, 2}, std::nullopt},   // not consecutive
                                         {{4, 5}, std::nullopt}}) {  // beyond the words
    // Only the index count is streamed on failure, so identify a failing case by its size.
    EXPECT_EQ(R::tokenRange(c.indices, words), c.expected) << c.indices.size();
  }
}

TEST(VocabularyRescorerMatch, LengthAndStopwordRules) {
  // A short word against a much longer one raises the threshold to 0.8, but a threshold that is
  // already higher (0.9) is kept. The near-equal pair keeps 0.55, and so does tundra against
  // tundrawillow, whose lengths differ by more than four.
  EXPECT_FLOAT_EQ(R::checkLengthRatioRules("cat", "catalog", 0.4f, 0.55f), 0.8f);
  EXPECT_FLOAT_EQ(R::checkLengthRatioRules("cat", "catalog", 0.4f, 0.9f), 0.9f);
  EXPECT_FLOAT_EQ(R::checkLengthRatioRules("catalogs", "catalog", 0.9f, 0.55f), 0.55f);
  EXPECT_FLOAT_EQ(R::checkLengthRatioRules("tundra", "tundrawillow", 0.5f, 0.55f), 0.55f);  // more than 4

  struct Case {
    std::vector<std::string> span;
    bool skip;
    float threshold;
  };
  // A stopword standing alone is skipped. A two-word span starting with "of" or "the" raises the
  // threshold to 0.85, but one starting with "see" keeps 0.6. "The," behaves like "the" because
  // the first word is normalized before the check.
  for (const auto& c : std::vector<Case>{{{"the"}, true, 0.6f},
                                         {{"see"}, true, 0.6f},
                                         {{"kuber"}, false, 0.6f},
                                         {{"of", "the"}, false, 0.85f},
                                         {{"see", "kuber"}, false, 0.6f},
                                         {{"The,", "kuber"}, false, 0.85f}}) {
    // The normalized first word, the span's word count and the raw span words are passed in, with
    // "term" as the vocabulary text and 0.6 as the base threshold.
    const auto d = R::checkStopwordRules(R::normalizeForSimilarity(c.span.front()),
                                         static_cast<int64_t>(c.span.size()), c.span, "term", 0.6f);
    EXPECT_EQ(d.shouldSkip, c.skip) << c.span.front();
    EXPECT_FLOAT_EQ(d.adjustedMinSimilarity, c.threshold) << c.span.front();
  }
  // The stopword set sizes are pinned here, so adding or removing an entry in either list breaks
  // this test.
  EXPECT_EQ(R::stopwords().size(), 122u);
  EXPECT_EQ(R::multiWordStopwords().size(), 83u);
  EXPECT_TRUE(R::multiWordStopwords().contains("why"));
  EXPECT_FALSE(R::multiWordStopwords().contains("thought"));
}

// Each replaced word takes its case from the term and its punctuation from the transcript.
// Brackets, trailing marks and a possessive "'s" carry over onto the term.
TEST(VocabularyRescorerPass, MisheardWordsBecomeTheirTermsWithTheirPunctuation) {
  const R r = rescorerOf({{"Kubernetes"}, {"Postgres"}, {"AT&T"}});
  struct Case {
    std::vector<AlignedWord> words;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {{{"i"}, {"use"}, {"kubernetes", "kubernetis."}}, "i use Kubernetes."},
           {{{"kubernetes", "Kubernetis,"}, {"then"}, {"postgres", "postgress!"}}, "Kubernetes, then Postgres!"},
           {{{"we"}, {"postgres", "post gres"}, {"here"}}, "we Postgres here"},
           {{{"kubernetes", "(kuber netties)"}}, "(Kubernetes)"},
           // The audio holds the transcript's own word: it stays.
           {{{"i"}, {"use"}, {"kubernetis", "kubernetis."}}, "i use kubernetis."},
           // A possessive stays on the term.
           {{{"we"}, {"called"}, {"at&t's", "at and t's"}}, "we called AT&T's"},
           {{{"we"}, {"called"}, {"at&t's", "at&t's."}}, "we called AT&T's."},
           {{{"kubernetes's", "kubernetis's"}, {"pods"}}, "Kubernetes's pods"},
       }) {
    const auto a = align(tokenizer(), c.words);
    const auto out = rescore(r, a);
    EXPECT_EQ(out.text, c.expected) << a.text;
    // wasModified must agree with whether the text changed, including the case where the audio
    // holds the transcript's own word.
    EXPECT_EQ(out.wasModified, out.text != a.text) << a.text;
  }

  // A replacement that spans two transcript words records both of them, space included, as its
  // original word.
  const auto a = align(tokenizer(), {{"we"}, {"postgres", "post gres"}});
  const auto out = rescore(r, a);
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_EQ(out.replacements[0].originalWord, "post gres");
  EXPECT_EQ(out.replacements[0].replacementWord, "Postgres");
  EXPECT_TRUE(out.replacements[0].shouldReplace);
  EXPECT_TRUE(out.replacements[0].reason.starts_with("CTC-vs-CTC (multi-word): 'Postgres'="));
}

TEST(VocabularyRescorerPass, EmptyInputsAndNoWinner) {
  const R r = rescorerOf({{"Kubernetes"}});
  const auto a = align(tokenizer(), {{"hello"}, {"world"}});
  // Empty token timings return the input text exactly as given, double space included, with no
  // replacements or evidence.
  EXPECT_EQ(r.ctcTokenRescore("as  typed", {}, a.logProbs(), 0.08, 4.5f, 0.5, 0.52f),
            (R::RescoreOutput{"as  typed", {}, false, {}}));
  // Empty log probabilities likewise return the text untouched.
  EXPECT_EQ(r.ctcTokenRescore("as  typed", a.tokenTimings, {}, 0.08, 4.5f, 0.5, 0.52f).text, "as  typed");
  EXPECT_EQ(r.ctcTokenEvaluateCandidates("as typed", {}, a.logProbs(), 0.08, 4.5f, 0.5, 0.52f),
            (R::CandidateEvidenceOutput{"as typed", {}, {}}));
  // Nothing won: the words come back joined by single spaces.
  const auto out = r.ctcTokenRescore("hello,   world", a.tokenTimings, a.logProbs(), 0.08, 4.5f, 0.5, 0.52f);
  EXPECT_EQ(out, (R::RescoreOutput{"hello world", {}, false, {}}));
}

// Which (origin, phrase) pairs a run evaluated, in order.
std::vector<std::pair<Origin, std::string>> evaluated(const R::CandidateEvidenceOutput& e) {
  // Flattens the evidence into its evaluation order, so whole-list comparisons also check the
  // order in which spans were searched.
  std::vector<std::pair<Origin, std::string>> out;
  for (const auto& c : e.candidates) out.emplace_back(c.origin, c.basePhrase);
  return out;
}

TEST(VocabularyRescorerPass, WhichSpansAreSearched) {
  R::Config noRescue;
  noRescue.spotterRescueEnabled = false;
  // Five identical words, so the number of candidate spans depends only on how many span lengths
  // an alias causes to be searched.
  const auto a = align(tokenizer(), {{"abcd"}, {"abcd"}, {"abcd"}, {"abcd"}, {"abcd"}});
  using E = std::vector<std::pair<Origin, std::string>>;
  const auto multi = Origin::termCentricMultiWord;
  const std::string two = "abcd abcd", three = "abcd abcd abcd", four = "abcd abcd abcd abcd";
  // Every span of the searched lengths clears 0.55 against these aliases.
  struct Case {
    TermSpec term;
    E expected;
  };
  // A two-word alias searches spans of two and three words: 5-2+1 = 4 spans of two and 5-3+1 = 3
  // of three. A three-word alias searches lengths three and four, giving 3 and 2 spans.
  for (const auto& c : std::vector<Case>{
           {{"abce", {two}, 0.0f},
            {{multi, two}, {multi, two}, {multi, two}, {multi, two}, {multi, three}, {multi, three}, {multi, three}}},
           {{"abce", {three}, 0.0f}, {{multi, three}, {multi, three}, {multi, three}, {multi, four}, {multi, four}}},
           // Only a five-word phrase: the term is not searched at all, single words included.
           {{"abce", {"abcd abcd abcd abcd abcd"}, 0.0f}, {}},
       }) {
    const R r = rescorerOf({c.term}, noRescue);
    auto got = evaluated(evidence(r, a));
    // The filter applies only when candidates are expected. The five-word case compares the
    // unfiltered list, which proves that no origin at all is searched.
    if (!c.expected.empty()) std::erase_if(got, [](const auto& p) { return p.first != Origin::termCentricMultiWord; });
    EXPECT_EQ(got, c.expected) << c.term.aliases.front();
  }
}

TEST(VocabularyRescorerPass, CompoundsAndGuards) {
  R::Config noRescue;
  noRescue.spotterRescueEnabled = false;
  const auto single = Origin::termCentricSingleWord;
  using E = std::vector<std::pair<Origin, std::string>>;
  struct Case {
    const char* name;
    std::vector<TermSpec> terms;
    std::vector<AlignedWord> words;
    E expected;
  };
  for (const auto& c : std::vector<Case>{
           {"post alone fails, the compound post gres wins",
            {{"postgres"}}, {{"postgres", "post gres"}}, {{single, "post gres"}}},
           // A high threshold that only a whole spelling reaches shows which compounds are tried.
           {"no three-piece compound below eight characters",
            {{"sorrels", {}, 0.95f}}, {{"sorrels", "sor re ls"}}, {}},
           {"three pieces for a long term",
            {{"marigolds", {}, 0.95f}}, {{"marigolds", "mari go lds"}}, {{single, "mari go lds"}}},
           {"no compound under four characters",
            {{"abc", {}, 0.95f}}, {{"abc", "a bc"}}, {}},
           {"a next word that matches on its own forms no compound",
            {{"kubernetes"}}, {{"ku"}, {"kubernetes", "kubernetis"}}, {{single, "kubernetis"}}},
           {"an alias spelling may be replaced by the canonical text",
            {{"Sonalith", {"sonalyth"}}}, {{"sonalith", "sonalyth"}}, {{single, "sonalyth"}}},
           {"another term's spelling is left alone",
            {{"Sonalith"}, {"sonalit"}}, {{"sonalit"}}, {}},
           {"a stopword is never a single-word candidate",
            {{"thee"}}, {{"the"}}, {}},
       }) {
    const R r = rescorerOf(c.terms, noRescue);
    // A single threshold of 0.55 is used for every case, so the guards and not the threshold
    // decide which candidates appear.
    EXPECT_EQ(evaluated(evidence(r, align(tokenizer(), c.words), 0.55f)), c.expected) << c.name;
  }
}

TEST(VocabularyRescorerRescue, WordsOfADetection) {
  // w6 lies between w4 and w5 in time but comes last in index order. A detection from 3.2 to 5.9
  // therefore overlaps words 3, 4 and 6, and only the first consecutive run, {3,4}, is returned.
  const std::vector<R::WordTiming> words{{"w0", 0.0, 1.0}, {"w1", 1.0, 2.0}, {"w2", 2.0, 3.0},
                                         {"w3", 3.0, 4.0}, {"w4", 4.0, 5.0}, {"w5", 6.0, 7.0},
                                         {"w6", 5.5, 5.8}};
  struct Case {
    double start, end;
    std::vector<int64_t> expected;
  };
  for (const auto& c : std::vector<Case>{{1.5, 2.5, {1, 2}},
                                         {2.0, 2.0, {}},         // not an interval
                                         {3.2, 5.9, {3, 4}},     // 5 ends before, 6 overlaps: the first run
                                         {0.2, 0.4, {0}}}) {
    EXPECT_EQ(R::wordIndices(words, c.start, c.end, 0.5), c.expected) << c.start;
  }
  // Touching no word: the nearest centre, within the radius.
  const std::vector<R::WordTiming> apart{{"a", 0.0, 0.2}, {"b", 5.0, 6.0}};
  // Word a's centre is at 0.1. The detection centred at 0.5 is 0.4 away, within the 0.5 radius;
  // the one centred at 0.7 is 0.6 away, outside it.
  EXPECT_EQ(R::wordIndices(apart, 0.45, 0.55, 0.5), (std::vector<int64_t>{0}));  // 0.4 from a's centre
  EXPECT_EQ(R::wordIndices(apart, 0.65, 0.75, 0.5), (std::vector<int64_t>{}));   // 0.6
  const std::vector<R::WordTiming> gap{{"a", 0.0, 1.0}, {"b", 2.0, 3.0}};
  EXPECT_EQ(R::wordIndices({}, 0, 1, 0.5), (std::vector<int64_t>{}));
  // The point 1.5 is 1.0 from both centres, at 0.5 and 2.5, and the tie goes to the lower index.
  const auto tie = R::nearestWord(gap, 1.5);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->index, 0);  // equally near: the first
  EXPECT_DOUBLE_EQ(tie->distance, 1.0);
  EXPECT_EQ(R::nearestWord({}, 1.0), std::nullopt);
}

// The transcript shows "zebra" where the audio holds the term, a word too unlike the term for the
// similarity passes. Only the spotter-anchored rescue brings it back, and the vocabulary has ten
// terms.
TEST(VocabularyRescorerRescue, TheSpotterRescuesWordsThatLookNothingLikeTheTerm) {
  const auto a = align(tokenizer(), {{"we"}, {"sonalith", "zebra"}, {"ship"}});
  const std::vector<TermSpec> terms{{"Sonalith"}, {"Marigold"}, {"Pelican"}, {"Saffron"}, {"Juniper"},
                                    {"Lantern"},  {"Orchid"},   {"Rhubarb"}, {"Thistle"}, {"Willow"}};
  const auto out = rescore(rescorerOf(terms), a);
  EXPECT_EQ(out.text, "we Sonalith ship");
  const auto e = evidence(rescorerOf(terms), a);
  ASSERT_EQ(e.candidates.size(), 1u);
  EXPECT_EQ(e.candidates[0].origin, Origin::spotterRescue);
  EXPECT_EQ(e.candidates[0].wordRange, (Range{1, 2}));
  // The ranges are half-open: word 1 alone, and bytes 3 to 8, which hold "zebra" in "we zebra
  // ship".
  EXPECT_EQ(e.candidates[0].baseTextUTF8Range, (Range{3, 8}));

  // Eleven terms: no rescue. Switched off: none either.
  auto eleven = terms;
  eleven.push_back({"Meadow"});
  EXPECT_EQ(rescore(rescorerOf(eleven), a).text, "we zebra ship");
  R::Config off;
  off.spotterRescueEnabled = false;
  EXPECT_EQ(rescore(rescorerOf(terms, off), a).text, "we zebra ship");
  // A floor above the words' similarity, or the term's own threshold, keeps them.
  R::Config floor;
  // A rescue floor of 0.3 is set above the similarity of "zebra" to the term, so the word stays.
  floor.spotterRescueMinSimilarity = 0.3f;
  EXPECT_EQ(rescore(rescorerOf(terms, floor), a).text, "we zebra ship");
  auto strict = terms;
  strict[0].minSimilarity = 0.7f;
  const auto close = align(tokenizer(), {{"we"}, {"sonalith", "sonnylit"}});  // 0.625 similar
  // The term's own 0.7 threshold is above the 0.625 similarity, so the rescue is blocked even
  // though the call passes 0.6.
  EXPECT_EQ(rescore(rescorerOf(strict), close, 0.6f).text, "we sonnylit");
  // Without a threshold of the term's own, the rescue replaces the word even when the pass
  // threshold is 0.9, above the word's similarity.
  EXPECT_EQ(rescore(rescorerOf(terms), close, 0.9f).text, "we Sonalith");  // the rescue, past 0.9
}

TEST(VocabularyRescorerRescue, Guards) {
  // The word counts of the rescue's candidates.
  auto rescued = [](const R::CandidateEvidenceOutput& e) {
    std::vector<int64_t> spans;
    for (const auto& c : e.candidates) {
      if (c.origin == Origin::spotterRescue) spans.push_back(c.wordRange.upper - c.wordRange.lower);
    }
    return spans;
  };
  struct Case {
    const char* name;
    std::vector<AlignedWord> words;
    std::vector<int64_t> spans;
  };
  const std::vector<TermSpec> terms{{"Sonalith", {"sona lith"}}, {"Corvanti"}};
  // Threshold 0.9 in each case. A rescue candidate appears only if its span has at least one
  // non-stopword and does not read as the term, its alias or another term.
  for (const auto& c : std::vector<Case>{
           {"a span of stopwords only", {{"sonalith", "of the"}}, {}},
           {"one word that is not a stopword is enough", {{"sonalith", "the kuber"}}, {2}},
           {"a span that reads as the term's alias", {{"sonalith", "sona lith"}}, {}},
           {"a span that spells another term", {{"sonalith", "corvanti"}}, {}},
           {"a span that spells the term", {{"sonalith", "Sonalith"}}, {}},
       }) {
    EXPECT_EQ(rescued(evidence(rescorerOf(terms), align(tokenizer(), c.words), 0.9f)), c.spans) << c.name;
  }
  // Five words under one detection are too many; a shorter detection of the same term, one
  // wrong frame short of the whole, still maps to four.
  const auto five = evidence(rescorerOf(terms), align(tokenizer(), {{"sonalith", "ab cd ef gh ij"}}), 0.9f);
  // Only a four-word rescue candidate appears. The five-word span under the whole detection is not
  // evaluated.
  EXPECT_EQ(rescued(five), (std::vector<int64_t>{4}));
  // The same term over the same words is evaluated once, whatever its detections.
  const auto once = evidence(rescorerOf(terms), align(tokenizer(), {{"sonalith", "zebra"}}), 0.9f);
  // Several detections of the term over the one word still yield a single rescue candidate.
  EXPECT_EQ(rescued(once), (std::vector<int64_t>{1}));
}

R::PendingReplacement pendingOver(std::vector<int64_t> indices, float similarity, int64_t id,
                                  std::string term = "Term") {
  // A pending replacement that has already won its comparison, with the similarity set on both the
  // pending entry and its candidate, ready for arbitration.
  R::PendingReplacement p;
  p.candidateID = id;
  p.candidate.spanIndices = indices;
  p.candidate.spanLength = static_cast<int64_t>(indices.size());
  p.candidate.vocabTerm = term;
  p.result.shouldReplace = true;
  p.result.comparisonWasPerformed = true;
  p.result.replacement = term;
  p.similarity = similarity;
  p.candidate.similarity = similarity;
  return p;
}

std::vector<int64_t> acceptedIDs(const R::ReplacementArbitration& a) {
  std::vector<int64_t> ids;
  // Dereferences candidateID, which pendingOver always sets.
  for (const auto& p : a.accepted) ids.push_back(*p.candidateID);
  return ids;
}

TEST(VocabularyRescorerArbitration, BucketsThenShorterSpansThenSimilarity) {
  struct Case {
    const char* name;
    std::vector<R::PendingReplacement> pending;
    std::vector<int64_t> accepted;
  };
  // The case names pin the buckets: 0.94 lands in 19 and 0.92 in 18, while 0.84 and 0.86 share
  // one, as do 0.91 and 0.92. A higher bucket beats a shorter span, which in turn beats a higher
  // similarity, and a full tie keeps pending order.
  for (const auto& c : std::vector<Case>{
           {"0.94 is bucket 19, above 0.92 in 18", {pendingOver({1}, 0.92f, 0), pendingOver({1}, 0.94f, 1)}, {1}},
           {"one bucket: the one-word span wins", {pendingOver({1, 2}, 0.86f, 0), pendingOver({1}, 0.84f, 1)}, {1}},
           {"one bucket, one length: the higher similarity", {pendingOver({1}, 0.91f, 0), pendingOver({1}, 0.92f, 1)}, {1}},
           {"equal in all: pending order", {pendingOver({1}, 0.9f, 0), pendingOver({1}, 0.9f, 1)}, {0}},
           {"overlaps drop, disjoint spans stay",
            {pendingOver({1, 2}, 0.9f, 0), pendingOver({2, 3}, 0.9f, 1), pendingOver({5}, 0.6f, 2)}, {0, 2}},
       }) {
    EXPECT_EQ(acceptedIDs(R::arbitratePendingReplacements(c.pending, {})), c.accepted) << c.name;
  }
  // Passing {1} as the second argument drops the more similar pending over word 1, leaving only
  // the one over word 2.
  EXPECT_EQ(acceptedIDs(R::arbitratePendingReplacements({pendingOver({1}, 0.9f, 0), pendingOver({2}, 0.5f, 1)}, {1})),
            (std::vector<int64_t>{1}));
}

TEST(VocabularyRescorerArbitration, FinalizationAndEvidence) {
  std::vector<R::WordTiming> words{{"we", 0, 1}, {"kuber", 1, 2}, {"netties,", 2, 3}, {"ok", 3, 4}};
  R::CandidateEvidenceCollector collector;
  collector.baseText = "we kuber netties, ok";
  for (const auto& w : words) collector.baseWords.push_back(w.word);
  // The UTF-8 ranges of the words in "we kuber netties, ok" are {0,2}, {3,8}, {9,17} and {18,20}.
  collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);

  // Adds diagnostic scores and a legacy reason to a copy of the result, then records it. The
  // returned value is the collector's next ID: 0, 1, 2 in recording order.
  auto record = [&](const R::PendingReplacement& p) {
    auto result = p.result;
    result.rawVocabularyCTCScore = -1.0f;
    result.rawOriginalCTCScore = -6.0f;
    result.effectiveBoost = 4.5f;
    result.reason = "CTC-vs-CTC: 'x'=3.50 > 'y'=-6.00";
    return *R::recordCandidateEvidence(p.candidate, result, &collector);
  };
  auto two = pendingOver({1, 2}, 0.9f, 0, "Kubernetes");
  two.candidate.originalPhrase = "kuber netties,";
  auto overlapping = pendingOver({2, 3}, 0.8f, 1, "Nettie");
  overlapping.candidate.originalPhrase = "netties, ok";
  // Word indices 0 and 3 are not consecutive, so this evidence gets the empty word range {0,0} and
  // no byte range.
  auto apart = pendingOver({0, 3}, 0.7f, 2);  // not consecutive
  apart.candidate.originalPhrase = "we ok";
  EXPECT_EQ(record(two), 0);
  EXPECT_EQ(record(overlapping), 1);
  EXPECT_EQ(record(apart), 2);

  std::set<int64_t> replaced;
  std::vector<R::RescoringResult> results;
  // The overlapping candidate loses to the first. The first word of the span takes the term plus
  // the trailing comma, the second word is emptied, and both indices go into replaced.
  const auto out = R::finalizeReplacements({two, overlapping}, words, replaced, results, &collector);
  EXPECT_EQ(out.text, "we Kubernetes, ok");
  EXPECT_TRUE(out.wasModified);
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_EQ(out.replacements[0].originalWord, "kuber netties,");
  EXPECT_EQ(out.replacements[0].replacementWord, "Kubernetes");
  EXPECT_EQ(replaced, (std::set<int64_t>{1, 2}));
  EXPECT_EQ(words[2].word, "");

  const auto& e = collector.candidates;
  EXPECT_EQ(e[0].legacyOutcome, Outcome::applied);
  EXPECT_EQ(e[1].legacyOutcome, Outcome::supersededByOverlap);
  // The non-consecutive candidate was never passed to finalization, yet it is marked superseded as
  // well.
  EXPECT_EQ(e[2].legacyOutcome, Outcome::supersededByOverlap);
  EXPECT_EQ(e[0].wordRange, (Range{1, 3}));
  // The byte range ends at 16, before the trailing comma of "netties,". The overlapping
  // candidate's range, 9 to 20, keeps the comma inside it.
  EXPECT_EQ(e[0].baseTextUTF8Range, (Range{3, 16}));
  EXPECT_EQ(e[1].baseTextUTF8Range, (Range{9, 20}));
  EXPECT_EQ(e[2].wordRange, (Range{0, 0}));
  EXPECT_EQ(e[2].baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(e[0].reason, "CTC-vs-CTC: 'x'=3.50 > 'y'=-6.00");
}

TEST(VocabularyRescorerArbitration, EvidenceOutcomesAndReasons) {
  const R r = rescorerOf({{"Kubernetes"}});
  const auto a = align(tokenizer(), {{"kubernetes", "kuber"}});
  R::CandidateEvidenceCollector collector;
  struct Case {
    const char* phrase;
    Outcome outcome;
    const char* reason;
  };
  auto c = candidateOver(a, "Kubernetes", 0, 1);
  R::CTCMatchResult empty;
  // A result with no original tokens. The raw term score alone is not enough evidence, so it is
  // recorded as unavailable.
  empty.originalScore = -kInf;
  empty.rawVocabularyCTCScore = -0.5f;
  empty.replacement = "Kubernetes";
  empty.reason = "Empty tokens for original phrase";
  R::recordCandidateEvidence(c, empty, &collector);
  c.originalPhrase = "kubernetesandmanymoreletters";
  // The long phrase does not fit a window with no margin, so the comparison passes against a -inf
  // original score, and the recorded reason swaps the numeric text for a fixed message.
  const auto unfit = r.evaluateCTCMatch(c, a.logProbs(), a.frameDuration, 4.5f, 0.0);
  R::recordCandidateEvidence(c, unfit, &collector);
  ASSERT_EQ(collector.candidates.size(), 2u);
  EXPECT_EQ(collector.candidates[0].legacyOutcome, Outcome::unavailableEvidence);
  EXPECT_EQ(collector.candidates[0].reason, "Empty tokens for original phrase");
  EXPECT_FALSE(collector.candidates[0].comparisonPassed);
  EXPECT_EQ(collector.candidates[1].legacyOutcome, Outcome::applied);
  EXPECT_EQ(collector.candidates[1].reason,
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  // Without a collector nothing is recorded and no ID is returned.
  EXPECT_EQ(R::recordCandidateEvidence(c, unfit, nullptr), std::nullopt);

  struct ReasonCase {
    const char* legacy;
    bool performed, passed;
    const char* expected;
  };
  // A legacy reason containing -inf is replaced by a fixed message chosen by whether the
  // comparison was performed and whether it passed. "No tokenizer available" passes through
  // unchanged.
  for (const auto& rc : {
           ReasonCase{"CTC-vs-CTC: 'a'=1.00 > 'b'=-inf", true, true,
                      "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
           ReasonCase{"CTC-vs-CTC: 'a'=-inf <= 'b'=-inf", true, false,
                      "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
           ReasonCase{"x <= y", false, false, "CTC comparison unavailable: required finite score evidence was missing"},
           ReasonCase{"No tokenizer available", false, false, "No tokenizer available"},
       }) {
    EXPECT_EQ(R::nonNumericComparisonReason(rc.legacy, rc.performed, rc.passed), rc.expected) << rc.legacy;
  }
}

// Random transcripts in which some words are misheard forms of terms that the audio holds at
// their times: each becomes its term, no other word changes, order and punctuation stay.
TEST(VocabularyRescorerProperty, MisheardWordsAndOnlyThoseBecomeTerms) {
  // Six terms and filler words, so a filler can only change if it wrongly matches a term.
  const std::vector<std::string> terms{"Kubernetes", "Postgres", "Sonalith", "Tesselor", "Corvanti", "Marigold"};
  const std::vector<std::string> fillers{"we", "ship", "fix", "box", "idly", "jump", "hay", "quiz", "dwell",
                                         "hymn", "buzz", "fowl", "ivy", "wry", "myth", "lynx", "puffy"};
  std::vector<TermSpec> specs;
  for (const auto& t : terms) specs.push_back({t});
  const R r = rescorerOf(specs);
  // The fixed seed makes every run draw the same 120 transcripts, so a failure reproduces.
  std::mt19937 random(29);
  // Three of the six entries are empty, so half the words carry no punctuation.
  const std::string marks[] = {"", "", "", ",", ".", "!"};
  int replaced = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<AlignedWord> words;
    std::vector<std::string> expected;
    // Each transcript holds 3 to 14 words, both ends inclusive.
    const int count = std::uniform_int_distribution<int>(3, 14)(random);
    for (int k = 0; k < count; ++k) {
      const std::string mark = marks[random() % 6];
      // About one word in three is a misheard term, whose audio holds the normalized term.
      if (random() % 3 == 0) {
        const std::string& term = terms[random() % terms.size()];
        std::string lower = R::normalizeForSimilarity(term);
        std::string misheard = lower;
        // One substitution, away from the first letter.
        const size_t at = 1 + random() % (misheard.size() - 1);
        misheard[at] = misheard[at] == 'y' ? 'u' : 'y';
        words.push_back({lower, misheard + mark});
        expected.push_back(term + mark);
      } else {
        const std::string& w = fillers[random() % fillers.size()];
        words.push_back({w, w + mark});
        expected.push_back(w + mark);
      }
    }
    const auto a = align(tokenizer(), words);
    std::string want;
    // The expected text joins the words with single spaces, which matches how the pass rebuilds
    // text.
    for (const auto& w : expected) want += (want.empty() ? "" : " ") + w;
    const auto out = rescore(r, a);
    ASSERT_EQ(out.text, want) << a.text;
    replaced += static_cast<int>(out.replacements.size());
  }
  // More than 100 replacements over the 120 rounds are required, so the text check cannot pass by
  // replacing nothing.
  EXPECT_GT(replaced, 100);
}

}  // namespace
}  // namespace sonalith
