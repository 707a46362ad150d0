#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// The Vedevuz symbol table: "_" then the StyleTTS2 punctuation, letters and IPA by code point
// (178 entries; a later duplicate wins, so "'" is 176). Exact code points, no normalization.
struct VedevuzSymbols {
  static const std::u32string& symbols();
  // The id of every code point the table holds, in order.
  static std::vector<int32_t> sequence(std::string_view text);
  // 0 before, between and after the ids.
  static std::vector<int32_t> intersperse(const std::vector<int32_t>& ids);
};

}  // namespace sonalith
