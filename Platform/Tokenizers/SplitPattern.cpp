/*
 * Compiles a tokenizer's split pattern with PCRE2 and lists the byte ranges it matches. regex
 * first rewrites the pattern, turning \s and \S into explicit White_Space classes and refusing \w,
 * \W, \b and \B, then compiles it in UTF mode and tries JIT. literal escapes plain text and goes
 * through regex. matches walks the text with match data and a JIT stack kept per thread, so one
 * compiled pattern serves many threads at once.
 */
#include "Platform/Tokenizers/SplitPattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>

#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform {

namespace {

// Unicode's White_Space property, as a character-class body.
constexpr std::string_view kWhiteSpace =
    "\\t\\n\\x0b\\f\\r\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// Copies the pattern while tracking whether it is inside a bracket class: \s expands to the bare
// class body inside one and to a bracketed class outside. \S has no body form inside a class and
// is refused. A backslash as the last character falls through and is copied as is.
std::string rewritten(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  bool inClass = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      ++i;
      switch (e) {
        case 's':
          if (inClass) out.append(kWhiteSpace);
          else out.append("[").append(kWhiteSpace).append("]");
          continue;
        case 'S':
          if (inClass) throw TokenizerError(TokenizerError::Code::unsupported, "\\S inside a character class of a split pattern");
          out.append("[^").append(kWhiteSpace).append("]");
          continue;
        case 'w':
        case 'W':
        case 'b':
        case 'B':
          throw TokenizerError(TokenizerError::Code::unsupported, std::string("\\") + e + " in a split pattern");
        case 'Q': {
          // Quoted text is copied whole, \Q and \E included, so nothing in it is rewritten;
          // without an \E the rest of the pattern is copied. For "\Qa.b\E", i is 1, the \E is
          // found at 5, stop is 7 and all seven characters are copied.
          const std::size_t end = p.find("\\E", i + 1);
          const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
          out.append(p.substr(i - 1, stop - (i - 1)));
          i = stop - 1;
          continue;
        }
        default:
          // Other escapes are copied as a pair, which keeps an escaped ] from ending a class.
          out.push_back(c);
          out.push_back(e);
          continue;
      }
    }
    if (!inClass && c == '[') {
      inClass = true;
      out.push_back(c);
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);  // a leading ] is literal
      continue;
    }
    // A POSIX class such as [:alpha:] is copied whole, so its closing ] does not end the enclosing
    // class.
    if (inClass && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (inClass && c == ']') inClass = false;
    out.push_back(c);
  }
  return out;
}

// Per-thread match data and JIT stack, reused across calls.
struct ThreadMatchState {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  // The JIT stack starts at 32 KiB and may grow to 8 MiB.
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  pcre2_match_context* context = [this] {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    // The match limit caps the work of one pcre2_match call, so a pathological pattern fails
    // instead of running on.
    if (ctx) pcre2_set_match_limit(ctx, 50'000'000);
    return ctx;
  }();
  ~ThreadMatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

ThreadMatchState& threadMatchState() {
  // thread_local gives each thread its own state, created on its first match, so concurrent calls
  // never share match data.
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

struct SplitPattern::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

SplitPattern::SplitPattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SplitPattern::SplitPattern(SplitPattern&&) noexcept = default;
SplitPattern& SplitPattern::operator=(SplitPattern&&) noexcept = default;
SplitPattern::~SplitPattern() = default;

SplitPattern SplitPattern::regex(std::string_view pattern) {
  // UTF-8 is checked here once, which lets compilation skip PCRE2's own check; the rewrite adds
  // only ASCII.
  if (!utf8::isValid(pattern)) throw TokenizerError(TokenizerError::Code::invalidFile, "a split pattern is not UTF-8");
  auto impl = std::make_unique<Impl>();
  impl->pattern = rewritten(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl->pattern.data()), impl->pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw TokenizerError(TokenizerError::Code::invalidFile,
                         "split pattern rejected: " + std::string(reinterpret_cast<const char*>(buffer)));
  }
  // Without JIT (an unsupported processor) the interpreter gives the same matches, only slower.
  pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE);
  return SplitPattern(std::move(impl));
}

SplitPattern SplitPattern::literal(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Every ASCII byte other than a letter or digit is escaped, and the bytes of multibyte
    // characters pass unchanged, so "a.b" becomes "a\.b".
    if (u < 0x80 && !std::isalnum(u)) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return regex(escaped);
}

const std::string& SplitPattern::compiledPattern() const { return impl_->pattern; }

void SplitPattern::matches(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  ThreadMatchState& state = threadMatchState();
  // A failed allocation of the match data or context leaves a null pointer, which is reported here
  // as an error.
  if (!state.data || !state.context) throw TokenizerError(TokenizerError::Code::invalidFile, "out of memory for a split pattern");
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t start = 0;
  // The <= lets an empty match at the very end be found. Ranges are appended to out, which is not
  // cleared.
  while (start <= text.size()) {
    const int rc = pcre2_match(impl_->code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, state.data, state.context);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      // PCRE2 gave up (its match limit): the rest of the text is split per code point, so that
      // encoding still returns and the rest still costs one bounded attempt.
      while (start < text.size()) {
        const std::size_t b = start;
        utf8::next(text, start);
        out.emplace_back(b, start);
      }
      return;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
    const std::size_t b = ov[0], e = ov[1];
    if (e > b) {
      out.emplace_back(b, e);
      start = e;
    } else {
      // An empty match: step over one character and look again.
      if (b >= text.size()) return;
      std::size_t p = b;
      utf8::next(text, p);
      start = p;
    }
  }
}

}  // namespace platform
