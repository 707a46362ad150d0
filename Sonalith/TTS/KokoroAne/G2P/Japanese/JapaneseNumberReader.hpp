#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Readings of numbers written with ASCII digits, in hiragana (zero in katakana): up to sixteen
// digits by place words with their sound changes (さんびゃく, はっせん, いっちょう), longer runs
// digit by digit.
struct JapaneseNumberReader {
  static const std::map<std::string, std::string, std::less<>>& table();

  // Commas are dropped first; leading zeros too, except a lone zero.
  static std::string hiragana(std::string_view digits);
  // A number with decimals: the whole part, てん (いってん, はってん, じゅってん) and the decimals
  // digit by digit.
  static std::string decimal(std::string_view whole, std::string_view decimals);
  // The number and the counter after it read together where either changes with the other
  // (ひとり, ふたり, ついたち, ふつか, いっぽん, さんぼん, ろっぷん, よじ, くじ, よねん, よえん, いっこ,
  // さんがい, いっさい, はたち, じゅうしちにち);
  // nothing for other counters and where both keep their plain readings. `inDate`: the day after
  // a month, where 1日 is ついたち rather than いちにち.
  static std::optional<std::string> withCounter(std::string_view digits, std::string_view counter, bool inDate);
  // Kanji numerals with place words (三百, 二千二十四, 一億五千万) or a single digit back to ASCII
  // digits; nothing for anything else, digit-by-digit forms (二〇二四) included.
  static std::optional<std::string> digitsOfKanji(std::string_view kanji);
  // The same number in kanji numerals by place (十, 百, 千, 万, 億, 兆; no 一 before 十, 百 and 千),
  // so that a dictionary tokenizer reads it with its counter (二十五日 as ニジュウゴニチ). A lone
  // zero is ゼロ; more than sixteen digits are written digit by digit (〇 for zero).
  static std::string kanji(std::string_view digits);
};

}  // namespace sonalith
