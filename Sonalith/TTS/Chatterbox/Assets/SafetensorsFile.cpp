/*
 * Reads a safetensors file whole and indexes its tensors. The constructor parses the 8-byte
 * little-endian header length and the JSON header, checks each entry's dtype, shape and byte
 * range, and stores it in entries_. floatValues, int32Values and table then copy an entry's bytes
 * out of data_; F16 is widened to float, and table also folds the shape into rows and columns.
 */
#include "Sonalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"

#include <cstring>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Base/InputFiles.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonalith {
namespace fs = std::filesystem;

namespace {

// Only JSON integers pass; unsigned values above INT64_MAX are refused so get<int64_t> cannot wrap
// them to negatives.
bool integerList(const nlohmann::json& value, std::vector<int64_t>& out) {
  if (!value.is_array()) return false;
  out.clear();
  for (const auto& v : value) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out.push_back(v.get<int64_t>());
  }
  return true;
}

}  // namespace

SafetensorsFile::SafetensorsFile(const fs::path& url) : data_(readAssetFile(url)) {
  const std::string file = url.filename().string();
  if (data_.size() < 8) throw ChatterboxError::malformedAsset(file + ": truncated header");
  uint64_t raw = 0;
  // Little-endian, built from the highest byte down: 10 00 00 00 00 00 00 00 gives 16.
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(data_[static_cast<size_t>(i)]);
  // A length above INT64_MAX turns negative here and is refused by n < 0.
  const auto n = static_cast<int64_t>(raw);
  // The subtraction cannot wrap, since at least 8 bytes were checked; the header must fit in the
  // rest of the file.
  if (n < 0 || static_cast<uint64_t>(n) > data_.size() - 8) throw ChatterboxError::malformedAsset(file + ": bad JSON header");
  const auto header = parseJsonText(std::string_view(data_).substr(8, static_cast<size_t>(n)));
  if (!header.is_object()) throw ChatterboxError::malformedAsset(file + ": bad JSON header");
  // Entry offsets count from dataStart_, the first byte after the header.
  dataStart_ = 8 + static_cast<uint64_t>(n);
  const uint64_t payload = data_.size() - dataStart_;
  for (const auto& [name, value] : header.items()) {
    // The metadata entry is skipped unchecked.
    if (name == "__metadata__") continue;
    const auto bad = [&] { return ChatterboxError::malformedAsset(file + ": entry " + name); };
    if (!value.is_object()) throw bad();
    const auto dtype = value.find("dtype");
    if (dtype == value.end() || !dtype->is_string()) throw bad();
    Entry e;
    e.dtype = dtype->get<std::string>();
    const auto shape = value.find("shape");
    if (shape == value.end() || !integerList(*shape, e.shape)) throw bad();
    for (auto d : e.shape) {
      // Negative dimensions are refused so the products in table stay non-negative.
      if (d < 0) throw bad();
    }
    std::vector<int64_t> offsets;
    const auto range = value.find("data_offsets");
    if (range == value.end() || !integerList(*range, offsets) || offsets.size() != 2) throw bad();
    // begin ≤ end ≤ payload keeps every entry inside the data region, so the readers below copy
    // without further bounds checks; with a 100-byte payload, [96, 104] is refused.
    if (offsets[0] < 0 || offsets[0] > offsets[1] || static_cast<uint64_t>(offsets[1]) > payload) throw bad();
    e.begin = static_cast<uint64_t>(offsets[0]);
    e.end = static_cast<uint64_t>(offsets[1]);
    entries_.emplace(name, std::move(e));
  }
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
  return it->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
  const Entry& e = entry(name);
  const uint64_t bytes = e.end - e.begin;
  // Any dtype other than F32 is checked with width 2; unsupported ones still reach the final
  // throw.
  const uint64_t width = e.dtype == "F32" ? 4 : 2;
  if (bytes % width != 0) {
    throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(bytes) + " bytes not " +
                                          std::to_string(width) + "-aligned");
  }
  const char* src = data_.data() + dataStart_ + e.begin;
  if (e.dtype == "F32") {
    std::vector<float> out(bytes / 4);
    // memcpy because src need not be float-aligned; the bytes test keeps an empty tensor from
    // copying at all.
    if (bytes) std::memcpy(out.data(), src, bytes);
    return out;
  }
  if (e.dtype == "F16") {
    std::vector<float> out(bytes / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      out[i] = platform::halfToFloat(h);
    }
    return out;
  }
  throw ChatterboxError::malformedAsset("tensor '" + name + "': unsupported dtype " + e.dtype);
}

std::vector<int32_t> SafetensorsFile::int32Values(const std::string& name) const {
  const Entry& e = entry(name);
  // Only I32 is read; there is no conversion from other integer widths.
  if (e.dtype != "I32") throw ChatterboxError::malformedAsset("tensor '" + name + "': expected I32, got " + e.dtype);
  const uint64_t bytes = e.end - e.begin;
  if (bytes % 4 != 0) {
    throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(bytes) + " bytes not 4-aligned");
  }
  std::vector<int32_t> out(bytes / 4);
  if (bytes) std::memcpy(out.data(), data_.data() + dataStart_ + e.begin, bytes);
  return out;
}

ChatterboxTable SafetensorsFile::table(const std::string& name) const {
  const Entry& e = entry(name);
  // Leading 1s are skipped: [1, 1, 512, 1024] gives 512 rows of 1024 columns.
  size_t first = 0;
  while (first < e.shape.size() && e.shape[first] == 1) ++first;
  const auto overflow = [&] { return ChatterboxError::malformedAsset("tensor '" + name + "': shape overflow"); };
  ChatterboxTable t;
  // An empty shape, or one of only 1s, gives a 1 × 1 table; [5] gives one row of 5, since the loop
  // below does not run.
  t.cols = first < e.shape.size() ? e.shape.back() : 1;
  t.rows = 1;
  for (size_t i = first; i + 1 < e.shape.size(); ++i) {
    // __builtin_mul_overflow stores the product and reports overflow instead of wrapping.
    if (__builtin_mul_overflow(t.rows, e.shape[i], &t.rows)) throw overflow();
  }
  int64_t total = 0;
  if (__builtin_mul_overflow(t.rows, t.cols, &total)) throw overflow();
  t.values = floatValues(name);
  // rows × cols must match the data: [2, 3] needs 6 floats, 24 bytes as F32 or 12 as F16.
  if (static_cast<int64_t>(t.values.size()) != total) {
    throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
  }
  return t;
}

}  // namespace sonalith
