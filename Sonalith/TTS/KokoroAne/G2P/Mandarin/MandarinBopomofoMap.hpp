#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonalith {

// Pinyin syllables to the symbols of the Kokoro Mandarin vocabulary: the initial's symbol, the
// final's symbol, ㄦ for erhua and the tone digit.
namespace MandarinBopomofoMap {

// Pinyin to symbol, in the order the encoder tries them ("zh" before "z").
const std::vector<std::pair<std::string, std::string>>& initialMap();
// Final (rewritten form, "v" for ü) to symbol.
const std::vector<std::pair<std::string, std::string>>& finalMap();
// The characters the Mandarin front end copies to its output as punctuation.
const std::vector<std::string>& allowedPunctuation();
bool isAllowedPunctuation(std::string_view character);

// The symbols of one syllable base (lower-case ASCII, as the normalizer gives it); nothing when
// the syllable has no encoding. Tones outside 1–5 add no digit.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

}  // namespace MandarinBopomofoMap

namespace MandarinErhua {

// Folds every "er" syllable into the syllable before it (unless that is empty or another "er"),
// scanning from the end.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

}  // namespace MandarinErhua

}  // namespace sonalith
