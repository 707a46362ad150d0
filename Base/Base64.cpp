/*
 * Base64 encoding and two decoders. The strict decoder accepts only groups of four alphabet
 * characters with padding in the last group. The lenient decoder skips every non-alphabet byte and
 * packs the remaining sextets into bytes.
 */
#include "Base/Base64.hpp"

#include <cstdint>

namespace sonalith {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps an alphabet character to its 6-bit value; -1 for '=' and any other byte.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole three-byte groups only; one or two leftover bytes are handled after the loop.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives 8 bits, which fill two characters, then two padding characters: "M"
  // becomes "TQ==".
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // '=' counts as padding only in the last group and only at positions 2 and 3; after one pad,
      // any non-pad character fails, so "AB=C" gives nothing.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = valueOf(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xFF);
    // The pad count decides how many of the three bytes are real: two pads keep one byte, one pad
    // keeps two.
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

std::optional<std::string> base64DecodeSkippingOthers(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  // bits collects sextets and held counts how many are waiting; four of them make three bytes.
  uint32_t bits = 0;
  int held = 0;
  for (const char c : in) {
    const int v = valueOf(c);
    if (v < 0) continue;
    bits = (bits << 6) | uint32_t(v);
    if (++held == 4) {
      out += char((bits >> 16) & 0xFF);
      out += char((bits >> 8) & 0xFF);
      out += char(bits & 0xFF);
      bits = 0;
      held = 0;
    }
  }
  // One leftover sextet is only 6 bits, too few for a byte.
  if (held == 1) return std::nullopt;
  // Two sextets hold 12 bits; the top 8 are one byte and the low 4 are padding bits.
  if (held == 2) out += char((bits >> 4) & 0xFF);
  if (held == 3) {
    // Three sextets hold 18 bits: two bytes taken from the top 16, dropping the low 2.
    out += char((bits >> 10) & 0xFF);
    out += char((bits >> 2) & 0xFF);
  }
  return out;
}

}  // namespace sonalith
