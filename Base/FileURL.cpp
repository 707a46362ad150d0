/*
 * Turns a caller's location into a local path. A "file:" URL must name no host or localhost, loses
 * its query and fragment, and is percent-decoded. Anything else is taken as a plain path unless it
 * starts with a scheme. Trailing slashes are then dropped down to a lone "/".
 */
#include "Base/FileURL.hpp"

#include <cctype>
#include <string>

#include "Base/AsciiText.hpp"

namespace sonalith {

namespace {

// Each '%' must be followed by two hex digits, and "%00" is refused so the path holds no NUL;
// "my%20models" becomes "my models".
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' with fewer than two characters after it, as in a trailing "%4", is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = ascii::hexValue(text[i + 1]), low = ascii::hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Only the text is lower-cased, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> localPathFromURL(std::string_view location) {
  std::string path;
  if (startsWithNoCase(location, "file:")) {
    // Five bytes skip "file:", whatever its case.
    std::string_view rest = location.substr(5);
    // A query or a fragment is no part of the file's name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      // The host must be empty or exactly nine bytes reading "localhost" in any case; "localhost2"
      // is another host.
      if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return std::nullopt;
      if (slash == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    auto decoded = percentDecoded(rest);
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  } else {
    const std::size_t colon = location.find(':');
    if (colon != std::string_view::npos && location.find('/') > colon) return std::nullopt;
    path = std::string(location);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace sonalith
