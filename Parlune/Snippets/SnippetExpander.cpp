/*
 * Turns dictated text into its final form. The constructor gives each usable snippet a numbered
 * token and a trigger rule, and expand() swaps triggers for tokens, runs the personal dictionary
 * only between tokens, then turns each token into its expansion. token(), tokenLengthAt() and
 * indexOfToken() must agree on one shape: an opening mark, decimal digits, then a closing mark.
 */
#include "Parlune/Snippets/SnippetExpander.hpp"

#include <unicode/uchar.h>

#include <charconv>

#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

constexpr std::string_view kOpen = "\uE000";
constexpr std::string_view kClose = "\uE001";

// White space and the listed punctuation kinds count as surrounding, but symbols, letters and
// digits do not, so a "$" next to a trigger stops the text from being taken as the trigger alone.
bool isSurrounding(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  if (u_isUWhiteSpace(c)) return true;
  switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::string_view trimSurrounding(std::string_view s) { return sonalith::trimScalars(s, &isSurrounding); }

// A token at `pos`: U+E000, ASCII digits, U+E001. Returns its length, or 0.
size_t tokenLengthAt(std::string_view s, size_t pos) {
  if (s.compare(pos, kOpen.size(), kOpen) != 0) return 0;
  size_t i = pos + kOpen.size();
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // An opening mark with no digits after it, or digits not followed by the closing mark, is not a
  // token and gives 0.
  if (i == digits || s.compare(i, kClose.size(), kClose) != 0) return 0;
  // The length runs from pos through the closing mark, so index 12 gives both marks' bytes plus 2.
  return i + kClose.size() - pos;
}

}  // namespace

std::string SnippetExpander::token(size_t index) {
  return std::string(kOpen) + std::to_string(index) + std::string(kClose);
}

SnippetExpander::SnippetExpander(const std::vector<Snippet>& snippets) {
  std::vector<DictionaryMatcher::Rule> rules;
  for (const Snippet& s : snippets) {
    std::string e = sonalith::trimWhitespace(s.expansion);
    // A snippet whose expansion is blank once trimmed, or whose trigger has an empty phrase key,
    // gets no rule and no index. So the n-th kept snippet gets token n, and token numbers match
    // positions in expansions_.
    if (e.empty()) continue;
    if (DictionaryMatcher::phraseKey(s.trigger).empty()) continue;
    rules.push_back({token(expansions_.size()), {s.trigger}, false});
    expansions_.push_back(std::move(e));
  }
  matcher_ = DictionaryMatcher(rules);
}

std::optional<size_t> SnippetExpander::indexOfToken(std::string_view text) {
  if (text.size() <= kOpen.size() + kClose.size()) return std::nullopt;
  if (text.substr(0, kOpen.size()) != kOpen || text.substr(text.size() - kClose.size()) != kClose) return std::nullopt;
  const std::string_view digits = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  size_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars fails on a number too large for size_t, and the end check catches anything left
  // after the digits, so either case gives no index.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string SnippetExpander::expand(std::string_view text, const DictionaryMatcher& dictionary) const {
  if (!matcher_.hasRegex()) return dictionary.apply(text);

  // The dictionary runs on the stretches between tokens only, so that a phrase of digits can
  // never rewrite the number inside a token.
  const std::string tokenized = matcher_.apply(text);
  std::string t;
  t.reserve(tokenized.size());
  size_t gapStart = 0;
  for (size_t i = 0; i < tokenized.size();) {
    const size_t len = tokenLengthAt(tokenized, i);
    if (len == 0) {
      ++i;
      continue;
    }
    t += dictionary.apply(std::string_view(tokenized).substr(gapStart, i - gapStart));
    t.append(tokenized, i, len);
    i += len;
    gapStart = i;
  }
  t += dictionary.apply(std::string_view(tokenized).substr(gapStart));

  if (auto whole = indexOfToken(trimSurrounding(t)); whole && *whole < expansions_.size()) {
    return expansions_[*whole];
  }

  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const size_t len = tokenLengthAt(t, i);
    if (len == 0) {
      out += t[i++];
      continue;
    }
    const auto index = indexOfToken(std::string_view(t).substr(i, len));
    // An index beyond expansions_ is copied through as the token text rather than read past the
    // end.
    if (index && *index < expansions_.size()) out += expansions_[*index];
    else out.append(t, i, len);
    i += len;
  }
  return out;
}

}  // namespace parlune
