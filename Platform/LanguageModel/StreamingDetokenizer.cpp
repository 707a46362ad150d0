#include "Platform/LanguageModel/StreamingDetokenizer.hpp"

namespace platform::lm {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Bytes of a sequence that starts with `lead`; 0 for a continuation or invalid byte.
int sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Length without a trailing incomplete (raw) UTF-8 sequence.
std::size_t withoutIncompleteTail(const std::string& text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const int need = sequenceLength(c);
    return need > static_cast<int>(back) ? n - back : n;
  }
  return n;
}

// Invalid bytes (from a tokenizer that passes them on raw) become U+FFFD, so that every piece
// is valid UTF-8.
std::string sanitized(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int n = sequenceLength(static_cast<unsigned char>(text[i]));
    bool valid = n > 0 && i + n <= text.size();
    for (int k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid) {
      out.append(text, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

}  // namespace

std::size_t StreamingDetokenizer::stableLength(const std::string& text) {
  std::size_t n = withoutIncompleteTail(text);
  // A tokenizer that replaces incomplete bytes shows U+FFFD until the rest arrives.
  while (n >= 3 && text.compare(n - 3, 3, kReplacement) == 0) n -= 3;
  return n;
}

std::string StreamingDetokenizer::add(int token) {
  segment_.push_back(token);
  const std::string text = tokenizer_.decode(segment_, /*skipSpecialTokens=*/true);
  const std::size_t stable = stableLength(text);
  std::string piece;
  if (stable > emitted_) {
    piece = sanitized(text.substr(emitted_, stable - emitted_));
    emitted_ = stable;
  }
  // Start a new segment after a finished line, so decoding stays short without breaking
  // tokenizers that treat the first token of a text specially.
  if (stable == text.size() && !text.empty() && text.back() == '\n') {
    segment_.clear();
    emitted_ = 0;
  }
  return piece;
}

std::string StreamingDetokenizer::flush() {
  if (segment_.empty()) return {};
  std::string text = tokenizer_.decode(segment_, true);
  segment_.clear();
  std::string rest = text.size() > emitted_ ? text.substr(emitted_) : std::string();
  emitted_ = 0;
  return sanitized(rest);
}

}  // namespace platform::lm
