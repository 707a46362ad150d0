/*
 * Makes, parses and prints 128-bit identifiers, stored as 16 bytes in the order the text shows
 * them. random fills the bytes from a per-thread 64-bit Mersenne Twister and stamps the version-4
 * and variant bits. parse reads the 36-character hyphenated form into the same bytes, and text
 * writes them in upper-case hex, so parse(text()) gives back an equal value. The hash folds the
 * bytes with a multiply and an xor.
 */
#include "Base/Uuid.hpp"

#include <random>

#include "Base/AsciiText.hpp"

namespace sonalith {

namespace {

// The offsets of the four hyphens in the 36-character 8-4-4-4-12 form.
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
  // One generator per thread, seeded from the system's entropy once: segment identifiers are made
  // several times per chunk.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::array<uint8_t, 16> b{};
  // Two 64-bit draws, each spread over eight bytes, lowest byte first.
  for (int half = 0; half < 2; ++half) {
    const uint64_t word = generator();
    for (int i = 0; i < 8; ++i) b[std::size_t(half * 8 + i)] = static_cast<uint8_t>(word >> (8 * i));
  }
  // Sets version 4 in the high nibble of byte 6 and variant 10 in the top bits of byte 8. In the
  // text, the third group therefore starts with '4' and the fourth with 8, 9, A or B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::size_t out = 0;
  // Sixteen hex pairs and four hyphens fill exactly 36 characters, so out ends at 16 and text[i +
  // 1] stays in range. A negative hexValue rejects any non-hex character.
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = ascii::hexValue(text[i]);
    const int lo = ascii::hexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || isHyphenPosition(i + 1)) return std::nullopt;
    b[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::text() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0x0f];
  }
  return out;
}

}  // namespace sonalith

std::size_t std::hash<sonalith::Uuid>::operator()(const sonalith::Uuid& uuid) const noexcept {
  // The bytes are random already; fold them.
  uint64_t h = 0;
  // Multiplies by the 64-bit FNV prime and then xors each byte; on a 32-bit size_t the return
  // truncates the result.
  for (uint8_t byte : uuid.bytes()) h = h * 1099511628211ULL ^ byte;
  return static_cast<std::size_t>(h);
}
