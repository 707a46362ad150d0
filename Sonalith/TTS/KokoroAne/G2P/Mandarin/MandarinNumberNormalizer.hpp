#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonalith {

// Numbers written with digits (dates, times, money, signed numbers, percentages, fractions, mobile
// numbers, decimals, whole numbers) rewritten as Han numerals; everything else passes through.
namespace MandarinNumberNormalizer {

// The rewrite steps, in order.
std::string normalize(std::string_view text);

// 2024 → 二千零二十四; magnitudes of 10^16 and more are read digit by digit.
std::string cardinal(int64_t value);
// "3.05" → 三点零五; trailing zeros of the fraction dropped down to one.
std::string decimal(std::string_view text);
// Digit by digit: decimal digits of any script as 零…九, "-" as 负, "." as 点, the rest dropped.
std::string digitString(std::string_view text);

}  // namespace MandarinNumberNormalizer

}  // namespace sonalith
