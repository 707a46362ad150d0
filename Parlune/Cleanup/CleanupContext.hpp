#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace parlune {

// What the cleaner knows about where a piece of text goes and which words it must spell as given.
struct CleanupContext {
  enum class Format { general, message, email, notes };
  enum class Tone { casual, formal };
  static constexpr std::array<Format, 4> allFormats{Format::general, Format::message, Format::email, Format::notes};
  static constexpr std::array<Tone, 2> allTones{Tone::casual, Tone::formal};

  Format format = Format::general;
  Tone tone = Tone::casual;
  // Personal vocabulary terms that occur in the text; empty when there are none.
  std::vector<std::string> vocab;

  bool operator==(const CleanupContext&) const = default;

  // The bracketed lines the local model reads before the transcript: "[format: email] [tone: formal]"
  // and "[vocab: a; b]", joined by a line feed. Nothing when the context is general, casual and
  // without vocabulary.
  std::optional<std::string> header() const;
};

std::string rawValue(CleanupContext::Format format);
std::string rawValue(CleanupContext::Tone tone);

}  // namespace parlune
