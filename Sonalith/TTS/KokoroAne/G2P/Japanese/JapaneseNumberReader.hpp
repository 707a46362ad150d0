#pragma once

#include <map>
#include <string>
#include <string_view>

namespace sonalith {

// Readings of numbers written with ASCII digits, in hiragana (zero in katakana): up to nine
// digits by place words, longer runs digit by digit.
struct JapaneseNumberReader {
  static const std::map<std::string, std::string, std::less<>>& table();

  // Commas are dropped first; leading zeros too, except a lone zero.
  static std::string hiragana(std::string_view digits);
};

}  // namespace sonalith
