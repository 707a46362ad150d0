/*
 * Loads and runs the four-state HMM that splits a run of Han characters into words. The tables
 * come from vectors or from three little-endian binary blobs: 4 float32 start scores, a 4×4
 * float32 transition matrix by predecessor then state, and 20-byte emission records (a code point
 * and 4 float32 scores). They are held as doubles and keyed by NFC text. encoded() writes the same
 * layout back. segment runs Viterbi over grapheme clusters, allowing only the transitions in
 * allowedPredecessors and summing scores. It backtracks from the better of the two word-closing
 * states and cuts a word after each end or single tag.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

namespace sonalith {

namespace {

constexpr double kNegativeInfinity = -std::numeric_limits<double>::infinity();
constexpr size_t kEmitRecordSize = 20;

// The enum's raw value 0–3 doubles as the index into every table row.
size_t index(JiebaHmmState state) { return static_cast<size_t>(state); }

// Little-endian regardless of host; the caller keeps offset + 4 within data. Bytes 01 00 00 00
// give 1.
uint32_t readUint32(std::string_view data, size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data() + offset);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

double readFloat32(std::string_view data, size_t offset) {
  return static_cast<double>(std::bit_cast<float>(readUint32(data, offset)));
}

void appendUint32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Narrows to float, so values pass through parse and encoded() only at float precision.
void appendFloat32(std::string& out, double value) { appendUint32(out, std::bit_cast<uint32_t>(static_cast<float>(value))); }

// The do-while makes 0 print as "0"; no padding, so 0x110000 gives "110000".
std::string upperHex(uint32_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), kHex[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

MandarinJiebaHmmTables::Row rowOf(const std::vector<double>& values, const char* what) {
  if (values.size() != 4) throw std::invalid_argument(std::string("Jieba HMM tables: ") + what + " needs 4 values");
  return {values[0], values[1], values[2], values[3]};
}

}  // namespace

namespace JiebaHmm {

std::optional<JiebaHmmState> stateOfRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<JiebaHmmState>(rawValue);
}

// A word begins after end or single, continues with middle after begin or middle, and closes with
// end after begin or middle. The first predecessor listed is the default and wins ties in segment.
const std::array<JiebaHmmState, 2>& allowedPredecessors(JiebaHmmState state) {
  using S = JiebaHmmState;
  static const std::array<std::array<S, 2>, 4> predecessors{{
      {S::end, S::single},    // begin
      {S::middle, S::begin},  // middle
      {S::begin, S::middle},  // end
      {S::single, S::end},    // single
  }};
  return predecessors[index(state)];
}

}  // namespace JiebaHmm

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& what) {
  return LoadError(Kind::truncated, "Jieba HMM table " + what + " is truncated");
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& what, size_t expected,
                                                                               size_t actual) {
  return LoadError(Kind::wrongSize, "Jieba HMM table " + what + " has size " + std::to_string(actual) +
                                        " bytes, expected " + std::to_string(expected));
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<double>& start,
                                               const std::vector<std::vector<double>>& trans,
                                               const std::unordered_map<std::string, std::vector<double>>& emit) {
  start_ = rowOf(start, "start");
  if (trans.size() != 4) throw std::invalid_argument("Jieba HMM tables: trans needs 4 rows");
  for (size_t p = 0; p < 4; ++p) trans_[p] = rowOf(trans[p], "a trans row");
  // Keys are NFC-normalized; if two keys normalize alike, the one iterated last wins, and
  // unordered_map order is unspecified.
  for (const auto& [character, values] : emit) emit_.insert_or_assign(nfc(character), rowOf(values, "an emit row"));
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::parse(std::string_view startData, std::string_view transData,
                                                     std::string_view emitData) {
  MandarinJiebaHmmTables tables;
  // Sizes must be exact: 4 floats for start, 16 for trans.
  if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
  for (size_t s = 0; s < 4; ++s) tables.start_[s] = readFloat32(startData, s * 4);
  if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
  for (size_t p = 0; p < 4; ++p) {
    // Row p is the predecessor and s the next state; p = 1, s = 2 is read at byte (1 * 4 + 2) * 4
    // = 24.
    for (size_t s = 0; s < 4; ++s) tables.trans_[p][s] = readFloat32(transData, (p * 4 + s) * 4);
  }
  if (emitData.size() % kEmitRecordSize != 0) {
    throw LoadError::truncated("emit (size not a multiple of " + std::to_string(kEmitRecordSize) + ")");
  }
  for (size_t offset = 0; offset < emitData.size(); offset += kEmitRecordSize) {
    const uint32_t codePoint = readUint32(emitData, offset);
    // Values beyond U+10FFFF and surrogates cannot form a character, so the record is rejected as
    // truncated.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      throw LoadError::truncated("emit codepoint U+" + upperHex(codePoint));
    }
    Row row;
    for (size_t s = 0; s < 4; ++s) row[s] = readFloat32(emitData, offset + 4 + s * 4);
    // A repeated code point keeps the later record.
    tables.emit_.insert_or_assign(nfc(fromScalars(std::u32string(1, static_cast<char32_t>(codePoint)))), row);
  }
  return tables;
}

// The three fixed file names must exist in the directory; read errors from readMandarinAssetFile
// propagate.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
  const std::string start = readMandarinAssetFile(directory / "jieba_hmm_start.bin");
  const std::string trans = readMandarinAssetFile(directory / "jieba_hmm_trans.bin");
  const std::string emit = readMandarinAssetFile(directory / "jieba_hmm_emit.bin");
  return parse(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
  Encoded out;
  for (const double value : start_) appendFloat32(out.start, value);
  for (const Row& row : trans_) {
    for (const double value : row) appendFloat32(out.trans, value);
  }
  // Only each key's first scalar is written, and a key with no scalars is skipped.
  std::vector<std::pair<uint32_t, const Row*>> records;
  records.reserve(emit_.size());
  for (const auto& [character, row] : emit_) {
    const std::u32string characterScalars = scalars(character);
    if (!characterScalars.empty()) records.emplace_back(static_cast<uint32_t>(characterScalars.front()), &row);
  }
  // Sorting by code point makes the output independent of hash order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.emit.reserve(records.size() * kEmitRecordSize);
  for (const auto& [codePoint, row] : records) {
    appendUint32(out.emit, codePoint);
    for (const double value : *row) appendFloat32(out.emit, value);
  }
  return out;
}

MandarinJiebaHmmTables::Row MandarinJiebaHmmTables::emission(std::string_view character) const {
  const auto found = emit_.find(nfc(character));
  if (found != emit_.end()) return found->second;
  Row unknown;
  // An unknown character scores the same in all four states, so transitions alone decide its tag.
  unknown.fill(unknownCharLogProb);
  return unknown;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
  std::vector<std::string> characters = graphemeClusters(text);
  const size_t n = characters.size();
  if (n == 0) return {};
  // A single cluster is one word, returned unchanged.
  if (n == 1) return {std::string(text)};

  using S = JiebaHmmState;
  using Row = MandarinJiebaHmmTables::Row;
  std::vector<Row> score(n);
  std::vector<std::array<S, 4>> back(n);

  const Row first = tables_.emission(characters[0]);
  for (const S s : JiebaHmm::allCases) {
    const size_t i = index(s);
    // Only begin or single may open the text; other states start at negative infinity.
    const bool canStart = s == S::begin || s == S::single;
    score[0][i] = canStart ? tables_.start()[i] + first[i] : kNegativeInfinity;
    back[0][i] = s;
  }
  for (size_t t = 1; t < n; ++t) {
    const Row emission = tables_.emission(characters[t]);
    for (const S s : JiebaHmm::allCases) {
      const size_t i = index(s);
      const auto& predecessors = JiebaHmm::allowedPredecessors(s);
      double best = kNegativeInfinity;
      S bestPredecessor = predecessors[0];
      for (const S p : predecessors) {
        // Emission plus the predecessor's score plus its transition; the strict > keeps the first
        // predecessor on ties.
        const double candidate = emission[i] + (score[t - 1][index(p)] + tables_.trans()[index(p)][i]);
        if (candidate > best) {
          best = candidate;
          bestPredecessor = p;
        }
      }
      score[t][i] = best;
      back[t][i] = bestPredecessor;
    }
  }

  std::vector<S> tags(n);
  // Only single or end may close the text; ties go to end.
  tags[n - 1] = score[n - 1][index(S::single)] > score[n - 1][index(S::end)] ? S::single : S::end;
  // n ≥ 2 here, and the condition is checked before t reaches 0, so the unsigned counter never
  // wraps.
  for (size_t t = n - 1; t >= 1; --t) tags[t - 1] = back[t][index(tags[t])];

  std::vector<std::string> words;
  std::string word;
  for (size_t k = 0; k < n; ++k) {
    word += characters[k];
    // A word closes after an end or single tag.
    if (tags[k] == S::end || tags[k] == S::single) words.push_back(std::move(word)), word.clear();
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace sonalith
