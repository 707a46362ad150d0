/*
 * Checks, repairs, decodes and encodes UTF-8 text. sequenceLength is the one test of a single
 * well-formed sequence, and isValid, sanitized and next are built on it. expectedLength gives the
 * size from the lead byte, and firstContinuationFits narrows the byte after it. sanitized copies
 * well-formed sequences unchanged and writes U+FFFD for broken ones, using maximalSubpart to know
 * how far to skip.
 */
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform::utf8 {

namespace {

// Which byte may follow a lead byte as its first continuation byte; the others take 80..BF.
bool firstContinuationFits(unsigned char lead, unsigned char b) {
  // The narrower ranges reject overlong forms after E0 and F0, UTF-16 surrogates after ED, and
  // code points above U+10FFFF after F4.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

int expectedLength(unsigned char lead) {
  // C0 and C1 get 0 because they can only start overlong two-byte forms, as do stray continuation
  // bytes 80..BF and leads F5..FF.
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes of the longest prefix of a sequence that can still become well-formed (at least 1).
std::size_t maximalSubpart(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const int want = expectedLength(lead);
  std::size_t n = 1;
  if (want <= 1) return n;
  // Stops at the first byte that cannot continue the sequence, or at the end of the text; for E2
  // 82 41 it returns 2, so 41 survives as its own character.
  for (int i = 1; i < want && pos + n < text.size(); ++i, ++n) {
    const auto b = static_cast<unsigned char>(text[pos + n]);
    const bool fits = i == 1 ? firstContinuationFits(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
  }
  return n;
}

}  // namespace

std::size_t sequenceLength(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const int want = expectedLength(lead);
  // A sequence cut off by the end of the text counts as ill-formed, and this check also keeps the
  // reads below within bounds.
  if (want == 0 || pos + want > text.size()) return 0;
  for (int i = 1; i < want; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const bool fits = i == 1 ? firstContinuationFits(lead, b) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
  }
  return static_cast<std::size_t>(want);
}

bool isValid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = sequenceLength(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string sanitized(std::string_view text) {
  if (isValid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = sequenceLength(text, pos);
    if (n > 0) {
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping the whole maximal subpart rather than one byte makes one broken sequence produce
      // one U+FFFD.
      pos += maximalSubpart(text, pos);
    }
  }
  return out;
}

char32_t next(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  const std::size_t n = sequenceLength(text, pos);
  if (n == 0) {
    // Unlike sanitized, this advances only one byte, so E2 82 41 decodes to two U+FFFD before the
    // 41.
    ++pos;
    return 0xFFFD;
  }
  // Example: C3 A9 keeps 3 from the lead, then shifts in 29 from the continuation, giving 0xE9.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: 0xE9 becomes C0|3 = C3, then 80|29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::utf8
