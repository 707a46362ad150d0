/*
 * Splits a text into tokens at ASCII white space. Each token keeps views of its raw run, its
 * leading and trailing ASCII punctuation, its core and the white space after it, plus an owned
 * lower-case key of the core. All views point into the input, which must outlive the tokens. UTF-8
 * well-formedness is checked with ICU's U8_NEXT.
 */
#include "Platform/TextNormalizer/NormalizerText.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace platform::textnormalizer {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isLead(char c) { return c == '"' || c == '(' || c == '[' || c == '{' || c == '\''; }
bool isTrail(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' || c == ']' || c == '}' ||
         c == '"' || c == '\'';
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<Token> splitTokens(std::string_view text) {
  std::vector<Token> tokens;
  // Leading white space belongs to no token; trailing white space becomes the last token's
  // separator.
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::size_t after = end;
    while (after < text.size() && isSpace(text[after])) ++after;
    Token t;
    t.raw = text.substr(i, end - i);
    t.separator = text.substr(end, after - end);
    // Leads are peeled first and trails may not cross them, so "(hi)," gives lead "(", core "hi",
    // trail "),", while a lone "'" is all lead with an empty core and key.
    std::size_t a = 0, b = t.raw.size();
    while (a < b && isLead(t.raw[a])) ++a;
    while (b > a && isTrail(t.raw[b - 1])) --b;
    t.lead = t.raw.substr(0, a);
    t.core = t.raw.substr(a, b - a);
    t.trail = t.raw.substr(b);
    t.key = asciiLower(t.core);
    tokens.push_back(std::move(t));
    i = after;
  }
  return tokens;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative when the sequence there is
    // ill-formed.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace platform::textnormalizer
