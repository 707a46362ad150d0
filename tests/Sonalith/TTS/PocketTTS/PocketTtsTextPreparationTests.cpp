// Cleaning, normalization, estimates, splitting and chunking of PocketTTS text. The tokenizer is
// the generated character model, so a text costs one token per character plus the leading mark.
#include <gtest/gtest.h>

#include <random>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsTestSupport.hpp"

namespace {

using namespace sonalith;
using namespace sonalith::PocketTtsSynthesizer;
using L = PocketTtsLanguage;
using Texts = std::vector<std::string>;
using Chunks = std::vector<TextChunk>;
// Eight spaces. Per the cases below, a text that does not continue a sentence and has fewer than
// five words gets this prefix and three frames after EOS; five or more words get neither.
const std::string kPad(8, ' ');

// Sentence-start cases are capitalized and end in a period: "Well;:," loses its trailing clause
// marks, and "why?" keeps its question mark. "ß" capitalizes to "SS", and "¿qué" keeps its
// lowercase letter after the leading mark. Mid-sentence cases pass through with their trailing
// comma and get one frame.
TEST(PocketTtsTextTest, NormalizeText) {
  struct Case {
    const char* text;
    bool mid;
    std::string normalized;
    int framesAfterEos;
  } cases[] = {
      {"hello, ", false, kPad + "Hello.", 3},
      {"the rest of it", true, "the rest of it", 1},
      {"this is a longer sentence here", false, "This is a longer sentence here.", 1},
      {"", false, kPad, 3},
      {"", true, "", 1},
      {"Well;:,", false, kPad + "Well.", 3},
      {"and then,", true, "and then,", 1},
      {"why?", false, kPad + "Why?", 3},
      {"\u00E9lan", false, kPad + "\u00C9lan.", 3},
      {"\u00DFtra\u00DFe", false, kPad + "SStra\u00DFe.", 3},
      {"\u00BFqu\u00E9", false, kPad + "\u00BFqu\u00E9.", 3},
      {"one two three four five", false, "One two three four five.", 1},
      {" one\ttwo \n three  four ", false, kPad + "One two three four.", 3},
      {"a b c d e", true, "a b c d e", 1},
  };
  // Each expectation streams the input text, so a failure names the case that broke.
  for (const auto& c : cases) {
    const auto n = normalizeText(c.text, c.mid, L::english);
    EXPECT_EQ(n.text, c.normalized) << c.text;
    EXPECT_EQ(n.framesAfterEos, c.framesAfterEos) << c.text;
  }
}

// French maps guillemets to straight quotes, and both no-break spaces to plain spaces. English
// keeps the guillemets but still turns the no-break space into a space. Curly quotes become
// straight, and whitespace runs collapse and are trimmed.
TEST(PocketTtsTextTest, Cleaning) {
  struct Case {
    const char* text;
    L language;
    std::string cleaned;
  } cases[] = {
      {"\u00AB\u00A0mot\u00A0\u00BB", L::french24L, "\" mot \""},
      {"\u00AB\u00A0mot\u00A0\u00BB", L::english, "\u00AB mot \u00BB"},
      {"un\u202Fdeux", L::french24L, "un deux"},
      {"\u2018a\u2019 \u201Cb\u201D", L::german, "'a' \"b\""},
      {"  x\n\n y\t", L::english, "x y"},
      {"", L::english, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanText(c.text, c.language), c.cleaned) << c.text;
}

// "prof." and "Dr." are kept as English abbreviations, while "p." is one only in French. A lone
// capital "B.", a decimal point and all-caps "DR." do not end a sentence. An ellipsis splits into
// separate periods, and empty text yields no sentences.
TEST(PocketTtsTextTest, SplitSentences) {
  struct Case {
    const char* text;
    L language;
    Texts sentences;
  } cases[] = {
      {"Meet the prof. at noon. Then leave.", L::english, {"Meet the prof. at noon.", "Then leave."}},
      {"Voir p. 12 et la suite.", L::french24L, {"Voir p. 12 et la suite."}},
      {"Voir p. 12 et la suite.", L::english, {"Voir p.", "12 et la suite."}},
      {"Take route B. to the north.", L::english, {"Take route B. to the north."}},
      {"It costs 3.50 now.", L::english, {"It costs 3.50 now."}},
      {"Wait... what?", L::english, {"Wait.", ".", ".", "what?"}},
      {"Dr. Smith is here! Really?", L::english, {"Dr. Smith is here!", "Really?"}},
      {"DR. Who.", L::english, {"DR. Who."}},
      {"no period", L::english, {"no period"}},
      {"", L::english, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitSentences(c.text, c.language), c.sentences) << c.text;
}

// A comma between digits ("1,000") does not split, but "3, 4" does because a space follows. A
// leading comma becomes a piece of its own, and empty text gives no pieces.
TEST(PocketTtsTextTest, SplitAtClauseBoundaries) {
  struct Case {
    const char* text;
    Texts clauses;
  } cases[] = {
      {"1,000 apples, pears; plums", {"1,000 apples,", "pears;", "plums"}},
      {",a", {",", "a"}},
      {"a:b", {"a:", "b"}},
      {"3, 4", {"3,", "4"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAtClauseBoundaries(c.text), c.clauses) << c.text;
}

// The three values fit 25 frames plus 12.5 per space-separated word, rounded down: one word gives
// 37 and three give 62.
TEST(PocketTtsTextTest, FrameEstimates) {
  EXPECT_EQ(estimateMaxFrames(""), 25);
  EXPECT_EQ(estimateMaxFrames("one"), 37);
  EXPECT_EQ(estimateMaxFrames("a b c"), 62);
  EXPECT_EQ(estimateMaxFrames("a\tb"), 37);  // only spaces separate words here
}

TEST(PocketTtsTextTest, WordBoundariesAndTheOrphanRepair) {
  const auto t = pocket_tts_testing::tokenizer();
  struct Case {
    const char* name;
    const char* text;
    int maxTokens;
    Texts pieces;
  } cases[] = {
      // "aa bb cc" normalizes to 18 tokens, "aa bb cc dd" to 21; the lone "dd" takes "cc".
      {"orphan repaired", "aa bb cc dd", 18, {"aa bb", "cc dd"}},
      // "bb cccccc" would be 19 tokens: left as it is.
      {"orphan kept", "aa bb cccccc", 18, {"aa bb", "cccccc"}},
      // Not even one character fits in 5 tokens: nothing to gain by cutting.
      {"one word, no character fits", "abcdefghijklmnopqrstuvwxyz", 5, {"abcdefghijklmnopqrstuvwxyz"}},
  };
  for (const auto& c : cases) {
    // No voice position is given, so only the token count bounds a piece. The 18-token limit is
    // exactly "aa bb cc": eight pad spaces, "Aa bb cc." (nine characters) and the leading mark.
    EXPECT_EQ(splitAtWordBoundaries(c.text, t, c.maxTokens, std::nullopt, L::english), c.pieces) << c.name;
  }
}

// The boolean in each expected chunk marks a chunk that starts inside a sentence, as "there." does
// after "Hello". Empty input still yields one empty chunk.
TEST(PocketTtsTextTest, ChunkTextWithMetadata) {
  const auto t = pocket_tts_testing::tokenizer();
  struct Case {
    const char* name;
    const char* text;
    int maxTokens;
    std::optional<int> preferred;
    VoicePosition position;
    Chunks chunks;
  } cases[] = {
      {"empty", "", 511, 50, 126, {{"", false}}},
      {"shortcut, cleaned", "  Hello   there. ", 511, 50, 126, {{"Hello there.", false}}},
      {"ellipsis merged back", "Wait... what? Then we walk home together.", 100, 20, std::nullopt,
       {{"Wait. . . what?", false}, {"Then we walk home together.", false}}},
      // Two words may take 50 frames besides their 21 tokens: past 512 from position 450, so each word
      // goes alone.
      {"voice position", "Hello there.", 61, std::nullopt, 450, {{"Hello", false}, {"there.", true}}},
      {"sentences merged up to the preferred limit", "One. Two. Three.", 511, 10, std::nullopt,
       {{"One. Two.", false}, {"Three.", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkTextWithMetadata(c.text, t, c.maxTokens, c.preferred, c.position, L::english), c.chunks) << c.name;
  }
}

// The passing cases fit min(requested, 511 − position): 511 − 126 = 385 and 511 − 510 = 1, while a
// request of 10 stays 10.
TEST(PocketTtsTextTest, EffectiveMaxTokensPerChunk) {
  EXPECT_EQ(effectiveMaxTokensPerChunk(512, 0), 511);
  EXPECT_EQ(effectiveMaxTokensPerChunk(512, 126), 385);
  EXPECT_EQ(effectiveMaxTokensPerChunk(512, 510), 1);
  EXPECT_EQ(effectiveMaxTokensPerChunk(10, 0), 10);
  struct Case {
    int requested;
    int64_t position;
    const char* message;
  } failures[] = {
      {512, 511, "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation"},
      {0, 0, "PocketTTS maxTokensPerChunk must be greater than zero"},
      {5, -1, "PocketTTS voice cache position cannot be negative"},
  };
  // ADD_FAILURE runs only when no exception was thrown, and it reports the message that was
  // expected. A thrown error must have the processingFailed kind and exactly this detail text.
  for (const auto& c : failures) {
    try {
      effectiveMaxTokensPerChunk(c.requested, c.position);
      ADD_FAILURE() << c.message;
    } catch (const PocketTTSError& e) {
      EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
      EXPECT_EQ(e.detail(), c.message);
    }
  }
}

// Without a snapshot the result is the second field plus one (125 gives 126), but 0 stays 0. A
// snapshot gives the largest layer value (9 of 3, 9, 5), or its own value 42 once it has no
// layers.
TEST(PocketTtsTextTest, VoiceCachePosition) {
  EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{{}, 125, std::nullopt}), 126);
  EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{{}, 0, std::nullopt}), 0);
  PocketTtsVoiceCacheSnapshot snapshot{{{{}, 3}, {{}, 9}, {{}, 5}}, 42};
  EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{{}, 0, snapshot}), 9);
  snapshot.layers.clear();
  EXPECT_EQ(voiceCachePosition(PocketTtsVoiceData{{}, 0, snapshot}), 42);
}

// Chunks are joined with no separator, so spaces at chunk boundaries are lost. Comparisons
// therefore ignore spaces entirely.
std::string withoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Random texts: the chunks keep every character of the cleaned text in order, and each chunk
// fits unless it is a single word.
TEST(PocketTtsTextTest, ChunksKeepTheTextAndFit) {
  const auto t = pocket_tts_testing::tokenizer();
  // The words cover abbreviations, decimals, thousands, an ellipsis, clause marks, accents,
  // guillemets, a newline and one very long word that forces cutting.
  const char* words[] = {"hello", "the", "prof.", "3.50", "1,000", "B.", "wait...", "why?", "yes!", "and,",
                         "so;",   "then:", "a",    "walk",  "home", "\u00E9t\u00E9", "supercalifragilisticexpialidocious",
                         "\u00ABoui\u00BB", "stop.", "\n"};
  // A fixed seed makes every round, and any failure, reproducible.
  std::mt19937 random(20261215);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 80)(random);
    for (int i = 0; i < count; ++i) {
      text += words[std::uniform_int_distribution<size_t>(0, std::size(words) - 1)(random)];
      text += ' ';
    }
    const int maxTokens = std::uniform_int_distribution<int>(10, 120)(random);
    // Every third round has no voice position, so only the token limit applies.
    const VoicePosition position =
        round % 3 == 0 ? VoicePosition{} : VoicePosition{std::uniform_int_distribution<int>(0, 420)(random)};
    // Every fourth round uses French, so its abbreviation and quote rules are exercised.
    const L language = round % 4 == 0 ? L::french24L : L::english;
    // The preferred limit is capped at 50 and never exceeds maxTokens.
    const auto chunks = chunkTextWithMetadata(text, t, maxTokens, std::min(maxTokens, 50), position, language);
    // count may be zero, and even an empty text must produce a chunk.
    ASSERT_FALSE(chunks.empty());
    std::string joined;
    for (const auto& chunk : chunks) {
      joined += chunk.text;
      const std::string normalized = normalizeText(chunk.text, chunk.isMidSentence, language).text;
      const auto n = static_cast<int64_t>(t.encode(normalized).size());
      // Only a word of which not even one character fits (measured as the splitter measures, as a
      // text of its own) is left whole.
      const bool oneWord = chunk.text.find(' ') == std::string::npos;
      // The size check is skipped only when even the first grapheme, normalized on its own, breaks
      // the token limit or the 512-position budget.
      if (oneWord && !chunk.text.empty()) {
        const std::string first = normalizeText(graphemeClusters(chunk.text).front(), false, language).text;
        const auto m = static_cast<int64_t>(t.encode(first).size());
        if (m > maxTokens || (position && m + *position + estimateMaxFrames(first) >= 512)) continue;
      }
      EXPECT_LE(n, maxTokens) << chunk.text;
      // Below the capacity with every frame the loop may take.
      if (position) EXPECT_LT(n + *position + estimateMaxFrames(normalized), 512) << chunk.text;
    }
    // Cleaning is the only change allowed, so the spaceless joined chunks must equal the cleaned
    // input.
    EXPECT_EQ(withoutSpaces(joined), withoutSpaces(cleanText(text, language))) << text;
  }
}

// A word longer than a chunk holds (a long address, say) is cut into parts that each fit, in
// order, rather than failing the whole request when the cache runs out.
TEST(PocketTtsTextTest, AWordLongerThanAChunkIsCutIntoPartsThatFit) {
  const auto t = pocket_tts_testing::tokenizer();
  // With 600 repeated letters the address exceeds every limit in the cases, including 385 tokens
  // beside a voice at 126.
  const std::string address = "https://example.invalid/" + std::string(600, 'a') + "/index.html";
  std::string accented;
  // Each letter carries U+0301, a combining mark, so any cut must fall between clusters.
  for (int i = 0; i < 120; ++i) accented += "e\u0301";
  const struct {
    const char* name;
    std::string text;
    int maxTokens;
    VoicePosition position;
  } cases[] = {
      {"a word alone", "abcdefghijklmnopqrstuvwxyz", 20, std::nullopt},
      {"a word between others", "Hi abcdefghijklmnopqrstuvwxyz there", 20, std::nullopt},
      {"an address in a sentence", "See " + address + " for more.", 100, std::nullopt},
      {"an address beside a voice", address, 385, 126},
      {"combining marks stay on their letter", accented, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunkTextWithMetadata(c.text, t, c.maxTokens, std::min(c.maxTokens, 50), c.position, L::english);
    // Each case holds a word over its limit, so it must be cut into at least two chunks.
    ASSERT_GE(chunks.size(), 2u);
    // The first part starts the sentence and must be normalized as a sentence start.
    EXPECT_FALSE(chunks.front().isMidSentence);
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& chunk = chunks[i];
      joined += chunk.text;
      const std::string normalized = normalizeText(chunk.text, chunk.isMidSentence, L::english).text;
      const auto n = static_cast<int64_t>(t.encode(normalized).size());
      EXPECT_LE(n, c.maxTokens) << chunk.text;
      if (c.position) EXPECT_LT(n + *c.position + estimateMaxFrames(normalized), 512) << chunk.text;
      // U+0301 takes two UTF-8 bytes, so a chunk starting with those two bytes begins with a
      // detached mark.
      EXPECT_NE(chunk.text.substr(0, 2), "\u0301") << "a mark cut from its letter";
    }
    // Cutting words must still keep every character of the cleaned text in order.
    EXPECT_EQ(withoutSpaces(joined), withoutSpaces(cleanText(c.text, L::english)));
  }
}

}  // namespace
