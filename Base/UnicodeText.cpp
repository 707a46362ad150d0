/*
 * Implements the UTF-8 text services on top of ICU. Each public function either converts its input
 * to an ICU UTF-16 string or walks the UTF-8 bytes with ICU's macros, does its work there, and
 * converts any text result back to UTF-8. The character and word break iterators are created once
 * per thread and reused, so graphemeClusters, graphemeCount and wordCount reset them with setText
 * on every call. Normalizers are ICU's shared instances, looked up on each call; when one is
 * missing, normalized returns the text unchanged. scalars, fromScalars and firstScalar read
 * invalid UTF-8 as U+FFFD, while trimScalars stops at it and containsNumeric skips it.
 */
#include "Base/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace sonalith {
namespace {

// ICU's fromUTF8 replaces ill-formed sequences with U+FFFD, which is where the header's rule on
// invalid bytes comes from for every function that goes through here.
icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Decodes only the first UTF-8 sequence, so for "e" followed by U+0301 it gives 'e'. An empty
// string gives U_SENTINEL, which callers test to mean "no character", and a malformed lead gives
// U+FFFD.
UChar32 firstScalar(std::string_view s) {
  if (s.empty()) return U_SENTINEL;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

// Break iterators are costly to create; one clone per thread.
icu::BreakIterator* characterBreaks() {
  // Built on the first call in each thread. If ICU fails to create it, the pointer stays null for
  // that thread and every caller takes its own fallback path.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(b) : nullptr;
  }();
  return it.get();
}

// Same per-thread scheme as characterBreaks; wordCount returns 0 when this is null.
icu::BreakIterator* wordBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(b) : nullptr;
  }();
  return it.get();
}

// The instance belongs to ICU and must not be deleted; null only when ICU reports an error.
const icu::Normalizer2* nfkcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfkdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

// Drops only nonspacing marks (Mn); spacing (Mc) and enclosing (Me) marks stay. The input must be
// decomposed: composed "é" (U+00E9) passes through whole, while "e" plus U+0301 gives "e". The
// loop steps by U16_LENGTH, so a supplementary character advances two code units.
icu::UnicodeString withoutMarks(const icu::UnicodeString& decomposed) {
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  return stripped;
}

// compose true selects NFC and false selects NFD; the result is null on error.
const icu::Normalizer2* normalizer(bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

// A null normalizer returns the bytes untouched. In every other case the text makes a round trip
// through UTF-16, so invalid bytes come out as U+FFFD even when the text is already normalized.
// The status is reset before normalize because ICU calls do nothing when they are handed a failure
// status.
std::string normalized(const icu::Normalizer2* n, std::string_view text) {
  if (!n) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString u = fromUtf8(text);
  if (n->isNormalized(u, status) && U_SUCCESS(status)) return toUtf8(u);
  status = U_ZERO_ERROR;
  return toUtf8(n->normalize(u, status));
}

}  // namespace

// Without an iterator, each piece is one code point (moveIndex32 keeps surrogate pairs together),
// so "e" plus U+0301 gives two pieces instead of one. With the iterator, the pieces run between
// consecutive boundaries: "ab" has boundaries 0, 1 and 2 and gives "a" and "b", and DONE follows
// the last boundary.
std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const icu::UnicodeString u = fromUtf8(text);
  icu::BreakIterator* it = characterBreaks();
  if (!it) {
    for (int32_t i = 0; i < u.length();) {
      int32_t next = u.moveIndex32(i, 1);
      out.push_back(toUtf8(icu::UnicodeString(u, i, next - i)));
      i = next;
    }
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(toUtf8(icu::UnicodeString(u, start, end - start)));
  }
  return out;
}

// Counts the boundaries after the first one, which equals the number of pieces graphemeClusters
// returns; the fallback counts code points so that the two functions still agree.
size_t graphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  const icu::UnicodeString u = fromUtf8(text);
  icu::BreakIterator* it = characterBreaks();
  if (!it) return static_cast<size_t>(u.countChar32());
  it->setText(u);
  size_t n = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++n;
  return n;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string uppercased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

namespace {

// Decomposes with NFD so accents become separate nonspacing marks, strips those marks, optionally
// case-folds, then recomposes with NFC. Trace of "Café": NFD gives C a f e U+0301, stripping gives
// "Cafe", and folding gives "cafe". If NFD is unavailable, only marks that are already separate
// are removed.
std::string foldMarks(std::string_view text, bool foldCase) {
  icu::UnicodeString u = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfd = normalizer(false)) u = nfd->normalize(u, status);
  icu::UnicodeString stripped = withoutMarks(u);
  if (foldCase) stripped.foldCase(U_FOLD_CASE_DEFAULT);
  status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfcN = normalizer(true)) stripped = nfcN->normalize(stripped, status);
  return toUtf8(stripped);
}

}  // namespace

std::string foldCaseAndDiacritics(std::string_view text) { return foldMarks(text, true); }

std::string foldDiacritics(std::string_view text) { return foldMarks(text, false); }

std::string nfc(std::string_view text) { return normalized(normalizer(true), text); }

// Byte-equal texts return true without normalizing.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::string nfkc(std::string_view text) { return normalized(nfkcNormalizer(), text); }
std::string nfkd(std::string_view text) { return normalized(nfkdNormalizer(), text); }

// Turns each set bit of the enum into ICU's mask for that group and tests the scalar's category
// mask against their union. For example, letter|decimalDigit accepts 'a' and '7' but rejects '½'
// (No), and empty categories match nothing.
bool isInGeneralCategory(char32_t scalar, GeneralCategory categories) {
  const auto bits = static_cast<uint32_t>(categories);
  uint32_t icuMask = 0;
  if (bits & static_cast<uint32_t>(GeneralCategory::letter)) icuMask |= U_GC_L_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::mark)) icuMask |= U_GC_M_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::decimalDigit)) icuMask |= U_GC_ND_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::spaceSeparator)) icuMask |= U_GC_ZS_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::lineSeparator)) icuMask |= U_GC_ZL_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::paragraphSeparator)) icuMask |= U_GC_ZP_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::control)) icuMask |= U_GC_CC_MASK;
  if (bits & static_cast<uint32_t>(GeneralCategory::format)) icuMask |= U_GC_CF_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & icuMask) != 0;
}

// Decodes the whole text first. An invalid byte therefore counts as U+FFFD, a symbol (So), which
// belongs to none of these groups.
bool containsGeneralCategory(std::string_view text, GeneralCategory categories) {
  for (char32_t c : scalars(text)) {
    if (isInGeneralCategory(c, categories)) return true;
  }
  return false;
}

// The tab is Cc and not Zs, so it is tested separately. U+00A0 is Zs and counts as a space here.
bool isSpaceOrTab(char32_t scalar) {
  return scalar == U'\t' || isInGeneralCategory(scalar, GeneralCategory::spaceSeparator);
}

bool isWhiteSpaceScalar(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

// Each malformed sequence that U8_NEXT reports (a negative result) becomes one U+FFFD, so the
// result can be shorter than the byte count but never longer.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Copies the result, because trimScalars returns a view into the caller's buffer.
std::string trimWhitespace(std::string_view text) {
  return std::string(trimScalars(text, isWhiteSpaceScalar));
}

// The forward scan advances start one scalar at a time; the backward scan uses U8_PREV from the
// end and stops at start. Trace of " a\t": start moves to 1, end moves from 3 to 2, and the result
// is "a". A text where every scalar is trimmed gives an empty view at its end.
std::string_view trimScalars(std::string_view text, bool (*trimmed)(char32_t scalar)) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

// Looks only at the first scalar, so "e" plus a combining accent counts, and an empty grapheme
// does not.
bool isWordCharacter(std::string_view grapheme) {
  const UChar32 c = firstScalar(grapheme);
  if (c == U_SENTINEL) return false;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The fast path applies only when the grapheme's bytes are exactly one encoded scalar. Otherwise,
// or when that scalar lacks the property, the whole cluster's case mappings decide: a decomposed
// "É" equals its upper form and differs from its lower form, while a digit's lower form equals the
// digit, so the digit is rejected.
bool isUppercaseCharacter(std::string_view grapheme) {
  if (grapheme.empty()) return false;
  const UChar32 c = firstScalar(grapheme);
  if (static_cast<size_t>(U8_LENGTH(c)) == grapheme.size()) {
    if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return true;
  }
  const std::string g(grapheme);
  return uppercased(g) == g && lowercased(g) != g;
}

// Reserves one byte per scalar, the least it could need. U8_APPEND_UNSAFE does no checks, which is
// why the value is first limited to real scalars; four bytes hold the longest sequence.
std::string fromScalars(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    const UChar32 scalar = (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : static_cast<UChar32>(c);
    uint8_t buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, scalar);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  }
  return out;
}

// Narrower than isWordCharacter: '7' is a word character but not a letter.
bool isLetterCharacter(std::string_view grapheme) {
  const UChar32 c = firstScalar(grapheme);
  return c != U_SENTINEL && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

bool isNumberCharacter(std::string_view grapheme) {
  const UChar32 c = firstScalar(grapheme);
  return c != U_SENTINEL && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Walks the bytes directly rather than building a scalar string. Malformed sequences are skipped
// here, not read as U+FFFD.
bool containsNumeric(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
  }
  return false;
}

// Counts the segments whose rule status is not NONE; spaces and punctuation have status NONE. For
// "Hello, world!", the segments are Hello , space world ! and the result is 2. Without an iterator
// the result is 0, not an estimate.
size_t wordCount(std::string_view text) {
  if (text.empty()) return 0;
  icu::BreakIterator* it = wordBreaks();
  if (!it) return 0;
  const icu::UnicodeString u = fromUtf8(text);
  it->setText(u);
  size_t n = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) {
    if (it->getRuleStatus() != UBRK_WORD_NONE) ++n;
  }
  return n;
}

}  // namespace sonalith
