/*
 * Reads the phoneme vocabulary into a map from token to identifier, then turns phoneme text or
 * token lists into identifiers. The constructor splits the file on newlines and fails on the first
 * bad line. Everything before the first tab is the token, and the rest is a signed 32-bit
 * identifier. After construction the map and the pad identifier are only read. The string overload
 * walks the input one UTF-8 sequence at a time and looks up each sequence whole, so a token
 * spanning two scalars never matches there.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "Base/AppLogger.hpp"
#include "Base/InputFiles.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"

namespace sonalith {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("LuxTtsTokenizer");
  return instance;
}

// An optional sign and decimal digits, nothing else, within 32 bits.
bool parseIdentifier(std::string_view text, int32_t& value) {
  // from_chars refuses a leading '+', so the '+' is dropped first. "+-5" is then refused so that a
  // sign cannot be doubled.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars reports result_out_of_range past 32 bits, as for "2147483648". The end check
  // refuses trailing text such as "12 " or a carriage return left by CRLF line endings.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Length of the UTF-8 sequence that starts with `lead`; malformed bytes stand alone.
size_t scalarLength(unsigned char lead) {
  // Lead bytes of the form 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give 1 to 4 bytes. A
  // continuation byte, or any byte from 0xF8 up, counts as a single byte.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
  std::string text;
  try {
    text = readTextFile(tokensFileURL);
  } catch (const std::filesystem::filesystem_error& e) {
    throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + e.code().message());
  }

  // The last line needs no newline. eol falls back to the text's end, and from then passes the
  // size, which ends the loop.
  for (size_t from = 0; from < text.size();) {
    size_t eol = text.find('\n', from);
    if (eol == std::string::npos) eol = text.size();
    const std::string_view line(text.data() + from, eol - from);
    from = eol + 1;
    // Blank lines are skipped, but a line holding only a tab is not blank and fails as malformed.
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    int32_t id = 0;
    if (tab == std::string_view::npos || !parseIdentifier(line.substr(tab + 1), id)) {
      throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
    }
    // The token is whatever precedes the first tab, so it may be empty or contain spaces. Any
    // later tab lands in the identifier text and makes the line malformed.
    std::string token(line.substr(0, tab));
    if (tokenToId_.count(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
    tokenToId_.emplace(std::move(token), id);
  }
  const auto pad = tokenToId_.find("_");
  if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
  padId_ = pad->second;
}

std::vector<int32_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
  std::vector<int32_t> ids;
  ids.reserve(phonemes.size());
  std::set<std::string> unknown;
  std::string scalar;
  for (size_t i = 0; i < phonemes.size();) {
    // The length is clipped to the bytes left. A lead byte that promises 3 bytes with only 1
    // remaining yields a 1-byte scalar, so nothing is read past the end.
    const size_t length = std::min(scalarLength(static_cast<unsigned char>(phonemes[i])), phonemes.size() - i);
    scalar.assign(phonemes.substr(i, length));
    i += length;
    if (auto found = tokenToId_.find(scalar); found != tokenToId_.end()) {
      ids.push_back(found->second);
    } else {
      // An ordered set gathers the misses, so the single warning names each one once, sorted by
      // byte value.
      unknown.insert(scalar);
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& token : unknown) list += (list.empty() ? "" : " ") + token;
    logger().warning("Skipped OOV phoneme tokens: " + list);
  }
  return ids;
}

// Here each entry is looked up whole, so multi-character tokens can match.
std::vector<int32_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
  std::vector<int32_t> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace sonalith
