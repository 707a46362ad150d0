#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::bytelevel {

// Byte-level tokenizers spell every byte as a printable character: the printable bytes of
// Latin-1 as themselves, the others as U+0100 onwards in byte order.
char32_t charOf(unsigned char byte);
// The byte a character stands for, or -1 for a character outside the table.
int byteOf(char32_t c);
void appendChars(std::string& out, std::string_view bytes);

}  // namespace platform::bytelevel
