/*
 * Byte-wise ASCII helpers: trimming by a set of bytes, and case folding that touches only A-Z.
 */
#include "Base/AsciiText.hpp"

#include <algorithm>

namespace sonalith::ascii {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trimmed(std::string_view text, std::string_view characters) {
  const auto begin = text.find_first_not_of(characters);
  if (begin == std::string_view::npos) return {};
  // A first kept byte was found, so a last one exists too; for "  ab " begin is 2 and the last
  // kept index is 3, giving length 2.
  return text.substr(begin, text.find_last_not_of(characters) - begin + 1);
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, which also keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace sonalith::ascii
