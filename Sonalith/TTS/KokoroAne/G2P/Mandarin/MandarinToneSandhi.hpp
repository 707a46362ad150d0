#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonalith {

// Tone changes in context (不, 一, runs of third tones), rewriting the tones of a run in place.
namespace MandarinToneSandhi {

// `characters` holds the Han character of each syllable ("" where it is not known): a 一 that is
// part of a number, a decimal, a date or an ordinal (十一, 一九九一, 一点五, 一月, 一日, 第一) keeps its
// first tone.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<std::string>& characters = {});

}  // namespace MandarinToneSandhi

// The same rules aware of words and their part-of-speech tags ("m": numeral).
namespace MandarinToneSandhiPOS {

// A word: the half-open range [first, second) of its syllables.
using WordRange = std::pair<size_t, size_t>;

// Throws std::invalid_argument, before changing anything, when the tag list does not match the
// word list or a range is reversed or reaches past the syllables.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

}  // namespace MandarinToneSandhiPOS

}  // namespace sonalith
