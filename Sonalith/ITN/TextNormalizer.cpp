/*
 * Wraps the text-normalizer library's C-string interface. Every call passes the text as a C
 * string. take copies the returned buffer, hands it back to the library and turns a null return
 * into a fallback to the input. Sentence normalization first replaces ambiguous words that the
 * tagger reads as nouns, verbs, adjectives or adverbs with private-use placeholders. The library
 * then rewrites the masked text, and each placeholder is replaced with its word again.
 */
#include "Sonalith/ITN/TextNormalizer.hpp"

#include <array>
#include <vector>

#include "Platform/TextNormalizer/RuleLexicalTagger.hpp"
#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

bool isAmbiguous(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kWords{"period", "dash", "colon", "pipe",   "slash",
                                                          "dot",    "plus", "hash",  "percent"};
  // Cheap refusal before the case mapping: every one of them is 3 to 7 bytes.
  if (word.size() < 3 || word.size() > 7) return false;
  // Matching is case-insensitive, so "Period" and "PERIOD" are ambiguous too.
  const std::string lower = lowercased(word);
  for (auto w : kWords) {
    if (w == lower) return true;
  }
  return false;
}

bool isWordClass(platform::LexicalClass c) {
  return c == platform::LexicalClass::noun || c == platform::LexicalClass::verb ||
         c == platform::LexicalClass::adjective || c == platform::LexicalClass::adverb;
}

// This encodes only code points from U+0800 to U+FFFF. For example, U+E000 becomes the bytes EE 80
// 80.
std::string utf8(char32_t c) {
  // Private-use placeholders are all three-byte sequences.
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

using StringUtils::replaceAll;

}  // namespace

TextNormalizer::TextNormalizer()
    : TextNormalizer(*platformEnglishTextNormalizer(), std::make_shared<platform::RuleLexicalTagger>()) {}

TextNormalizer::TextNormalizer(const PlatformTextNormalizerLibrary& library,
                               std::shared_ptr<const platform::LexicalTagger> tagger)
    : library_(&library), tagger_(std::move(tagger)) {}

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

// The buffer is copied before releaseString because it belongs to the library.
std::optional<std::string> TextNormalizer::take(char* returned) const {
  if (!returned) return std::nullopt;
  std::string copy(returned);
  library_->releaseString(returned);
  return copy;
}

std::string TextNormalizer::normalize(std::string_view text) const {
  return take(library_->normalize(std::string(text).c_str())).value_or(std::string(text));
}

std::string TextNormalizer::tnNormalize(std::string_view text) const {
  return take(library_->tnNormalize(std::string(text).c_str())).value_or(std::string(text));
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
  return take(library_->tnNormalizeSentence(std::string(text).c_str())).value_or(std::string(text));
}

TextNormalizer::Masked TextNormalizer::maskAmbiguousWords(std::string_view text) const {
  struct Word {
    std::string_view text;
    std::size_t offset;
  };
  std::vector<Word> words;
  bool anyAmbiguous = false;
  // Words are split on the ASCII space only. Tabs and other whitespace stay inside a word, and
  // each word keeps its byte offset for the tagger.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // find returns npos for the last word, and min clamps that to the text's end.
    const std::size_t end = std::min(text.find(' ', i), text.size());
    words.push_back({text.substr(i, end - i), i});
    anyAmbiguous = anyAmbiguous || isAmbiguous(words.back().text);
    i = end;
  }
  // With nothing ambiguous, the exact input is returned. Otherwise the output rejoins the words
  // with single spaces, so runs of spaces collapse.
  if (!anyAmbiguous) return {std::string(text), {}};

  // A placeholder that already stands in the input would be restored as a word; skip those.
  char32_t next = 0xE000;
  // This skips every code point already in the text. It returns a value above U+F8FF once the
  // private-use range is used up.
  auto freshPlaceholder = [&] {
    while (next <= 0xF8FF && text.find(utf8(next)) != std::string_view::npos) ++next;
    return next;
  };

  Masked out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.masked += ' ';
    const Word& w = words[i];
    // Each word is judged where it stands, not at the first place the same letters occur.
    const bool mask = isAmbiguous(w.text) && words.size() >= 2 && isWordClass(tagger_->lexicalClass(text, w.offset));
    // Once the placeholders run out, the remaining words are left unmasked.
    if (!mask || freshPlaceholder() > 0xF8FF) {
      out.masked += w.text;
      continue;
    }
    out.masked += utf8(next);
    out.restore.emplace(next, std::string(w.text));
    ++next;
  }
  return out;
}

std::optional<std::string> TextNormalizer::sentence(std::string_view text, std::optional<uint32_t> maxSpanTokens) const {
  const Masked m = maskAmbiguousWords(text);
  char* returned = maxSpanTokens ? library_->normalizeSentenceWithOptions(m.masked.c_str(), 0, *maxSpanTokens, 0)
                                 : library_->normalizeSentence(m.masked.c_str());
  auto written = take(returned);
  if (!written) return std::nullopt;
  // Placeholders are restored only when the library succeeded. On failure, the callers fall back
  // to the original text.
  for (const auto& [placeholder, word] : m.restore) replaceAll(*written, utf8(placeholder), word);
  return written;
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
  return sentence(text, std::nullopt).value_or(std::string(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const {
  return sentence(text, maxSpanTokens).value_or(std::string(text));
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  auto written = sentence(result.text, std::nullopt);
  // An unchanged or failed result keeps its performance metrics. A changed result loses them.
  if (!written || *written == result.text) return result;
  ASRResult out = result;
  out.text = std::move(*written);
  out.performanceMetrics.reset();
  return out;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
  library_->addRule(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
  // Any nonzero library return counts as removed.
  return library_->removeRule(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const { library_->clearRules(); }

int64_t TextNormalizer::ruleCount() const { return static_cast<int64_t>(library_->ruleCount()); }

std::optional<std::string> TextNormalizer::version() const {
  const char* v = library_->version();
  // The version string is copied but not passed to releaseString, unlike the strings that go
  // through take.
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace sonalith
