/*
 * Recognizes phoneme, sub and say-as elements byte by byte, and decodes XML references. elementAt
 * matches an element name after '<', uses readAttributes to fill an Attributes record up to the
 * end of the opening tag, and requires text with no '<' followed directly by the matching closing
 * tag before it builds an SSMLParsedTag. opaqueEndAt skips comments and CDATA sections, which scan
 * checks before it tries elementAt. parse collects what scan visits and reverses it.
 * decodeXmlReferences is separate, and the processor applies it to the values after parsing.
 */
#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace sonalith {
namespace {

// Only ASCII whitespace counts; a non-ASCII space does not end an element name.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only ASCII letters are folded; every other byte must match exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// `at` must not be past the end of the text. A prefix that runs off the end does not match.
bool startsWithIgnoringCase(std::string_view text, size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && equalsIgnoringCase(text.substr(at, prefix.size()), prefix);
}

enum class Name { phoneme, sub, sayAs };
constexpr std::array<std::pair<Name, std::string_view>, 3> kNames{
    {{Name::phoneme, "phoneme"}, {Name::sub, "sub"}, {Name::sayAs, "say-as"}}};

struct Attributes {
  std::optional<std::string> ph, alphabet, alias, interpretAs, format;
  // Attribute names match in any case. An unknown name has no slot, so its value is read and then
  // dropped.
  std::optional<std::string>* slot(std::string_view name) {
    if (equalsIgnoringCase(name, "ph")) return &ph;
    if (equalsIgnoringCase(name, "alphabet")) return &alphabet;
    if (equalsIgnoringCase(name, "alias")) return &alias;
    if (equalsIgnoringCase(name, "interpret-as")) return &interpretAs;
    if (equalsIgnoringCase(name, "format")) return &format;
    return nullptr;
  }
};

// Reads attributes from `at` up to the '>' ending the opening tag; returns the position past it.
// Nothing when the tag is self-closing or runs into '<' or the end.
std::optional<size_t> readAttributes(std::string_view text, size_t at, Attributes& out) {
  while (at < text.size()) {
    char c = text[at];
    if (isSpace(c)) {
      ++at;
    } else if (c == '>') {
      return at + 1;
    } else if (c == '<') {
      return std::nullopt;
    } else if (c == '/' && at + 1 < text.size() && text[at + 1] == '>') {
      return std::nullopt;  // self-closing: no content to speak
    } else {
      // A name ends at whitespace, '=', '>', '<' or a quote.
      size_t nameStart = at;
      while (at < text.size() && !isSpace(text[at]) && text[at] != '=' && text[at] != '>' && text[at] != '<' &&
             text[at] != '"' && text[at] != '\'')
        ++at;
      std::string_view name = text.substr(nameStart, at - nameStart);
      while (at < text.size() && isSpace(text[at])) ++at;
      // A name with no '=' after it is a bare attribute and is skipped.
      if (at >= text.size() || text[at] != '=') {
        // An empty name means `at` sits on a quote. Stepping over that quote keeps the loop
        // moving.
        if (at == nameStart) ++at;  // a stray quote: no attribute here
        continue;
      }
      ++at;
      while (at < text.size() && isSpace(text[at])) ++at;
      if (at >= text.size()) return std::nullopt;
      char quote = text[at];
      // `at` stays on the first character of an unquoted value, so the next round reads that value
      // as a bare name and drops it.
      if (quote != '"' && quote != '\'') continue;  // unquoted values are not read
      size_t valueStart = ++at;
      while (at < text.size() && text[at] != quote && text[at] != '<') ++at;
      // A value that holds '<' or is never closed means the element is not understood.
      if (at >= text.size() || text[at] == '<') return std::nullopt;
      // When an attribute is repeated, the first value is kept.
      if (std::optional<std::string>* slot = out.slot(name); slot != nullptr && !*slot)
        *slot = std::string(text.substr(valueStart, at - valueStart));
      ++at;
    }
  }
  // The text ended before the '>' of the opening tag.
  return std::nullopt;
}

// Writes one scalar as UTF-8: U+2019 becomes E2 80 99. Callers pass only ASCII or values already
// checked to be at most 0x10FFFF and not surrogates.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decodeXmlReferences(std::string_view text) {
  // Text with no '&' is returned as a copy without any scanning.
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  while (amp != std::string_view::npos) {
    size_t semicolon = text.find(';', amp + 1);
    // References are short; a far semicolon is not this one's.
    if (semicolon == std::string_view::npos || semicolon - amp > 12) break;
    std::string_view body = text.substr(amp + 1, semicolon - amp - 1);
    std::optional<uint32_t> decoded;
    static constexpr std::array<std::pair<std::string_view, char>, 5> named{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    for (const auto& [name, c] : named)
      if (body == name) decoded = static_cast<uint32_t>(c);
    // "#38" is read as decimal and "#x26" as hex. The digits must be non-empty and fill the body,
    // and the value must fit in 32 bits, be nonzero, be at most 0x10FFFF and not be a surrogate.
    if (!decoded && body.size() >= 2 && body[0] == '#') {
      bool hex = body[1] == 'x' || body[1] == 'X';
      std::string_view digits = body.substr(hex ? 2 : 1);
      uint32_t value = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
      bool valid = !digits.empty() && error == std::errc() && end == digits.data() + digits.size() && value != 0 &&
                   value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
      if (valid) decoded = value;
    }
    if (decoded) {
      out.append(text.substr(copied, amp - copied));
      appendUtf8(out, *decoded);
      copied = semicolon + 1;
    }
    // After a reference that is not decoded, the search resumes right after its '&', so "&&amp;"
    // becomes "&&".
    amp = text.find('&', decoded ? semicolon + 1 : amp + 1);
  }
  out.append(text.substr(copied));
  return out;
}

// Matching is case-sensitive. An unclosed comment or CDATA section runs to the end of the text, so
// nothing after it is read.
std::optional<size_t> SSMLTagParser::opaqueEndAt(std::string_view text, size_t at) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kinds{
      {{"<!--", "-->"}, {"<![CDATA[", "]]>"}}};
  for (const auto& [open, close] : kinds) {
    if (text.substr(at).starts_with(open)) {
      size_t end = text.find(close, at + open.size());
      return end == std::string_view::npos ? text.size() : end + close.size();
    }
  }
  return std::nullopt;
}

// The name must be followed by whitespace, so "<sub>" with no attributes and "<subtitle" are not
// matched. No listed name is a prefix of another, so at most one name can match.
std::optional<SSMLParsedTag> SSMLTagParser::elementAt(std::string_view text, size_t at) {
  for (const auto& [name, spelled] : kNames) {
    size_t afterName = at + 1 + spelled.size();
    if (!startsWithIgnoringCase(text, at + 1, spelled) || afterName >= text.size() || !isSpace(text[afterName])) continue;
    Attributes attributes;
    std::optional<size_t> contentStart = readAttributes(text, afterName, attributes);
    if (!contentStart) return std::nullopt;
    // Content runs to the next '<'. A nested element therefore reaches its own tag here, fails the
    // closing check, and leaves the inner element for scan to find.
    size_t contentEnd = text.find('<', *contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    // The closing tag must be exactly "</name>", in any case and with no spaces inside.
    std::string closing = "</" + std::string(spelled) + ">";
    if (!startsWithIgnoringCase(text, contentEnd, closing)) return std::nullopt;
    std::string content(text.substr(*contentStart, contentEnd - *contentStart));
    // Sub{} only fills the variant until the switch sets the real type.
    SSMLParsedTag tag{SSMLParsedTag::Sub{}, at, contentEnd + closing.size()};
    switch (name) {
      case Name::phoneme:
        // An element without its required attribute is not understood. The element then yields
        // nothing, and scan moves past this '<'.
        if (!attributes.ph) return std::nullopt;
        tag.type = SSMLParsedTag::Phoneme{attributes.alphabet.value_or("ipa"), *attributes.ph, std::move(content)};
        break;
      case Name::sub:
        if (!attributes.alias) return std::nullopt;
        tag.type = SSMLParsedTag::Sub{*attributes.alias, std::move(content)};
        break;
      case Name::sayAs:
        if (!attributes.interpretAs) return std::nullopt;
        tag.type = SSMLParsedTag::SayAs{*attributes.interpretAs, attributes.format, std::move(content)};
        break;
    }
    return tag;
  }
  return std::nullopt;
}

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
  std::vector<SSMLParsedTag> tags;
  scan(text, [&](SSMLParsedTag tag) { tags.push_back(std::move(tag)); });
  // scan visits in text order; reversing gives the last element first.
  std::reverse(tags.begin(), tags.end());
  return tags;
}

}  // namespace sonalith
