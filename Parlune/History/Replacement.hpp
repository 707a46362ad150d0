#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlune {

// One edit of a base text, in UTF-16 code units of that text.
struct Replacement {
  int64_t offset = 0;
  int64_t length = 0;
  std::string text;

  bool operator==(const Replacement&) const = default;

  // The token-level edits from `oldText` to `newText` (Myers' shortest edit script): offsets
  // strictly increase, stretches never touch, and every stretch begins and ends between characters.
  static std::vector<Replacement> between(std::string_view oldText, std::string_view newText);
  // `text` with the edits applied in order; an edit that starts before the previous one ended,
  // runs past the end of the text or has a negative field is skipped.
  static std::string apply(const std::vector<Replacement>& replacements, std::string_view text);

  // Words (runs of letters and numbers) and every other character on its own; joined they give
  // the text back.
  static std::vector<std::string> tokens(std::string_view text);
};

}  // namespace parlune
