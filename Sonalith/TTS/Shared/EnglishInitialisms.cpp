/*
 * Builds the set once, on first call, and returns that same instance afterwards.
 */
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"

namespace sonalith {

const std::set<std::string, std::less<>>& EnglishInitialisms::letterNameOverrides() {
  static const std::set<std::string, std::less<>> words{"AI", "US"};
  return words;
}

}  // namespace sonalith
