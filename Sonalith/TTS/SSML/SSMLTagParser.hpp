#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonalith {

// One understood SSML element: phoneme, sub or say-as, holding text only. Payloads are as
// written (entities still encoded); `begin`/`end` are byte offsets of the whole element, from the
// '<' of the opening tag to past the '>' of the closing one.
struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  // "ipa" when absent
    std::string ph;
    std::string content;
    bool operator==(const Phoneme&) const = default;
  };
  struct Sub {
    std::string alias;
    std::string content;
    bool operator==(const Sub&) const = default;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
    bool operator==(const SayAs&) const = default;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const SSMLParsedTag&) const = default;
};

// Reads SSML leniently in one pass over the text: not an XML parser, and the text need not be
// well-formed. An element is understood when its name is phoneme, sub or say-as (any case), its
// opening tag has its required attribute (ph, alias, interpret-as) quoted with either quote, and
// its content is text up to its closing tag; an element holding elements is not understood, the
// ones inside it are. A quoted value may hold '>' and the other quote but never '<'. Comments and
// CDATA sections are passed over whole.
struct SSMLTagParser {
  // Every understood element, the last first.
  static std::vector<SSMLParsedTag> parse(std::string_view text);
  // The same in text order, to a visitor; the scanner behind parse and the processor.
  template <class Visit>
  static void scan(std::string_view text, Visit&& visit);

  // Where the element starting at `at` ('<') ends and what it is; nothing when it is not one.
  static std::optional<SSMLParsedTag> elementAt(std::string_view text, size_t at);
  // Where markup that is passed over whole (comment, CDATA) starting at `at` ends.
  static std::optional<size_t> opaqueEndAt(std::string_view text, size_t at);
};

template <class Visit>
void SSMLTagParser::scan(std::string_view text, Visit&& visit) {
  size_t at = text.find('<');
  while (at != std::string_view::npos) {
    size_t next = at + 1;
    if (std::optional<size_t> opaque = opaqueEndAt(text, at)) {
      next = *opaque;
    } else if (std::optional<SSMLParsedTag> tag = elementAt(text, at)) {
      next = tag->end;
      visit(std::move(*tag));
    }
    at = text.find('<', next);
  }
}

// Entity (&amp; &lt; &gt; &quot; &apos;) and character (&#38; &#x2019;) references decoded;
// anything else, unknown or malformed references included, is kept as written.
std::string decodeXmlReferences(std::string_view text);

}  // namespace sonalith
