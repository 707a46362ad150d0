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
  // The same number in kanji numerals by place (十, 百, 千, 万, 億, 兆; no 一 before 十, 百 and 千),
  // so that a dictionary tokenizer reads it with its counter (二十五日 as ニジュウゴニチ). A lone
  // zero is ゼロ; more than sixteen digits are written digit by digit (〇 for zero).
  static std::string kanji(std::string_view digits);
};

}  // namespace sonalith
