#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Standard base64 (RFC 4648 alphabet, "=" padding) of arbitrary bytes.
std::string base64Encode(std::string_view bytes);
// Nothing unless `text` is padded base64 whose length is a multiple of four, with no other
// characters (white space and line breaks included).
std::optional<std::string> base64Decode(std::string_view text);
// The lenient form for files written by other tools: every character outside the alphabet
// (line breaks, blanks, padding) is skipped. Nothing when the remaining characters leave a lone
// sextet, which cannot make a byte.
std::optional<std::string> base64DecodeSkippingOthers(std::string_view text);

}  // namespace sonalith
