#include "Platform/TextNormalizer/RuleLexicalTagger.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace platform {
namespace {

constexpr std::array<std::string_view, 22> kDeterminers{
    "a",   "an",  "the",  "this", "that", "these", "those", "each", "every", "another", "no",
    "any", "my",  "your", "his",  "her",  "its",   "our",   "their", "some", "which",   "whose"};
constexpr std::array<std::string_view, 10> kModals{"can",    "could", "will",  "would", "shall",
                                                   "should", "may",   "might", "must",  "to"};

// A mark or unit said after a number reads as the mark ("twenty percent of people").
constexpr std::array<std::string_view, 36> kNumberWords{
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",     "seven",    "eight",
    "nine",    "ten",     "eleven",    "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty",  "thirty",   "forty",    "fifty",   "sixty",   "seventy",  "eighty",
    "ninety",  "hundred", "thousand",  "million",  "billion",  "trillion", "half",   "point",    "dozen"};

// Words that join rather than follow a noun ("plus or minus").
constexpr std::array<std::string_view, 7> kJoiners{"and", "or", "nor", "but", "plus", "minus", "times"};

// Compounds one of the words makes with its neighbour: "grace period", "hash browns".
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kCompounds{{
    {"grace", "period"},      {"trial", "period"},      {"waiting", "period"},   {"cooling", "period"},
    {"probation", "period"},  {"warranty", "period"},   {"incubation", "period"}, {"billing", "period"},
    {"reporting", "period"},  {"transition", "period"}, {"yard", "dash"},        {"meter", "dash"},
    {"metre", "dash"},        {"beef", "hash"},         {"corned", "hash"},      {"potato", "hash"},
    {"hash", "browns"},       {"hash", "brown"},        {"pipe", "dream"},       {"pipe", "dreams"},
    {"water", "pipe"},        {"drain", "pipe"},        {"exhaust", "pipe"},
}};

// Adjectives that, after a determiner, put a noun after them ("a short period", "a big plus").
constexpr std::array<std::string_view, 19> kAdjectives{
    "long",  "short",  "brief", "same",    "given", "limited", "extended", "certain", "specific", "whole",
    "entire", "mad",   "quick", "frantic", "last",  "final",   "big",      "small",   "tiny"};

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || static_cast<unsigned char>(c) >= 0x80;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The word ending just before `at`, if only spaces lie between it and `at`; `start` is where it begins.
std::string previousWord(std::string_view text, std::size_t at, std::size_t* start = nullptr) {
  std::size_t end = at;
  while (end > 0 && text[end - 1] == ' ') --end;
  if (end == at && at > 0) return {};  // glued to something that is not a space
  std::size_t begin = end;
  while (begin > 0 && isLetter(text[begin - 1])) --begin;
  if (begin == end) return {};
  if (start) *start = begin;
  return lower(text.substr(begin, end - begin));
}

std::string nextWord(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start < text.size() && text[start] == ' ') ++start;
  if (start == at) return {};
  std::size_t end = start;
  while (end < text.size() && isLetter(text[end])) ++end;
  return lower(text.substr(start, end - start));
}

bool contains(auto& words, const auto& w) { return std::find(words.begin(), words.end(), w) != words.end(); }

}  // namespace

LexicalClass RuleLexicalTagger::lexicalClass(std::string_view text, std::size_t wordStart) const {
  if (wordStart >= text.size() || !isLetter(text[wordStart])) return LexicalClass::none;
  if (wordStart > 0 && isLetter(text[wordStart - 1])) return LexicalClass::none;  // inside a word
  std::size_t wordEnd = wordStart;
  while (wordEnd < text.size() && isLetter(text[wordEnd])) ++wordEnd;
  std::size_t beforeStart = 0;
  const std::string before = previousWord(text, wordStart, &beforeStart);
  const std::string after = nextWord(text, wordEnd);
  const std::string word = lower(text.substr(wordStart, wordEnd - wordStart));
  if (contains(kNumberWords, before)) return LexicalClass::none;
  // "hash tag" is said for the word "hashtag", which the normalizer writes whole.
  if (word == "hash" && (after == "tag" || after == "tags")) return LexicalClass::none;
  if (contains(kDeterminers, before)) return LexicalClass::noun;
  if (contains(kCompounds, std::pair<std::string_view, std::string_view>(before, word)) ||
      contains(kCompounds, std::pair<std::string_view, std::string_view>(word, after)))
    return LexicalClass::noun;
  if (contains(kAdjectives, before) && contains(kDeterminers, previousWord(text, beforeStart)))
    return LexicalClass::noun;
  // A text does not open with a mark: its first word, followed by another, names something
  // ("colon cancer", "plus size").
  if (!after.empty() && !contains(kJoiners, after) && !contains(kNumberWords, after) &&
      text.find_first_not_of(' ') == wordStart)
    return LexicalClass::noun;
  if (after == "of") return LexicalClass::noun;
  if (contains(kModals, before)) return LexicalClass::verb;
  return LexicalClass::none;
}

}  // namespace platform
