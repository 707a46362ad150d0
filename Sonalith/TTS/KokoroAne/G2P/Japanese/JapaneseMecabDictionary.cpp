/*
 * Checks and reads the four compiled MeCab files through memory mappings, decoding little-endian
 * fields at fixed offsets instead of building tables. The static validators check sizes and header
 * fields, and the constructors run them before any offset is computed from a file. A lookup runs
 * Lexicon::entries(), which walks the double-array trie in commonPrefixSearch() and expands each
 * hit into token records; feature() then decodes a record's feature string. charInfo() and
 * connectionCost() index char.bin and matrix.bin directly, and out-of-range arguments fall back to
 * a default instead of reading.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <cstring>

#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {

namespace {

constexpr std::size_t headerSize = 72;
constexpr std::size_t unitSize = 8;
constexpr std::size_t tokenSize = 16;
constexpr std::size_t categoryNameSize = 32;
constexpr std::size_t charMapEntries = 0xFFFF;  // U+0000 to U+FFFE

template <typename T>
T readLE(const unsigned char* p) {
  T value;
  // Copying rather than casting the pointer lets a field sit at any alignment.
  std::memcpy(&value, p, sizeof(T));  // the files are little-endian, as is every target we build for
  return value;
}

std::span<const unsigned char> asBytes(const MappedFile& file) { return {file.data(), file.size()}; }

// Feature and category bytes are kept as they are when they are valid UTF-8, and are otherwise
// re-encoded through scalars().
std::string decodeUtf8(const unsigned char* p, std::size_t n) {
  std::string_view raw(reinterpret_cast<const char*>(p), n);
  if (isValidUtf8(raw)) return std::string(raw);
  return fromScalars(scalars(raw));
}

// Formats a context pair for error messages, e.g. 3 and 4 as "3×4".
std::string contexts(std::size_t l, std::size_t r) { return std::to_string(l) + "\u00D7" + std::to_string(r); }

}  // namespace

// MARK: - Checks

void JapaneseMecabDictionary::validateLexicon(std::span<const unsigned char> bytes, std::string_view name) {
  const std::string file(name);
  if (bytes.size() < headerSize) throw ZureriZizIduru::modelNotLoaded("MeCab dictionary " + file + " is truncated");
  const auto* p = bytes.data();
  // The 72-byte header holds the version at byte 4, then six 32-bit fields from byte 12: entry
  // count, left and right context sizes, and the trie, token and feature section sizes.
  const auto version = readLE<std::uint32_t>(p + 4);
  if (version != 102) {
    throw ZureriZizIduru::modelNotLoaded("MeCab dictionary " + file + " has version " + std::to_string(version) +
                                         ", expected 102");
  }
  const auto entries = readLE<std::uint32_t>(p + 12), left = readLE<std::uint32_t>(p + 16),
             right = readLE<std::uint32_t>(p + 20), dsize = readLE<std::uint32_t>(p + 24),
             tsize = readLE<std::uint32_t>(p + 28), fsize = readLE<std::uint32_t>(p + 32);
  // Trie units are 8 bytes (base, check) and token records 16 bytes, so those sections must divide
  // evenly.
  if (entries == 0 || left == 0 || right == 0 || dsize == 0 || tsize == 0 || fsize == 0 || dsize % unitSize != 0 ||
      tsize % tokenSize != 0) {
    throw ZureriZizIduru::modelNotLoaded("MeCab dictionary " + file + " has an empty section");
  }
  // The sections follow the header back to back with nothing after, so the size must match
  // exactly; summing in 64 bits keeps the 32-bit sizes from wrapping. For example, sizes 800, 160
  // and 40 need 72 + 1000 = 1072 bytes.
  const std::uint64_t implied = headerSize + std::uint64_t(dsize) + tsize + fsize;
  if (bytes.size() != implied) {
    throw ZureriZizIduru::modelNotLoaded("MeCab dictionary " + file + " is " + std::to_string(bytes.size()) +
                                         " bytes, header implies " + std::to_string(implied));
  }
}

void JapaneseMecabDictionary::validateCharCategories(std::span<const unsigned char> bytes) {
  if (bytes.size() < 4) throw ZureriZizIduru::modelNotLoaded("MeCab char.bin is truncated");
  const auto n = readLE<std::uint32_t>(bytes.data());
  // A count, then n 32-byte names, then one 32-bit word per scalar below U+FFFF; two categories
  // need 4 + 64 + 262140 = 262208 bytes.
  if (n == 0 || bytes.size() != categoryNameSize * std::uint64_t(n) + 4 + 4 * charMapEntries) {
    throw ZureriZizIduru::modelNotLoaded("MeCab char.bin is " + std::to_string(bytes.size()) + " bytes with " +
                                         std::to_string(n) + " categories");
  }
}

void JapaneseMecabDictionary::validateConnectionMatrix(std::span<const unsigned char> bytes) {
  if (bytes.size() < 4) throw ZureriZizIduru::modelNotLoaded("MeCab matrix.bin is truncated");
  const auto l = readLE<std::uint16_t>(bytes.data()), r = readLE<std::uint16_t>(bytes.data() + 2);
  // Two 16-bit sizes, then one 16-bit cost per pair: 2×3 contexts need 4 + 12 = 16 bytes.
  if (l == 0 || r == 0 || bytes.size() != 4 + 2 * std::uint64_t(l) * r) {
    throw ZureriZizIduru::modelNotLoaded("MeCab matrix.bin is " + std::to_string(bytes.size()) + " bytes for " +
                                         contexts(l, r) + " contexts");
  }
}

void JapaneseMecabDictionary::validateAsset(std::string_view named, const std::filesystem::path& at) {
  // The file is mapped only for the check and released on return.
  const MappedFile file = MappedFile::open(at);
  const auto bytes = asBytes(file);
  if (named == "sys.dic" || named == "unk.dic") return validateLexicon(bytes, named);
  if (named == "char.bin") return validateCharCategories(bytes);
  if (named == "matrix.bin") return validateConnectionMatrix(bytes);
  if (bytes.empty()) throw ZureriZizIduru::modelNotLoaded("Japanese G2P asset " + std::string(named) + " is empty");
}

// MARK: - Lexicon

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url) : data_(MappedFile::open(url)) {
  // Checked before any offset is read, so the fields below agree with the mapping's size.
  validateLexicon(asBytes(data_), url.filename().string());
  const auto* p = data_.data();
  leftSize = readLE<std::uint32_t>(p + 16);
  rightSize = readLE<std::uint32_t>(p + 20);
  const std::size_t dsize = readLE<std::uint32_t>(p + 24), tsize = readLE<std::uint32_t>(p + 28);
  // Sections are consecutive: trie units right after the header, tokens after the trie, features
  // after the tokens.
  dartsOffset = headerSize;
  dartsUnits = dsize / unitSize;
  tokensOffset = headerSize + dsize;
  tokenCount = tsize / tokenSize;
  featuresOffset = tokensOffset + tsize;
  featuresLength = readLE<std::uint32_t>(p + 32);
}

std::vector<JapaneseMecabDictionary::PrefixHit> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::span<const unsigned char> bytes, std::size_t from) const {
  std::vector<PrefixHit> hits;
  if (dartsUnits == 0) return hits;
  const unsigned char* units = data_.data() + dartsOffset;
  // Each 8-byte unit holds a signed base and an unsigned check naming its parent's base.
  const auto base = [&](std::int64_t u) { return readLE<std::int32_t>(units + unitSize * std::size_t(u)); };
  const auto check = [&](std::int64_t u) { return readLE<std::uint32_t>(units + unitSize * std::size_t(u) + 4); };
  const auto inside = [&](std::int64_t u) { return u >= 0 && u < std::int64_t(dartsUnits); };
  // A base may lead anywhere, below zero too; only units inside the array are read.
  const auto terminal = [&](std::int64_t b, std::size_t length) {
    // A node with base b ends a key when unit b itself has check b; that unit's negative base
    // stores the value as -value-1, so a base of -1 means value 0.
    if (!inside(b) || check(b) != std::uint64_t(b)) return;
    const std::int64_t n = base(b);
    if (n < 0) hits.push_back({-n - 1, int(length)});  // 64 bits: a base of -2^31 negates safely
  };
  // Starts at the root's base and records a hit at each prefix length, zero bytes included, before
  // taking the next byte.
  std::int64_t b = base(0);
  for (std::size_t i = from; i < bytes.size(); ++i) {
    terminal(b, i - from);
    // The child for byte c sits at b + c + 1. A check naming another parent means no key continues
    // with this byte, so the search stops with the hits so far.
    const std::int64_t p = b + std::int64_t(bytes[i]) + 1;
    if (!inside(p) || check(p) != std::uint64_t(b)) return hits;
    b = base(p);
  }
  // The whole remaining input may itself be a key.
  terminal(b, bytes.size() - from);
  return hits;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(
    std::span<const unsigned char> bytes, std::size_t from) const {
  std::vector<Entry> out;
  const unsigned char* tokens = data_.data() + tokensOffset;
  for (const auto& hit : commonPrefixSearch(bytes, from)) {
    // A value packs the first token index above the low 8 bits and the token count within them:
    // 0x1203 gives tokens 18, 19 and 20.
    const std::int64_t first = hit.value >> 8, count = hit.value & 0xFF;
    for (std::int64_t k = 0; k < count; ++k) {
      const std::int64_t r = first + k;
      // Indices past the token section are skipped rather than read.
      if (r >= std::int64_t(tokenCount)) continue;
      const unsigned char* t = tokens + tokenSize * std::size_t(r);
      // Token layout: left ID at byte 0, right ID at 2, signed cost at 6, feature offset at 8;
      // bytes 4, 5 and 12 to 15 are not read.
      out.push_back({hit.length, readLE<std::uint16_t>(t), readLE<std::uint16_t>(t + 2), readLE<std::int16_t>(t + 6),
                     int(readLE<std::uint32_t>(t + 8))});
    }
  }
  return out;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(
    std::string_view forExactKey) const {
  const std::span<const unsigned char> key(reinterpret_cast<const unsigned char*>(forExactKey.data()),
                                           forExactKey.size());
  auto all = entries(key, 0);
  // Keeps only hits that span the whole key, so "ab" does not return the entries of its prefix
  // "a".
  std::erase_if(all, [&](const Entry& e) { return std::size_t(e.byteLength) != key.size(); });
  return all;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::int64_t at) const {
  Feature f;
  // An offset outside the feature section gives an all-empty Feature.
  if (at < 0 || std::uint64_t(at) >= featuresLength) return f;
  const unsigned char* start = data_.data() + featuresOffset + std::size_t(at);
  const std::size_t limit = featuresLength - std::size_t(at);
  const void* nul = std::memchr(start, 0, limit);
  // A string runs to its NUL or, lacking one, to the end of the section.
  const std::size_t length = nul ? std::size_t(static_cast<const unsigned char*>(nul) - start) : limit;
  const std::string text = decodeUtf8(start, length);
  std::string* fields[3] = {&f.leadField, &f.pron, &f.kana};
  std::size_t begin = 0;
  // Splits off at most three fields. Fewer commas leave the later fields empty, so "A,*,B,C" gives
  // A, empty, B.
  for (int k = 0; k < 3; ++k) {
    const std::size_t comma = text.find(',', begin);
    std::string field = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    if (field != "*") *fields[k] = std::move(field);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return f;
}

// MARK: - Dictionary

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(std::make_shared<Lexicon>(directory / "sys.dic")),
      unknown_(std::make_shared<Lexicon>(directory / "unk.dic")),
      charData_(MappedFile::open(directory / "char.bin")) {
  // Both lexicons were already opened and checked by the member initializers before this body
  // runs.
  validateCharCategories(asBytes(charData_));
  const std::size_t n = readLE<std::uint32_t>(charData_.data());
  categoryNames_.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char* name = charData_.data() + 4 + categoryNameSize * k;
    // Names are NUL-padded to 32 bytes; a name filling all 32 bytes has no NUL.
    const void* nul = std::memchr(name, 0, categoryNameSize);
    categoryNames_.push_back(
        decodeUtf8(name, nul ? std::size_t(static_cast<const unsigned char*>(nul) - name) : categoryNameSize));
  }
  // The per-character words follow the last name.
  charMapOffset_ = 4 + categoryNameSize * n;

  matrix_ = MappedFile::open(directory / "matrix.bin");
  validateConnectionMatrix(asBytes(matrix_));
  leftSize_ = readLE<std::uint16_t>(matrix_.data());
  rightSize_ = readLE<std::uint16_t>(matrix_.data() + 2);

  // Both lexicons must use the matrix's own left and right context sizes.
  for (const Lexicon* lexicon : {system_.get(), unknown_.get()}) {
    if (lexicon->leftSize != leftSize_ || lexicon->rightSize != rightSize_) {
      throw ZureriZizIduru::modelNotLoaded("MeCab dictionary contexts " +
                                           contexts(lexicon->leftSize, lexicon->rightSize) + " " +
                                           "do not match matrix.bin " + contexts(leftSize_, rightSize_));
    }
  }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
  // Scalars from U+FFFF up share the entry of U+0000, the map's first word.
  const std::size_t index = scalar >= 0xFFFF ? 0 : std::size_t(scalar);
  const auto word = readLE<std::uint32_t>(charData_.data() + charMapOffset_ + 4 * index);
  // Bits 0–17 are the type mask, 18–25 the default type, 26–29 the length, 30 group and 31 invoke.
  return {int(word & 0x3FFFF), int((word >> 18) & 0xFF), int((word >> 26) & 0xF), bool((word >> 30) & 1),
          bool((word >> 31) & 1)};
}

std::string JapaneseMecabDictionary::categoryName(int index) const {
  // An index outside the names reads as "DEFAULT".
  if (index < 0 || std::size_t(index) >= categoryNames_.size()) return "DEFAULT";
  return categoryNames_[std::size_t(index)];
}

int JapaneseMecabDictionary::connectionCost(int from, int to) const {
  // Out-of-range IDs cost 0 instead of reading past the matrix.
  if (from < 0 || to < 0 || std::size_t(from) >= leftSize_ || std::size_t(to) >= rightSize_) return 0;
  // The left ID varies fastest: with 3 left contexts, from 1 to 2 is entry 7, at byte 4 + 14 = 18.
  const std::size_t index = std::size_t(from) + leftSize_ * std::size_t(to);
  return readLE<std::int16_t>(matrix_.data() + 4 + 2 * index);
}

}  // namespace sonalith
