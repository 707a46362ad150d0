#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/TextNormalizer/UserRules.hpp"

namespace platform::textnormalizer {

// Our English normalizer between spoken and written forms. Spoken to written rewrites numbers
// (cardinal, ordinal, decimal, negative, years), dates, times, money, percentages, common measures
// and spoken symbols, each within a span of at most `maxSpan` words; written to spoken reads the
// same classes aloud. Stateless; safe on any thread.
class EnglishNormalizer {
 public:
  struct WrittenOptions {
    std::size_t maxSpan = 16;
    // The text is one expression: when one class covers all of it, small numbers are written too.
    bool expression = false;
    bool keepSymbolWords = false;
    bool digitsBelowTen = false;
  };

  static std::string toWritten(std::string_view text, const WrittenOptions& options, const UserRules::Table& rules);
  static std::string toSpoken(std::string_view text);
};

}  // namespace platform::textnormalizer
