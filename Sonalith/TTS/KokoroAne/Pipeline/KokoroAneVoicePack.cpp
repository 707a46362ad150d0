/*
 * Builds a voice pack from one of two stored forms and hands out one style row per utterance. Both
 * loaders check the shape before building storage and then pass it to the constructor, which
 * checks the element count again, so every pack holds exactly elementCount floats. The binary
 * loader checks the file size before reading anything. The JSON loader flattens rows "1" to "510"
 * in key order into the same layout. slice picks a row by phoneme count and splits it into the two
 * halves that synthesis takes.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {

namespace fs = std::filesystem;

// Both loaders end here, so this count check is the one rule that every pack built outside the
// class also meets.
KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
  if (storage_.size() != elementCount) {
    throw ZureriZizIduru::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                           std::to_string(storage_.size()));
  }
}

KokoroAneVoicePack KokoroAneVoicePack::load(const fs::path& file) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a file whose existence cannot be
  // checked is also reported as missing.
  if (!fs::exists(file, ec)) throw ZureriZizIduru::voicePackMissing(file);
  // A FIFO or a device would block the read below.
  if (!fs::is_regular_file(file, ec))
    throw fs::filesystem_error("voice pack is not a regular file", file, std::make_error_code(std::errc::invalid_argument));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open voice pack", file, std::make_error_code(std::errc::io_error));
  // The size comes from seeking to the end, which is why the stream is rewound before the read.
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  // A size that is not a multiple of 4 (for example 522,241 bytes) gets its own message; any other
  // wrong size is caught next.
  if (size % sizeof(float) != 0) {
    throw ZureriZizIduru::invalidVoicePack("file size " + std::to_string(size) +
                                           " is not a multiple of sizeof(Float)=4");
  }
  // Any other size is refused before a stray big file is read into memory.
  if (size != binaryByteCount) {
    throw ZureriZizIduru::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                           std::to_string(size / sizeof(float)));
  }
  // 130,560 floats is 522,240 bytes. The bytes are copied into the floats exactly as stored, with
  // no byte-order conversion.
  std::vector<float> storage(elementCount);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(storage.data()), static_cast<std::streamsize>(size))) {
    throw fs::filesystem_error("cannot read voice pack", file, std::make_error_code(std::errc::io_error));
  }
  return KokoroAneVoicePack(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::string_view data) {
  // The size is checked before parsing, so an oversized document is never turned into a JSON tree.
  if (data.size() > maxJsonBytes) {
    throw ZureriZizIduru::invalidVoicePack("JSON voice pack of " + std::to_string(data.size()) + " bytes is too large");
  }
  const auto json = parseJsonText(data);
  if (!json.is_object()) throw ZureriZizIduru::invalidVoicePack("JSON voice pack is not an object");
  std::vector<float> storage;
  storage.reserve(elementCount);
  constexpr int cols = KokoroAneConstants::voicePackCols;
  // Row k is appended at offset (k - 1) * cols, which matches the binary layout. Keys outside "1"
  // to "510" are ignored.
  for (int k = 1; k <= KokoroAneConstants::voicePackRows; ++k) {
    const auto bad = [k] {
      return ZureriZizIduru::invalidVoicePack("JSON voice pack row " + std::to_string(k) + " missing or not " +
                                              std::to_string(cols) + " numbers");
    };
    const auto it = json.find(std::to_string(k));
    if (it == json.end() || !it->is_array() || it->size() != static_cast<std::size_t>(cols)) throw bad();
    for (const auto& v : *it) {
      // Integers and doubles are both accepted and narrowed to float. Strings, booleans and nulls
      // reject the row.
      if (!v.is_number()) throw bad();
      storage.push_back(v.get<float>());
    }
  }
  return KokoroAneVoicePack(std::move(storage));
}

// Returns the storage bytes in the same layout that load reads, so a binary file written from this
// reads back unchanged.
std::string KokoroAneVoicePack::binaryData() const {
  std::string bytes(storage_.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), storage_.data(), bytes.size());
  return bytes;
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(int64_t phonemeCount) const {
  // The phoneme count picks the row: 12 phonemes give row 11, 0 or fewer give row 0, and 600 gives
  // row 509.
  const int64_t row = std::clamp<int64_t>(phonemeCount - 1, 0, KokoroAneConstants::voicePackRows - 1);
  const auto base = storage_.begin() + row * KokoroAneConstants::voicePackCols;
  const auto half = KokoroAneConstants::voicePackCols / 2;
  // With 256 columns, values 128 to 255 become styleS and values 0 to 127 become styleTimbre. Both
  // are fresh copies of the row.
  return Slice{std::vector<float>(base + half, base + 2 * half), std::vector<float>(base, base + half)};
}

}  // namespace sonalith
