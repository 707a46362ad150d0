// The rescorer's text utilities and configuration: worked values as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerPrepared.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace sonalith {
namespace {

using R = VocabularyRescorer;
using Range = R::Range;

// Similarity is one minus the edit distance over the longer length, counted in characters after
// case folding and canonical normalization. For "kitten" and "sitting" that is 3 edits over 7. For
// "kubernetis" and "kubernetes" it is 1 over 10, giving 0.9. The flag plus "x" is two characters
// against one, with one deletion, giving 0.5. Two empty texts count as identical, while one empty
// text against "abc" scores 0.
TEST(VocabularyRescorerText, StringSimilarity) {
  struct Case {
    const char* a;
    const char* b;
    float expected;
  };
  for (const auto& c : {
           Case{"", "", 1.0f},
           Case{"abc", "", 0.0f},
           Case{"Hello", "hello", 1.0f},
           Case{"kitten", "sitting", 1.0f - 3.0f / 7.0f},
           Case{"kubernetis", "kubernetes", 0.9f},
           // Canonically equivalent spellings are one character; a flag emoji is one character.
           Case{"caf\u00e9", "cafe\u0301", 1.0f},
           Case{"\U0001F1E9\U0001F1EAx", "x", 0.5f},
           Case{"\u00c9COLE", "\u00e9cole", 1.0f},
       }) {
    // Streaming both inputs labels a failing row, because a loop over an initializer list gives no
    // row number.
    EXPECT_FLOAT_EQ(R::stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // The passes compare prepared texts; they must agree with the public measure.
    EXPECT_FLOAT_EQ(similarity(similarityText(c.a), similarityText(c.b)), c.expected) << c.a << " / " << c.b;
  }
  // Compounds join prepared pieces; across a junction that merges characters they are rebuilt.
  EXPECT_EQ(concatenated(similarityText("post"), similarityText("gres"), "postgres").units,
            similarityText("postgres").units);
  // The second piece starts with a combining acute, so joining at the junction must merge it with
  // the preceding "e". The units then have to equal those of the precomposed "é", not the units of
  // the two pieces appended.
  EXPECT_EQ(concatenated(similarityText("cafe"), similarityText("\u0301x"), "cafe\u0301x").units,
            similarityText("caf\u00e9x").units);
}

// Normalizing lowercases the text, drops most punctuation, collapses runs of spaces and tabs into
// one space, and trims the ends. Hyphens and the ASCII apostrophe survive, while the typographic
// apostrophe and an inner period vanish, so the pieces join ("node.js" becomes "nodejs"). A CR LF
// pair becomes one space, but a lone CR or a no-break space leaves nothing, which joins the
// neighbours. Non-ASCII capitals are lowercased as well.
TEST(VocabularyRescorerText, NormalizeForSimilarity) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const auto& c : {
           Case{"Hello,   World!", "hello world"},
           Case{"a\r\nb", "a b"},
           Case{"a\rb", "ab"},
           Case{"hello.world", "helloworld"},
           Case{"node.js", "nodejs"},
           Case{"e-mail", "e-mail"},
           Case{"don\u2019t", "dont"},
           Case{"don't", "don't"},
           Case{"?!...", ""},
           Case{"  \tTab\tand  Space ", "tab and space"},
           Case{"caf\u00e9 \u00c9T\u00c9 42", "caf\u00e9 \u00e9t\u00e9 42"},
           Case{"a\u00a0b", "ab"},  // other spaces leave nothing
       }) {
    EXPECT_EQ(R::normalizeForSimilarity(c.text), c.expected) << c.text;
  }
}

// With base 3.0, the expected values fit a growth of 1 + 0.3·log2(tokens/3) above three tokens: 6
// tokens gives 1.3 and 12 gives 1.6, while three or fewer tokens stay at 3.0. With pivot 4,
// shorter terms shrink by (tokens/4)^2: 2 tokens gives 3/4. Zero tokens scores like one token,
// giving 3/16. With the switch off, the base is returned at every length.
TEST(VocabularyRescorerText, AdaptiveCbw) {
  struct Case {
    R::Config config;
    int64_t tokens;
    float expected;
  };
  // Each variant is copied from the defaults, so it differs only in the one field it sets.
  const R::Config defaults;
  R::Config off = defaults;
  off.useAdaptiveThresholds = false;
  R::Config taper = defaults;
  taper.shortTermCbwTaperPivot = 4;
  for (const auto& c : {
           Case{defaults, 0, 3.0f}, Case{defaults, 1, 3.0f}, Case{defaults, 3, 3.0f},
           Case{defaults, 6, 3.0f * 1.3f}, Case{defaults, 12, 3.0f * 1.6f},
           Case{off, 1, 3.0f}, Case{off, 12, 3.0f},
           Case{taper, 2, 3.0f / 4}, Case{taper, 0, 3.0f / 16}, Case{taper, 1, 3.0f / 16},
           Case{taper, 4, 3.0f * (1.0f + 0.3f * std::log2(4.0f / 3.0f))},
           // The taper is tested first; with pivot 4 a term of 6 tokens still grows.
           Case{taper, 6, 3.0f * 1.3f},
       }) {
    // A tolerance is used instead of an exact float match because the growth goes through log2.
    EXPECT_NEAR(c.config.adaptiveCbw(3.0f, c.tokens), c.expected, 1e-5f) << c.tokens;
  }
}

// The lambda fixes the second and fifth TokenTiming fields at 0 and 1.0, so only text and times
// vary. A token with a leading word mark or space starts a word. A "<blank>", "<pad>" or empty
// token adds nothing. A word spans from its first token's start to its last token's end. Its Range
// is the half-open index range of its tokens, or nullopt when a skipped entry breaks that run. A
// bare mark or a mark with only whitespace starts no word. Unmarked punctuation joins the previous
// word and extends its range.
TEST(VocabularyRescorerText, BuildWordTimings) {
  auto t = [](const char* text, double start, double end) { return TokenTiming{text, 0, start, end, 1.0f}; };
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<R::WordTiming> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", {}, {}},
           {"marks and a skipped blank between words",
            {t("\u2581hel", 0, 1), t("lo", 1, 2), t("<blank>", 2, 3), t("\u2581world", 3, 4)},
            {{"hello", 0, 2, Range{0, 2}}, {"world", 3, 4, Range{3, 4}}}},
           {"a skipped entry inside a word drops its token range",
            {t("\u2581hel", 0, 1), t("<blank>", 1, 2), t("lo", 2, 3)},
            {{"hello", 0, 3, std::nullopt}}},
           {"spaces mark words too; a first token without a mark starts one",
            {t("ab", 0, 1), t("c", 1, 2), t(" de", 2, 3), t("<pad>", 3, 4), t("", 4, 5)},
            {{"abc", 0, 2, Range{0, 2}}, {"de", 2, 3, Range{2, 3}}}},
           {"a bare mark does not anchor the next word",
            {t("\u2581", 0, 1), t("x", 1, 2), t("\u2581\t", 2, 3), t("\u2581y\u00a0", 3, 4)},
            {{"x", 1, 2, Range{1, 2}}, {"y", 3, 4, Range{3, 4}}}},
           {"punctuation attaches to its word",
            {t(" use", 0, 1), t(" kubernetis", 1, 2), t(".", 2, 2)},
            {{"use", 0, 1, Range{0, 1}}, {"kubernetis.", 1, 2, Range{1, 3}}}},
       }) {
    // The whole vector is compared, so order, times and ranges all have to match. The case name
    // labels a failure.
    EXPECT_EQ(R::buildWordTimings(c.tokens), c.expected) << c.name;
  }
}

// Each form carries its normalized text, a count matching its number of words, and the alias it
// came from. The term's own form has no alias source. An alias that normalizes to the term's own
// form or to nothing is dropped. A term that normalizes to nothing, like "...", leaves only its
// aliases.
TEST(VocabularyRescorerText, NormalizedForms) {
  using F = R::NormalizedForm;
  EXPECT_EQ(R::normalizedForms("Nodejs", {"node js", "nodejs", ""}),
            (std::vector<F>{{"nodejs", 1, std::nullopt}, {"node js", 2, "node js"}}));
  EXPECT_EQ(R::normalizedForms("...", {"Visual  Studio Code!"}),
            (std::vector<F>{{"visual studio code", 3, "Visual  Studio Code!"}}));

  // Aliases of every term spelled like this one join its own; repeats vanish.
  CustomVocabularyContext vocabulary;
  // "Postgres" and "postgres" normalize alike, so each term's forms take in the other's aliases.
  vocabulary.terms.emplace_back("Postgres", std::nullopt, std::vector<std::string>{"postgresql"});
  vocabulary.terms.emplace_back("postgres", std::nullopt, std::vector<std::string>{"pg sql", "Postgres"});
  vocabulary.terms.emplace_back("Node.js", std::nullopt, std::vector<std::string>{"node"});
  // The spotter is built over empty models with blank id 1024. These calls are checked only
  // against the vocabulary's texts.
  const R rescorer(CtcKeywordSpotter({}, 1024), vocabulary, std::nullopt, {});
  // The aliases come in vocabulary order: "postgresql" from the first term precedes "pg sql" from
  // this one. The alias "Postgres" collapses into the term's own form.
  EXPECT_EQ(rescorer.buildNormalizedForms(vocabulary.terms[1]),
            (std::vector<F>{{"postgres", 1, std::nullopt}, {"postgresql", 1, "postgresql"}, {"pg sql", 2, "pg sql"}}));
  // The set holds every term's and alias's normalized text once: "Node.js" contributes "nodejs",
  // and its alias contributes "node".
  EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
            (std::unordered_set<std::string>{"postgres", "postgresql", "pg sql", "nodejs", "node"}));
}

// Only the original's first character matters. If it is uppercase, the replacement's first
// character is upper-cased, as with "Iphone" turning "iPhone" into "IPhone". Otherwise the
// replacement is returned as given, without lowercasing it. An empty original or a leading quote
// leaves the replacement unchanged.
TEST(VocabularyRescorerText, PreserveCapitalization) {
  struct Case {
    const char* original;
    const char* replacement;
    const char* expected;
  };
  for (const auto& c : {
           Case{"Kuber", "kubernetes", "Kubernetes"},
           Case{"nvidia", "NVIDIA", "NVIDIA"},
           Case{"Iphone", "iPhone", "IPhone"},
           Case{"kubernetis", "Kubernetes", "Kubernetes"},
           Case{"", "term", "term"},
           Case{"\"Quoted", "term", "term"},  // only the first character counts
           Case{"\u00c9cole", "\u00e9cole", "\u00c9cole"},
           Case{"Strasse", "\u00dfx", "SSx"},  // upper-casing may give more than one character
           Case{"Word", "42nd", "42nd"},
       }) {
    EXPECT_EQ(R::preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
  }
}

// Words are matched to the text in order, as UTF-8 byte ranges with quotes, commas, periods and
// guillemets stripped from their ends. "hello." maps to bytes 8..13 without its period. "«no»"
// maps to 7..9 because each guillemet takes two bytes. The result is all or nothing: leftover
// letters, an ambiguous placement, an empty word, a case mismatch, or a word ending in "!" or "?"
// gives nullopt for every word.
TEST(VocabularyRescorerText, AlignWordsToUtf8Ranges) {
  using E = std::vector<std::optional<Range>>;
  struct Case {
    const char* text;
    std::vector<std::string> words;
    E expected;
  };
  for (const auto& c : std::vector<Case>{
           {"He said hello.", {"He", "said", "hello."}, {Range{0, 2}, Range{3, 7}, Range{8, 13}}},
           {"\"ok\"", {"\"ok\""}, {Range{1, 3}}},
           {"go go", {"go", "go"}, {Range{0, 2}, Range{3, 5}}},
           {"a a", {"a"}, {std::nullopt}},            // letters would be left over
           {"--", {"-"}, {std::nullopt}},             // two placements
           {"wow!", {"wow!"}, {std::nullopt}},        // "!" is neither stripped nor a safe end
           {"why?", {"why?"}, {std::nullopt}},
           {"yes, \u00abno\u00bb", {"yes,", "\u00abno\u00bb"}, {Range{0, 3}, Range{7, 9}}},
           {"caf\u00e9 ok", {"caf\u00e9", "ok"}, {Range{0, 5}, Range{6, 8}}},
           {"cost $5 +", {"cost", "$5", "+"}, {Range{0, 4}, Range{5, 7}, Range{8, 9}}},
           {"Hello world", {"hello", "world"}, {std::nullopt, std::nullopt}},  // case-sensitive
           {"x", {"x", ""}, {std::nullopt, std::nullopt}},
           {"anything", {}, {}},
           {"one two", {"one"}, {std::nullopt}},
       }) {
    // The expected vector must match the input word list in length, one optional per word.
    EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected) << c.text;
  }
}

// Choosing 30 of 60 hyphens gives C(60,30), roughly 1.2×10^17 placements.
TEST(VocabularyRescorerText, AlignmentOfLongPunctuationRunsStaysQuick) {
  // Thirty "-" words may take any thirty of sixty hyphens before failing at the last word:
  // without memoizing, the search would not finish.
  std::string text;
  // The text is sixty "- " pairs, so hyphen i sits at byte 2i and "y" lands at byte 120.
  for (int i = 0; i < 60; ++i) text += "- ";
  std::vector<std::string> words(30, "-");
  words.push_back("x");
  // "x" never occurs, so the expected result is a default-filled vector holding nullopt for all 31
  // words.
  EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(text + "y", words), std::vector<std::optional<Range>>(words.size()));
  // Sixty of them and the last word place in one way only.
  std::vector<std::string> all(60, "-");
  all.push_back("y");
  const auto ranges = R::alignBaseWordsToUTF8Ranges(text + "y", all);
  ASSERT_EQ(ranges.size(), 61u);
  // The 60th hyphen is word index 59 at byte 118, and "y" follows at 120..121.
  EXPECT_EQ(ranges[59], (Range{118, 119}));
  EXPECT_EQ(ranges[60], (Range{120, 121}));
}

// Ranges are half-open byte offsets. A negative, reversed or past-the-end range (9 is beyond the 8
// bytes) gives nullopt, and so does one that cuts through "é". An empty range at the end gives "".
TEST(VocabularyRescorerText, SubstringByByteRange) {
  const std::string text = "caf\u00e9 ok";  // é is bytes 3 and 4
  EXPECT_EQ(R::substring(text, {0, 5}), "caf\u00e9");
  EXPECT_EQ(R::substring(text, {6, 8}), "ok");
  EXPECT_EQ(R::substring(text, {8, 8}), "");
  for (const Range& bad : {Range{-1, 2}, Range{3, 2}, Range{0, 9}, Range{0, 4}, Range{4, 5}}) {
    EXPECT_EQ(R::substring(text, bad), std::nullopt) << bad.lower << ".." << bad.upper;
  }
  // Byte 1 is a code point boundary but falls inside the character that "e" forms with its
  // combining acute. The check therefore works on characters, not code points.
  EXPECT_EQ(R::substring("e\u0301", {0, 1}), std::nullopt);  // inside one character
}

// A boundary is a leading word mark or space; an empty token has none. Stripping removes that one
// prefix and leaves other text untouched.
TEST(VocabularyRescorerText, WordBoundaryMarks) {
  EXPECT_TRUE(isWordBoundary("\u2581ab"));
  EXPECT_TRUE(isWordBoundary(" ab"));
  EXPECT_FALSE(isWordBoundary("ab"));
  EXPECT_FALSE(isWordBoundary(""));
  EXPECT_EQ(stripWordBoundaryPrefix("\u2581ab"), "ab");
  EXPECT_EQ(stripWordBoundaryPrefix(" ab"), "ab");
  EXPECT_EQ(stripWordBoundaryPrefix("ab"), "ab");
}

// Each enumerator round-trips through its raw value, which is its exact name. Parsing is
// case-sensitive, and an empty or unknown name gives nullopt.
TEST(VocabularyRescorerText, RawValues) {
  for (auto o : {R::CandidateOrigin::termCentricSingleWord, R::CandidateOrigin::termCentricMultiWord,
                 R::CandidateOrigin::spotterRescue}) {
    EXPECT_EQ(R::candidateOriginFromRawValue(R::rawValue(o)), o);
  }
  for (auto o : {R::LegacyApplicationOutcome::applied, R::LegacyApplicationOutcome::rejectedByComparison,
                 R::LegacyApplicationOutcome::unavailableEvidence, R::LegacyApplicationOutcome::supersededByOverlap}) {
    EXPECT_EQ(R::legacyApplicationOutcomeFromRawValue(R::rawValue(o)), o);
  }
  EXPECT_EQ(R::rawValue(R::LegacyApplicationOutcome::supersededByOverlap), "supersededByOverlap");
  EXPECT_EQ(R::candidateOriginFromRawValue("SpotterRescue"), std::nullopt);
  EXPECT_EQ(R::legacyApplicationOutcomeFromRawValue(""), std::nullopt);
}

// Punctuation leading the span's first word and trailing its last is copied around the term, and a
// "'s" or "’s" possessive stays after it. Marks the term already has at that edge are not added
// twice. A punctuation-only word contributes its marks once, as a prefix.
TEST(VocabularyRescorerText, SpanPunctuationAroundTheTerm) {
  struct Case {
    const char* term;
    std::vector<std::string> words;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"Kubernetes", {"kubernetis."}, "Kubernetes."},
           {"Kubernetes", {"(kuber", "netties),"}, "(Kubernetes),"},
           {"Node.js", {"nodejs."}, "Node.js."},
           {"C++", {"c++"}, "C++"},            // the term already ends with it
           {"\"Quoted\"", {"\"quoted\""}, "\"Quoted\""},
           {"Postgres", {"post", "gres"}, "Postgres"},
           {"Term", {"\u00abword\u00bb"}, "\u00abTerm\u00bb"},
           {"Term", {"--"}, "--Term"},          // a word of punctuation only gives it once
           // Marks the term carries itself are not added a second time; the rest around it stays.
           {"C++", {"c++."}, "C++."},
           {"C#", {"c#,"}, "C#,"},
           {".NET", {"(.net)"}, "(.NET)"},
           // A possessive on the word stays on the term.
           {"AT&T", {"at&t's"}, "AT&T's"},
           {"AT&T", {"at&t's."}, "AT&T's."},
           {"Kubernetes", {"kubernetis’s,"}, "Kubernetes’s,"},
           {"Postgres", {"post", "gres's"}, "Postgres's"},
           {"C++", {"c++'s"}, "C++'s"},   // after the term's own mark too
           {"C#", {"c#'s"}, "C#'s"},
           {"Blip!", {"blip!'s,"}, "Blip!'s,"},
           {"McDonald's", {"mcdonald's"}, "McDonald's"},  // the term has its own
           {"Kubernetes", {"kubernetes"}, "Kubernetes"},
       }) {
    // The failure label streams the expected text rather than the term, since several rows share a
    // term.
    EXPECT_EQ(R::wrapInSpanPunctuation(c.term, c.words), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace sonalith
