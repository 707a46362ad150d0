#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace sonalith {

// What every synthesis in one language needs.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // 32 values
  std::vector<float> textEmbedTable;  // rows of 1024, row t for token t
  SentencePieceTokenizer tokenizer;
  std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values when the pack has them
};

// Reads the "constants_bin" folder of a language pack: raw float tables, the tokenizer model and
// the safetensors voice files. Every file is size-checked before it is read.
namespace PocketTtsConstantsLoader {

// Largest files read, in bytes.
inline constexpr uint64_t kMaxTableBytes = uint64_t(64) << 20;      // the text table is ~16 MB
inline constexpr uint64_t kMaxTokenizerBytes = uint64_t(16) << 20;
inline constexpr uint64_t kMaxVoiceBytes = uint64_t(128) << 20;     // 24 layers × 512 positions is 100 MB
inline constexpr uint64_t kMaxHeaderBytes = uint64_t(16) << 20;

// The text carried is the message; expected and actual only for invalidSize.
class LoadError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
  LoadError(Kind kind, const std::string& message, int64_t expected = 0, int64_t actual = 0);
  Kind kind() const { return kind_; }
  int64_t expected() const { return expected_; }
  int64_t actual() const { return actual_; }

 private:
  Kind kind_;
  int64_t expected_;
  int64_t actual_;
};

// `languageRoot` holds "constants_bin". Throws LoadError, or the file system's error.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);
// The letters, numbers and "_" of a voice name, in order: the stem of its file.
std::string voiceFileStem(std::string_view name);
// The voice "<name>.safetensors"; the name keeps only letters, numbers and "_".
PocketTtsVoiceData loadVoice(const std::string& name, const std::filesystem::path& languageRoot);
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

}  // namespace PocketTtsConstantsLoader

}  // namespace sonalith
