#pragma once

#include <set>
#include <string>

namespace sonalith {

// Words the English phonemizers always read letter by letter, compared exactly as written.
struct EnglishInitialisms {
  static const std::set<std::string, std::less<>>& letterNameOverrides();
};

}  // namespace sonalith
