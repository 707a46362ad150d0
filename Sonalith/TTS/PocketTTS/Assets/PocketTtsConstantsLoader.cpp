/*
 * Loads the PocketTTS assets of one language folder from its constants_bin directory. These are
 * raw float tables, a SentencePiece tokenizer model, an optional bos_before_voice table, and voice
 * caches stored as safetensors. Every file goes through readCapped, which refuses anything over a
 * byte cap before reading it whole. Size and structure faults become a LoadError whose kind and
 * expected/actual numbers describe them. Voice files are read in two steps: parseSafetensors
 * checks the header and every tensor's byte span against the file, then loadVoiceSnapshot picks
 * each layer's cache and offset tensors, checks their numbering, shapes and types, and copies the
 * values out.
 */
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "Base/AppLogger.hpp"
#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith::PocketTtsConstantsLoader {

namespace fs = std::filesystem;
using Kind = LoadError::Kind;

namespace {

const AppLogger& logger() {
  static const AppLogger log("PocketTtsConstantsLoader");
  return log;
}

// The ceiling for header lengths and file ends, and the clamp for sizes reported in errors.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The whole file, or nothing when it is absent. Larger than `cap`: invalidSize.
std::optional<std::vector<uint8_t>> readCapped(const fs::path& path, uint64_t cap, const std::string& label) {
  // The error_code overloads keep a missing path from throwing here: an absent path gives nothing,
  // but something that exists and is not a regular file throws.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    if (fs::exists(path, ec)) throw fs::filesystem_error("not a regular file", path, std::make_error_code(std::errc::io_error));
    return std::nullopt;
  }
  // The size is read before opening, so a file over the cap is refused without reading it; the
  // reported size is clamped to the 64-bit signed range.
  const uintmax_t size = fs::file_size(path);  // a failure here is the file system's error
  if (size > cap) {
    throw LoadError(Kind::invalidSize, label + ": file too large", static_cast<int64_t>(cap),
                    static_cast<int64_t>(std::min<uintmax_t>(size, kInt64Max)));
  }
  std::ifstream in(path, std::ios::binary);
  // A file that vanished between the checks counts as absent; any other open failure throws.
  if (!in) {
    if (!fs::exists(path, ec)) return std::nullopt;
    throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::io_error));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

// Copies raw bytes as floats in host byte order; the caller must supply count × 4 bytes.
std::vector<float> floats(const uint8_t* data, size_t count) {
  std::vector<float> values(count);
  if (count) std::memcpy(values.data(), data, count * sizeof(float));
  return values;
}

// Trailing bytes that do not make a whole float are ignored: 130 bytes give 32 floats.
std::vector<float> rawFloats(const std::vector<uint8_t>& bytes) { return floats(bytes.data(), bytes.size() / 4); }

// An absent table is fileNotFound; its size is checked by the caller.
std::vector<float> readTable(const fs::path& folder, const std::string& stem) {
  auto bytes = readCapped(folder / (stem + ".bin"), kMaxTableBytes, stem);
  if (!bytes) throw LoadError(Kind::fileNotFound, stem);
  return rawFloats(*bytes);
}

std::string bracketed(const std::vector<int64_t>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

struct Tensor {
  std::string dtype;
  std::vector<int64_t> shape;
  uint64_t byteOffset = 0;
  uint64_t byteCount = 0;
};

// Integers must fit in int64, and an unsigned value above the maximum is refused. Floats within
// ±9.2e18 are cut toward zero (3.9 gives 3, −3.9 gives −3); any other value gives nothing.
std::optional<int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(kInt64Max)) return std::nullopt;
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);  // a fraction is dropped
  }
  return std::nullopt;
}

std::map<std::string, Tensor> parseSafetensors(const std::vector<uint8_t>& bytes, const std::string& label,
                                               std::vector<std::string>& memberOrder) {
  const std::string file = label + ".safetensors";
  const auto size = static_cast<int64_t>(bytes.size());
  if (bytes.size() < 8) throw LoadError(Kind::invalidSize, file + ": too small", 8, size);
  uint64_t headerLength = 0;
  // The first 8 bytes hold the header length with byte 0 as least significant: bytes 10 01 00 00
  // 00 00 00 00 give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[static_cast<size_t>(i)];
  if (headerLength > uint64_t(kInt64Max)) {
    throw LoadError(Kind::invalidSize, file + ": header length " + std::to_string(headerLength) + " exceeds Int.max",
                    kInt64Max, size);
  }
  // The size is at least 8 here, so size − 8 cannot go negative; the header must fit in what
  // follows the prefix.
  if (uint64_t(size - 8) < headerLength) {
    throw LoadError(Kind::invalidSize, file + ": header overflow", size, static_cast<int64_t>(headerLength));
  }
  if (headerLength > kMaxHeaderBytes) {
    throw LoadError(Kind::invalidSize, file + ": header too large", static_cast<int64_t>(kMaxHeaderBytes),
                    static_cast<int64_t>(headerLength));
  }
  // Ordered JSON keeps the file's key order, which memberOrder records for the caller.
  nlohmann::ordered_json header;
  try {
    header = parseOrderedJsonText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, static_cast<size_t>(headerLength)));
  } catch (const nlohmann::json::exception& e) {
    throw LoadError(Kind::malformed, file + ": header JSON parse failed: " + e.what());
  }
  if (!header.is_object()) throw LoadError(Kind::malformed, file + ": header is not a JSON object");

  // Tensor offsets count from the first byte after the header.
  const uint64_t dataStart = 8 + headerLength;
  std::map<std::string, Tensor> tensors;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__" || !entry.is_object()) continue;
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
      throw LoadError(Kind::malformed, file + ": malformed entry '" + name + "'");
    }
    Tensor tensor{dtype->get<std::string>(), {}, 0, 0};
    for (const auto& dimension : *shape) {
      const auto value = dimension.is_number() ? integerValue(dimension) : std::nullopt;
      if (!value) throw LoadError(Kind::malformed, file + ": bad shape for '" + name + "'");
      tensor.shape.push_back(*value);
    }
    const auto beginValue = (*offsets)[0].is_number() ? integerValue((*offsets)[0]) : std::nullopt;
    const auto endValue = (*offsets)[1].is_number() ? integerValue((*offsets)[1]) : std::nullopt;
    if (!beginValue || !endValue) throw LoadError(Kind::malformed, file + ": bad offsets for '" + name + "'");
    const int64_t begin = *beginValue;
    const int64_t end = *endValue;
    // An empty span (end equal to begin) is allowed.
    if (end < begin) throw LoadError(Kind::invalidSize, file + ": negative span for '" + name + "'", begin, end);
    // Checked: an end beyond the 64-bit range, or a span starting before the data area, counts as
    // past the file; nothing outside the file is ever read.
    const bool wraps = end > 0 && uint64_t(end) > uint64_t(kInt64Max) - dataStart;
    const int64_t absoluteEnd = wraps ? kInt64Max : static_cast<int64_t>(dataStart) + end;
    // With a 100-byte file and a 20-byte header (dataStart 28), an end of 80 gives 108 > 100 and
    // throws.
    if (wraps || begin < 0 || absoluteEnd > size) {
      throw LoadError(Kind::invalidSize, file + ": tensor '" + name + "' overflows file", size, absoluteEnd);
    }
    tensor.byteOffset = dataStart + uint64_t(begin);
    tensor.byteCount = uint64_t(end - begin);
    tensors.insert_or_assign(name, std::move(tensor));
    memberOrder.push_back(name);
  }
  return tensors;
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::vector<uint8_t>& bytes, const std::string& label) {
  const std::string file = label + ".safetensors";
  std::vector<std::string> order;
  const auto tensors = parseSafetensors(bytes, label, order);

  static const std::string prefix = "transformer.layers.";
  // Keyed by layer number, so iteration runs in ascending layer order whatever the order in the
  // file.
  std::map<int64_t, const Tensor*> caches;
  std::map<int64_t, const Tensor*> offsets;
  for (const auto& name : order) {
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string::npos) continue;
    const std::string number = rest.substr(0, dot);
    const std::string suffix = rest.substr(dot);
    // An optional sign and at least one digit are required: "+1" and "01" both mean layer 1, while
    // "-1" parses and then fails the contiguity check.
    size_t digitsFrom = (!number.empty() && (number[0] == '+' || number[0] == '-')) ? 1 : 0;
    if (number.size() == digitsFrom ||
        !std::all_of(number.begin() + static_cast<ptrdiff_t>(digitsFrom), number.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t layer = 0;
    try {
      // std::stoll throws for a digit string too long for int64.
      layer = std::stoll(number);
    } catch (const std::exception&) {
      continue;  // out of range: not a layer number
    }
    const Tensor* tensor = &tensors.at(name);
    // Entries for the same layer with other suffixes are ignored.
    if (suffix == ".self_attn/cache") caches[layer] = tensor;
    else if (suffix == ".self_attn/offset") offsets[layer] = tensor;
  }
  if (caches.empty()) {
    throw LoadError(Kind::invalidSize, file + ": no transformer.layers.*.self_attn/cache entries", 1, 0);
  }
  std::vector<int64_t> cacheLayers, offsetLayers;
  for (const auto& [layer, _] : caches) cacheLayers.push_back(layer);
  for (const auto& [layer, _] : offsets) offsetLayers.push_back(layer);
  // Every cache layer needs an offset and every offset a cache.
  if (cacheLayers != offsetLayers) {
    throw LoadError(Kind::malformed, file + ": cache/offset layer indices differ (caches: " + bracketed(cacheLayers) +
                                         ", offsets: " + bracketed(offsetLayers) + ")");
  }
  // The layers must be exactly 0 … L−1; with layers 0, 1 and 3 the gap is reported at 2.
  for (size_t k = 0; k < cacheLayers.size(); ++k) {
    if (cacheLayers[k] != int64_t(k)) {
      throw LoadError(Kind::invalidSize, file + ": layer indices not contiguous (gap at " + std::to_string(k) + ")",
                      int64_t(k), cacheLayers[k]);
    }
  }
  // Layer 0 fixes the expected shape [2, 1, S, 16, 64], S becomes cacheSeqLen, and every other
  // layer must match it exactly.
  const std::vector<int64_t>& shape0 = caches.at(0)->shape;
  if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64) {
    throw LoadError(Kind::malformed, file + ": unexpected cache shape " + bracketed(shape0));
  }
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = shape0[2];
  for (size_t i = 0; i < cacheLayers.size(); ++i) {
    const Tensor& cache = *caches.at(int64_t(i));
    const Tensor& offset = *offsets.at(int64_t(i));
    const std::string layer = std::to_string(i);
    if (cache.shape != shape0) {
      throw LoadError(Kind::malformed, file + ": cache shape mismatch at layer " + layer + " (" +
                                           bracketed(cache.shape) + " vs " + bracketed(shape0) + ")");
    }
    if (cache.dtype != "F32") {
      throw LoadError(Kind::malformed, file + ": layer " + layer + " cache dtype " + cache.dtype + " (want F32)");
    }
    PocketTtsVoiceCacheSnapshot::LayerCache entry;
    // The float count is byteCount / 4, taken from the tensor's span.
    entry.cache = floats(bytes.data() + cache.byteOffset, static_cast<size_t>(cache.byteCount / 4));
    // The value is read as 8 bytes, so a span of any other length is refused.
    if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1} || offset.byteCount != 8) {
      throw LoadError(Kind::malformed, file + ": layer " + layer + " offset shape/dtype unexpected (" +
                                           bracketed(offset.shape) + ", " + offset.dtype + ")");
    }
    // The offset is copied raw in host byte order.
    std::memcpy(&entry.offset, bytes.data() + offset.byteOffset, sizeof entry.offset);
    snapshot.layers.push_back(std::move(entry));
  }
  return snapshot;
}

}  // namespace

LoadError::LoadError(Kind kind, const std::string& message, int64_t expected, int64_t actual)
    : std::runtime_error(message), kind_(kind), expected_(expected), actual_(actual) {}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
  const fs::path path = constantsFolder / "bos_before_voice.bin";
  std::error_code ec;
  // Absence is expected here: it only logs at debug level and returns nothing.
  if (!fs::exists(path, ec)) {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
        "language pack is updated");
    return std::nullopt;
  }
  auto bytes = readCapped(path, kMaxTableBytes, "bos_before_voice");
  if (!bytes) throw LoadError(Kind::fileNotFound, "bos_before_voice");
  const auto n = static_cast<int64_t>(bytes->size() / 4);
  // Exactly 1024 floats, so a file of 4096 to 4099 bytes passes.
  if (n != 1024) throw LoadError(Kind::invalidSize, "bos_before_voice", 1024, n);
  return rawFloats(*bytes);
}

PocketTtsConstantsBundle load(const fs::path& languageRoot) {
  const fs::path folder = languageRoot / "constants_bin";
  std::vector<float> bos = readTable(folder, "bos_emb");
  // bos_emb must hold exactly 32 floats.
  if (bos.size() != 32) throw LoadError(Kind::invalidSize, "bos_emb", 32, static_cast<int64_t>(bos.size()));
  std::vector<float> table = readTable(folder, "text_embed_table");
  // The embedding table must be non-empty and made of whole rows of 1024 floats.
  if (table.empty() || table.size() % 1024 != 0) {
    throw LoadError(Kind::invalidSize, "text_embed_table", 1024, static_cast<int64_t>(table.size()));
  }
  auto model = readCapped(folder / "tokenizer.model", kMaxTokenizerBytes, "tokenizer.model");
  if (!model) throw LoadError(Kind::fileNotFound, "tokenizer.model");
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    // Only SentencePiece parse errors become tokenizerLoadFailed; other exceptions pass through
    // unchanged.
    tokenizer.emplace(*model);
  } catch (const SentencePieceProto::ParseError& e) {
    throw LoadError(Kind::tokenizerLoadFailed, e.what());
  }
  // Loaded last and optional, so its absence never fails a load whose required files are present.
  auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
  logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
  return {std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::string voiceFileStem(std::string_view name) {
  std::string kept;
  // Only underscores, letters and numbers are kept, checked per grapheme cluster: "../my voice"
  // becomes "myvoice", so the stem holds no separators or dots.
  for (const auto& character : graphemeClusters(name)) {
    if (character == "_" || isLetterCharacter(character) || isNumberCharacter(character)) kept += character;
  }
  return kept;
}

PocketTtsVoiceData loadVoice(const std::string& name, const fs::path& languageRoot) {
  const std::string kept = voiceFileStem(name);
  // A name with nothing left after filtering is reported as fileNotFound rather than looked up.
  if (kept.empty()) throw LoadError(Kind::fileNotFound, "invalid voice name: " + name);
  const std::string fileName = kept + ".safetensors";
  auto bytes = readCapped(languageRoot / "constants_bin" / fileName, kMaxVoiceBytes, kept + ".safetensors");
  if (!bytes) throw LoadError(Kind::fileNotFound, fileName);
  // Parsing errors name the filtered stem, not the name the caller passed.
  PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(*bytes, kept);
  logger().info("Loaded PocketTTS voice '" + kept + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  return {{}, 0, std::move(snapshot)};
}

}  // namespace sonalith::PocketTtsConstantsLoader
