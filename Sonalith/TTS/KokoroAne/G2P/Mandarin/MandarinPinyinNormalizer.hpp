#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Pinyin spellings to syllables: a toneless base ("v" for ü), a tone 1–5 (5 is neutral) and an
// erhua flag that only erhua merging sets.
namespace MandarinPinyinNormalizer {

struct Syllable {
  std::string base;
  int tone = 5;
  bool erhua = false;

  bool operator==(const Syllable&) const = default;
};

// Tone-mark pinyin ("zhōng"): marked letters lose their mark, the last mark decides the tone, an
// unmarked syllable is neutral. Everything else is kept as it is (no case change, no checks).
Syllable normalize(std::string_view pinyin);

// Tone-digit pinyin ("zhong1", "ZHONG1", "lü4"): nothing unless the text is letters a–z or ü
// followed by one tone digit 1–5.
std::optional<Syllable> parseDigitForm(std::string_view pinyin);

}  // namespace MandarinPinyinNormalizer

}  // namespace sonalith
