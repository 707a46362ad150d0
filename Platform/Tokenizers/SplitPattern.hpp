#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A pre-tokenizer's regular expression, compiled by PCRE2 (UTF, Unicode properties, JIT). `\s` is
// rewritten to Unicode's White_Space set, since PCRE2's also takes U+180E. Constructs whose meaning
// differs between regex engines (`\w`, `\b` and their negations, `\S` inside a class) are refused.
// Matching is safe from any thread.
class SplitPattern {
 public:
  // Throws TokenizerError: unsupported for a refused construct, invalidFile for a pattern PCRE2 rejects.
  static SplitPattern regex(std::string_view pattern);
  static SplitPattern literal(std::string_view text);

  SplitPattern(SplitPattern&&) noexcept;
  SplitPattern& operator=(SplitPattern&&) noexcept;
  ~SplitPattern();

  // Byte ranges [begin, end) of the non-empty matches in well-formed UTF-8 `text`, in order, appended
  // to `out`. Where PCRE2 gives up (its resource limits), the rest of the text comes back one code
  // point per range. Throws TokenizerError::invalidFile only when no match state can be allocated.
  void matches(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

  // The pattern as handed to PCRE2 (after the rewriting above).
  const std::string& compiledPattern() const;

 private:
  struct Impl;
  explicit SplitPattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
