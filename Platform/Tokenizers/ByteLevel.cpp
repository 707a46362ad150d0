/*
 * Maps each of the 256 byte values to a printable character and back, for byte-level BPE: charOf
 * and appendChars spell bytes, and byteOf reads them. The tables are built once, on first use, as
 * a function-local static and are only read afterwards.
 */
#include "Platform/Tokenizers/ByteLevel.hpp"

#include "Platform/Tokenizers/Utf8.hpp"

namespace platform::bytelevel {

namespace {

bool printable(int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); }

struct Tables {
  std::array<char32_t, 256> chars{};
  std::array<std::string, 256> spelled;
  std::array<int, 0x144> bytes{};
  Tables() {
    // -1 marks characters that stand for no byte.
    bytes.fill(-1);
    char32_t extra = 0x100;
    for (int b = 0; b < 256; ++b) {
      // Non-printable bytes get U+0100 onwards in byte order; there are 68 of them, so the last is
      // U+0143 and `bytes` needs 0x144 entries. Byte 0x20, the 33rd non-printable byte, becomes
      // U+0120.
      chars[b] = printable(b) ? static_cast<char32_t>(b) : extra++;
      bytes[chars[b]] = b;
      utf8::append(spelled[b], chars[b]);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

char32_t charOf(unsigned char byte) { return tables().chars[byte]; }

// Characters beyond the table stand for no byte.
int byteOf(char32_t c) { return c < 0x144 ? tables().bytes[c] : -1; }

void appendChars(std::string& out, std::string_view bytes) {
  const Tables& t = tables();
  for (char c : bytes) out.append(t.spelled[static_cast<unsigned char>(c)]);
}

}  // namespace platform::bytelevel
