/*
 * Turns raw text into chunks that PocketTTS can speak within its token limit and within the
 * key-value cache left after the voice. cleanText fixes quotes and spacing, and normalizeText adds
 * sentence edges, padding and the frames to add after the end. Chunking goes down only as far as
 * it must: the whole text, then sentences, then clauses, then words, then runs of characters.
 * FitTest judges each candidate on its normalized form. chunkTextWithMetadata then merges
 * neighbours back up to the preferred size, keeping mid-sentence pieces apart from whole
 * sentences.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"

#include <algorithm>
#include <set>

#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonalith::PocketTtsSynthesizer {

namespace {

// Upper bound on the voice's cache position that effectiveMaxTokensPerChunk accepts; anything
// larger throws.
constexpr int kLargestVoicePosition = 510;
// Frames per second of audio, used to turn the per-word seconds estimate into frames.
constexpr double kFramesPerSecond = double(PocketTtsConstants::audioSampleRate) / PocketTtsConstants::samplesPerFrame;
// Eight spaces put in front of normalized short texts.
const std::string kShortTextPadding(8, ' ');

std::string trimBlanks(std::string_view text) { return std::string(trimScalars(text, isSpaceOrTab)); }

using StringUtils::replaceAll;

// Splits on scalars for which isSeparator holds and drops empty runs. So "a  b" gives two words,
// and leading or trailing separators give no empty words.
template <typename Keep>
std::vector<std::string> splitWords(std::string_view text, Keep isSeparator) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : scalars(text)) {
    if (isSeparator(c)) {
      if (!current.empty()) words.push_back(fromScalars(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(fromScalars(current));
  return words;
}

std::vector<std::string> spaceWords(std::string_view text) {
  return splitWords(text, [](char32_t c) { return c == U' '; });
}

// Joins words[from, to) with single spaces. `to` is clamped to the vector's size, and an empty
// range gives an empty string.
std::string joined(const std::vector<std::string>& words, size_t from = 0, size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, words.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Empty text counts as zero tokens without calling the tokenizer.
size_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
  return text.empty() ? 0 : tokenizer.encode(text).size();
}

struct FitTest {
  const SentencePieceTokenizer& tokenizer;
  int maxTokens;
  VoicePosition position;
  PocketTtsLanguage language;

  // With a position, the text's tokens and all the frames the loop may take stay below the
  // capacity: a loop whose budget equals the room left counts as one the cache cut short.
  bool operator()(std::string_view candidate, bool isMidSentence = false) const {
    // Measures the normalized form, with its added period or short-text padding, not the raw
    // candidate.
    const std::string normalized = normalizeText(candidate, isMidSentence, language).text;
    const auto n = static_cast<int64_t>(tokenCount(normalized, tokenizer));
    if (n > maxTokens) return false;
    // Example: a 40-token text of 10 words at position 100 fits only if 40 + 100 +
    // estimateMaxFrames stays strictly below kvCacheMaxLen. Without a position, only the token
    // limit applies.
    return !position || n + *position + estimateMaxFrames(normalized) < PocketTtsConstants::kvCacheMaxLen;
  }
};

// Segments end after a delimiter unless `continues` says otherwise; trimmed, empty ones dropped.
template <typename Ends>
std::vector<std::string> splitAfter(std::string_view text, Ends ends) {
  // Works on grapheme clusters, so a delimiter check never splits a multi-scalar character. `ends`
  // sees every cluster, the current index and the open segment.
  const std::vector<std::string> characters = graphemeClusters(text);
  std::vector<std::string> segments;
  std::string segment;
  auto close = [&] {
    std::string trimmed = trimBlanks(segment);
    if (!trimmed.empty()) segments.push_back(std::move(trimmed));
    segment.clear();
  };
  for (size_t i = 0; i < characters.size(); ++i) {
    segment += characters[i];
    if (ends(characters, i, segment)) close();
  }
  close();
  return segments;
}

}  // namespace

bool isAbbreviation(std::string_view word, PocketTtsLanguage language) {
  // Entries are lowercase and have no periods, so callers must pass the word lowercased and
  // without its dot.
  static const std::set<std::string, std::less<>> common = {
      "dr",  "mr",  "mrs", "ms",  "prof", "sr",  "jr",   "st",     "vs",  "etc", "inc",  "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt", "capt", "lt",  "col",  "maj", "cmdr", "adm",    "rev", "sen", "rep"};
  static const std::set<std::string, std::less<>> french = {
      "m",  "mm", "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs",  "pr",  "prs", "me",
      "mes", "st", "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op",   "cit",  "ndlr", "nb", "p",
      "pp", "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte",  "no",   "nos"};
  // French uses its own list in place of the common one, not as well as it.
  const auto& set = language == PocketTtsLanguage::french24L ? french : common;
  return set.contains(word);
}

std::string cleanText(std::string_view text, PocketTtsLanguage language) {
  std::string s = trimWhitespace(text);
  replaceAll(s, "\u2018", "'");
  replaceAll(s, "\u2019", "'");
  replaceAll(s, "\u201C", "\"");
  replaceAll(s, "\u201D", "\"");
  // French also maps guillemets to double quotes, and both no-break spaces to plain spaces, before
  // the white-space collapse runs.
  if (language == PocketTtsLanguage::french24L) {
    replaceAll(s, "\u00AB", "\"");
    replaceAll(s, "\u00BB", "\"");
    replaceAll(s, "\u00A0", " ");
    replaceAll(s, "\u202F", " ");
  }
  std::u32string collapsed;
  bool inRun = false;
  // Each run of white space that isWhiteSpaceScalar accepts becomes one plain space.
  for (char32_t c : scalars(s)) {
    if (isWhiteSpaceScalar(c)) {
      if (!inRun) collapsed += U' ';
      inRun = true;
    } else {
      collapsed += c;
      inRun = false;
    }
  }
  return fromScalars(collapsed);
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
  std::string s = cleanText(text, language);
  // Whole-sentence text gets sentence edges. Trailing commas, semicolons and colons are removed,
  // the first letter is capitalized, and a period is added unless the text ends in . ! or ?. For
  // example, "hello there," becomes "Hello there.".
  if (!isMidSentence) {
    std::vector<std::string> characters = graphemeClusters(s);
    while (!characters.empty() &&
           (characters.back() == "," || characters.back() == ";" || characters.back() == ":")) {
      characters.pop_back();
    }
    std::string kept;
    for (const auto& c : characters) kept += c;
    s = trimBlanks(kept);
    // Re-split after trimming, so front and back refer to the trimmed text.
    characters = graphemeClusters(s);
    if (!characters.empty() && isLetterCharacter(characters.front())) {
      s = uppercased(characters.front()) + s.substr(characters.front().size());
    }
    if (!characters.empty()) {
      const std::string& last = characters.back();
      if (last != "." && last != "!" && last != "?") s += '.';
    }
  }
  // Only whole-sentence text under shortTextWordThreshold words gets the padding and
  // shortTextPadFrames. Mid-sentence pieces always get longTextExtraFrames.
  if (!isMidSentence && spaceWords(s).size() < size_t(PocketTtsConstants::shortTextWordThreshold)) {
    return {kShortTextPadding + s, PocketTtsConstants::shortTextPadFrames};
  }
  return {std::move(s), PocketTtsConstants::longTextExtraFrames};
}

int estimateMaxFrames(std::string_view text) {
  // Word count plus two, in seconds, times frames per second, truncated. For example, three words
  // give five seconds' worth of frames.
  return static_cast<int>((double(spaceWords(text).size()) + 2) * kFramesPerSecond);
}

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
  return splitAfter(text, [language](const std::vector<std::string>& characters, size_t i, const std::string& segment) {
    const std::string& c = characters[i];
    // ! and ? always end a sentence. A period ends one unless one of the three checks below says
    // otherwise.
    if (c == "!" || c == "?") return true;
    if (c != ".") return false;
    // Drops the period itself to find the word it follows.
    std::vector<std::string> segmentCharacters = graphemeClusters(trimBlanks(segment));
    if (!segmentCharacters.empty()) segmentCharacters.pop_back();
    std::string remainder;
    for (const auto& sc : segmentCharacters) remainder += sc;
    const std::vector<std::string> words = spaceWords(remainder);
    const std::string lastWord = words.empty() ? remainder : words.back();
    // A known abbreviation keeps "Dr. Smith" as one sentence.
    if (isAbbreviation(lowercased(lastWord), language)) return false;
    const std::vector<std::string> lastWordCharacters = graphemeClusters(lastWord);
    // A lone capital, as in the initial of "J. Smith", does not end a sentence.
    if (lastWordCharacters.size() == 1 && isUppercaseCharacter(lastWordCharacters.front())) return false;
    // A digit right after the period, as in "3.5", keeps the number whole.
    if (i + 1 < characters.size() && isNumberCharacter(characters[i + 1])) return false;
    return true;
  });
}

std::vector<std::string> splitAtClauseBoundaries(std::string_view text) {
  return splitAfter(text, [](const std::vector<std::string>& characters, size_t i, const std::string&) {
    const std::string& c = characters[i];
    if (c == ";" || c == ":") return true;
    if (c != ",") return false;
    // A comma with digits directly on both sides, as in "1,000", is a thousands separator, not a
    // clause break.
    const bool thousands = i > 0 && i + 1 < characters.size() && isNumberCharacter(characters[i - 1]) &&
                           isNumberCharacter(characters[i + 1]);
    return !thousands;
  });
}

namespace {

// A word that fits no chunk (a long address, say) goes on as runs of a few characters, about a token
// each, which the packing treats as words: a chunk then holds only what its frames can speak. When
// not even one character fits, nothing would, and the word stays whole.
void appendWord(const std::string& word, const FitTest& fits, std::vector<std::string>& words) {
  // Longest run tried at each step; it shrinks one character at a time until the run fits.
  constexpr size_t kRun = 8;
  if (fits(word)) {
    words.push_back(word);
    return;
  }
  const std::vector<std::string> characters = graphemeClusters(word);
  // A one-character word, or one whose first character alone fails, cannot be broken usefully and
  // stays whole.
  if (characters.size() < 2 || !fits(characters.front())) {
    words.push_back(word);
    return;
  }
  for (size_t from = 0; from < characters.size();) {
    std::string run;
    size_t count = std::min(kRun, characters.size() - from);
    // Tries at most eight characters first. A single character is accepted even if it fails, so
    // `from` always advances.
    for (;; --count) {
      run.clear();
      for (size_t i = from; i < from + count; ++i) run += characters[i];
      if (count == 1 || fits(run)) break;
    }
    words.push_back(std::move(run));
    from += count;
  }
}

}  // namespace

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens, VoicePosition voiceCachePosition,
                                               PocketTtsLanguage language) {
  const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
  std::vector<std::string> words;
  for (const auto& word : spaceWords(text)) appendWord(word, fits, words);
  // Fewer than two words, after any breaking, leaves nothing to split on, so the text comes back
  // unchanged as one piece.
  if (words.size() < 2) return {std::string(text)};
  std::vector<std::string> pieces;
  std::vector<std::string> current;
  for (const auto& word : words) {
    std::string candidate = current.empty() ? word : joined(current) + " " + word;
    // Packs words greedily. A word that starts a piece is taken even when it fails alone, so every
    // word lands somewhere.
    if (fits(candidate) || current.empty()) {
      current.push_back(word);
    } else {
      pieces.push_back(joined(current));
      current = {word};
    }
  }
  if (!current.empty()) pieces.push_back(joined(current));

  // Avoids a lone trailing word. With pieces ["a b c", "d"], the previous piece gives up its last
  // word to make ["a b", "c d"], if both new pieces still fit.
  if (pieces.size() >= 2) {
    const std::vector<std::string> last = spaceWords(pieces.back());
    const std::vector<std::string> previous = spaceWords(pieces[pieces.size() - 2]);
    if (last.size() == 1 && previous.size() > 1) {
      std::string shortened = joined(previous, 0, previous.size() - 1);
      std::string lengthened = previous.back() + " " + pieces.back();
      if (fits(shortened) && fits(lengthened)) {
        pieces[pieces.size() - 2] = std::move(shortened);
        pieces.back() = std::move(lengthened);
      }
    }
  }
  return pieces;
}

std::vector<std::string> splitOversizedSentence(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens, VoicePosition voiceCachePosition,
                                                PocketTtsLanguage language) {
  const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
  std::vector<std::string> pieces;
  std::string current;
  // Joins clauses greedily; when the next clause overflows, the open piece is flushed.
  for (const auto& clause : splitAtClauseBoundaries(text)) {
    std::string candidate = current.empty() ? clause : current + " " + clause;
    if (fits(candidate)) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) pieces.push_back(current);
    current.clear();
    if (fits(clause)) {
      current = clause;
    } else {
      // A clause too big on its own is split by words and its pieces are flushed at once, so the
      // next clause starts a fresh piece.
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens, voiceCachePosition, language)) {
        pieces.push_back(std::move(piece));
      }
    }
  }
  if (!current.empty()) pieces.push_back(current);
  // Text with no clauses left after trimming still returns one piece.
  if (pieces.empty()) pieces.emplace_back(text);
  return pieces;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, std::optional<int> preferredMaxTokens,
                                             VoicePosition voiceCachePosition, PocketTtsLanguage language) {
  // A preferred size above maxTokens, or no preferred size, falls back to maxTokens.
  const int preferred = (!preferredMaxTokens || *preferredMaxTokens > maxTokens) ? maxTokens : *preferredMaxTokens;
  const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
  const std::string cleaned = cleanText(text, language);
  // Fast path: the whole cleaned text becomes one chunk if it is within the preferred size and
  // fits.
  if (int64_t(tokenCount(cleaned, tokenizer)) <= preferred && fits(cleaned)) {
    return {{cleaned, false}};
  }

  std::vector<TextChunk> split;
  for (const auto& sentence : splitSentences(cleaned, language)) {
    if (fits(sentence)) {
      split.push_back({sentence, false});
      continue;
    }
    bool first = true;
    for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language)) {
      // Pieces after the first of a split sentence are marked mid-sentence; the first piece keeps
      // the sentence start.
      split.push_back({std::move(piece), !first});
      first = false;
    }
  }
  // Empty splits, for example from all-blank text, fall back to the cleaned text, so the result is
  // never empty.
  if (split.empty()) return {{cleaned, false}};

  std::vector<TextChunk> chunks;
  TextChunk current = std::move(split.front());
  for (size_t i = 1; i < split.size(); ++i) {
    TextChunk& next = split[i];
    // Neighbours merge only when both are whole sentences or both are mid-sentence pieces. The raw
    // merge must also stay within the preferred size, and its normalized form must fit.
    if (next.isMidSentence == current.isMidSentence) {
      std::string merged = current.text + " " + next.text;
      if (int64_t(tokenCount(merged, tokenizer)) <= preferred && fits(merged, current.isMidSentence)) {
        current.text = std::move(merged);
        continue;
      }
    }
    chunks.push_back(std::move(current));
    current = std::move(next);
  }
  chunks.push_back(std::move(current));
  return chunks;
}

int effectiveMaxTokensPerChunk(int requested, int64_t voiceCachePosition) {
  using Kind = PocketTTSError::Kind;
  if (requested < 1) throw PocketTTSError(Kind::processingFailed, "PocketTTS maxTokensPerChunk must be greater than zero");
  if (voiceCachePosition < 0) {
    throw PocketTTSError(Kind::processingFailed, "PocketTTS voice cache position cannot be negative");
  }
  if (voiceCachePosition > kLargestVoicePosition) {
    throw PocketTTSError(Kind::processingFailed,
                         "PocketTTS voice conditioning uses " + std::to_string(voiceCachePosition) + " of " +
                             std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                             " cache positions, leaving too little room for generation");
  }
  // Leaves one cache position spare beyond the voice. For example, requested 300 at position 400
  // gives min(300, kvCacheMaxLen − 401).
  return static_cast<int>(std::min<int64_t>(requested, PocketTtsConstants::kvCacheMaxLen - 1 - voiceCachePosition));
}

int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
  // A cache snapshot's position is its largest layer offset, or its cacheSeqLen when it has no
  // layers.
  if (voice.cacheSnapshot) {
    const auto& layers = voice.cacheSnapshot->layers;
    if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
    int64_t largest = layers.front().offset;
    for (const auto& layer : layers) largest = std::max(largest, layer.offset);
    return largest;
  }
  // Without a snapshot, a prompt of n ≥ 1 frames takes n + 1 positions (125 gives 126); no prompt
  // takes none.
  return voice.promptLength >= 1 ? voice.promptLength + 1 : 0;
}

}  // namespace sonalith::PocketTtsSynthesizer
