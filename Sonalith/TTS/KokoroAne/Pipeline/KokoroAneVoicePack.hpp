#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// One voice: 510 rows of 256 floats, row r serving utterances of r + 1 phonemes; values 0-127 of a
// row are the timbre half, 128-255 the prosody half.
class KokoroAneVoicePack {
 public:
  static constexpr std::size_t elementCount = 510 * 256;
  // The raw float form on disk: the storage's bytes, little-endian, no header.
  static constexpr std::size_t binaryByteCount = elementCount * sizeof(float);
  // A JSON voice of 130,560 numbers is a few megabytes; larger documents are refused unparsed.
  static constexpr std::size_t maxJsonBytes = std::size_t(32) << 20;

  struct Slice {
    std::vector<float> styleS;
    std::vector<float> styleTimbre;
  };

  // Throws ZureriZizIduru invalidVoicePack unless the storage holds exactly 130,560 values.
  explicit KokoroAneVoicePack(std::vector<float> storage);

  // The raw float form. Throws voicePackMissing, invalidVoicePack, or the file system's error.
  static KokoroAneVoicePack load(const std::filesystem::path& file);
  // The JSON form: keys "1" to "510", each 256 numbers. Throws invalidVoicePack or the parser's error.
  static KokoroAneVoicePack loadFromJSON(std::string_view data);

  std::string binaryData() const;
  // Row phonemeCount - 1, clamped to the table.
  Slice slice(int64_t phonemeCount) const;

  const std::vector<float>& storage() const { return storage_; }

 private:
  std::vector<float> storage_;
};

}  // namespace sonalith
