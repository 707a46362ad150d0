#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::textnormalizer {

// One white-space separated token of a text: leading and trailing ASCII punctuation split from its
// core, and the white space that follows it.
struct Token {
  std::string_view raw;
  std::string_view lead;
  std::string_view core;
  std::string_view trail;
  std::string_view separator;
  std::string key;  // the core in ASCII lower case
};

std::vector<Token> splitTokens(std::string_view text);
std::string asciiLower(std::string_view text);
bool isValidUtf8(std::string_view text);

}  // namespace platform::textnormalizer
