/*
 * Fills a constant table of C functions with wrappers around EnglishNormalizer and the
 * process-wide UserRules. Each text call checks for null and well-formed UTF-8, runs the
 * conversion, and returns a malloc'd NUL-terminated copy. Any exception becomes a null result
 * instead of crossing the C boundary. Spoken-to-written calls take one rules snapshot each, so
 * rule changes made during a call do not affect it.
 */
#include "Platform/TextNormalizer/TextNormalizerLibrary.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "Platform/TextNormalizer/EnglishNormalizer.hpp"
#include "Platform/TextNormalizer/NormalizerText.hpp"
#include "Platform/TextNormalizer/UserRules.hpp"

namespace platform::textnormalizer {
namespace {

constexpr std::size_t kDefaultSpan = 16;

// A copy the caller owns, released through releaseString; null when there is no memory.
char* handOut(const std::string& text) {
  // Allocated with malloc to pair with the free in releaseString.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Null for no input or input that is not UTF-8; errors never cross the C boundary.
template <typename Convert>
char* run(const char* input, Convert convert) {
  if (!input) return nullptr;
  const std::string_view text(input);
  if (!isValidUtf8(text)) return nullptr;
  try {
    return handOut(convert(text));
  } catch (...) {
    return nullptr;
  }
}

std::string written(std::string_view text, EnglishNormalizer::WrittenOptions options) {
  // The snapshot is held for the whole conversion; rules added later apply only to later calls.
  const auto rules = UserRules::process().snapshot();
  return EnglishNormalizer::toWritten(text, options, *rules);
}

char* normalize(const char* input) {
  // Differs from normalizeSentence only in taking the input as one expression.
  return run(input, [](std::string_view t) { return written(t, {.maxSpan = kDefaultSpan, .expression = true}); });
}

char* normalizeSentence(const char* input) {
  return run(input, [](std::string_view t) { return written(t, {.maxSpan = kDefaultSpan}); });
}

char* normalizeSentenceWithOptions(const char* input, int32_t keepSymbolWords, uint32_t maxSpanTokens,
                                   int32_t digitsBelowTen) {
  return run(input, [&](std::string_view t) {
    // A zero span means the default of 16; any nonzero switch value counts as on.
    return written(t, {.maxSpan = maxSpanTokens == 0 ? kDefaultSpan : maxSpanTokens,
                       .keepSymbolWords = keepSymbolWords != 0,
                       .digitsBelowTen = digitsBelowTen != 0});
  });
}

char* tnNormalize(const char* input) { return run(input, EnglishNormalizer::toSpoken); }
// Same conversion as tnNormalize.
char* tnNormalizeSentence(const char* input) { return run(input, EnglishNormalizer::toSpoken); }

void releaseString(char* string) { std::free(string); }

void addRule(const char* spoken, const char* written) {
  // Bad input is ignored without a sign, as is add's false for a phrase with no words.
  if (!spoken || !written || !isValidUtf8(spoken) || !isValidUtf8(written)) return;
  try {
    // add replaces the table only after its copy is built, so running out of memory here leaves
    // the rules as they were.
    UserRules::process().add(spoken, written);
  } catch (const std::bad_alloc&) {
  }
}

int32_t removeRule(const char* spoken) {
  if (!spoken) return 0;
  try {
    // 1 when a rule for that phrase existed and was removed, else 0.
    return UserRules::process().remove(spoken) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void clearRules() { UserRules::process().clear(); }
uint32_t ruleCount() { return UserRules::process().count(); }
// A string literal with static storage, which is why it is never released.
const char* version() { return "platform-textnormalizer-en 1.0"; }

// Initialized by position, so the order must match the struct's fields.
constexpr PlatformTextNormalizerLibrary kEnglish{
    normalize, normalizeSentence, normalizeSentenceWithOptions, tnNormalize, tnNormalizeSentence, releaseString,
    addRule,   removeRule,        clearRules,                   ruleCount,   version,
};

}  // namespace
}  // namespace platform::textnormalizer

extern "C" const PlatformTextNormalizerLibrary* platformEnglishTextNormalizer(void) {
  return &platform::textnormalizer::kEnglish;
}
