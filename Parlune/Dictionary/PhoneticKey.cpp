/*
 * Reduces a text to a rough consonant key. Only ASCII letters are kept, lower-cased; silent
 * initial pairs and common letter groups are rewritten; then each letter maps to a sound class,
 * vowels are dropped except in first place, and repeated classes collapse.
 */
#include "Parlune/Dictionary/PhoneticKey.hpp"

#include <array>
#include <utility>

namespace parlune {
namespace {

// Replaces left to right without rescanning the output, so inserted text is never matched again in
// the same call.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

}  // namespace

std::string PhoneticKey::of(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char ch : text) {
    char c = ch;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Digits, punctuation and non-ASCII bytes are dropped: "Zoë" keeps only "zo".
    if (c >= 'a' && c <= 'z') s += c;
  }
  if (s.empty()) return {};

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> prefixes{
      {{"kn", "n"}, {"wr", "r"}, {"ps", "s"}, {"pn", "n"}, {"gn", "n"}}};
  for (const auto& [from, to] : prefixes) {
    if (s.compare(0, from.size(), from) == 0) s = std::string(to) + s.substr(from.size());
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> digraphs{
      {{"tch", "X"}, {"sch", "sk"}, {"ch", "X"}, {"sh", "X"}, {"ph", "f"}, {"th", "t"},
       {"ck", "k"}, {"qu", "kw"}, {"wh", "w"}, {"gh", "g"}, {"dg", "j"}}};
  // Order matters: "tch" and "sch" run before "ch" and "sh", so "match" gives one X rather than t
  // then X.
  for (const auto& [from, to] : digraphs) replaceAll(s, from, to);

  std::string key;
  char last = 0;
  for (size_t p = 0; p < s.size(); ++p) {
    const char c = s[p];
    char code = 0;
    switch (c) {
      case 'a': case 'e': case 'i': case 'o': case 'u': case 'y': case 'h': case 'w':
        // A leading vowel, h, w or y becomes 'a': "Anne" gives "an".
        code = p == 0 ? 'a' : 0;
        break;
      case 'c': {
        const char next = p + 1 < s.size() ? s[p + 1] : 0;
        // c is soft before e, i or y: "cell" gives "sl" and "cat" gives "kt".
        code = (next == 'e' || next == 'i' || next == 'y') ? 's' : 'k';
        break;
      }
      case 'b': code = 'p'; break;
      case 'd': code = 't'; break;
      case 'g': case 'q': case 'x': code = 'k'; break;
      case 'v': code = 'f'; break;
      case 'z': code = 's'; break;
      case 'j': code = 'X'; break;
      // Other letters, and the uppercase X written by the digraphs, keep themselves.
      default: code = c; break;
    }
    // last is not reset by a dropped vowel, so equal codes across one collapse too: "bob" gives
    // "p".
    if (code == 0 || code == last) continue;
    key += code;
    last = code;
  }
  return key;
}

}  // namespace parlune
