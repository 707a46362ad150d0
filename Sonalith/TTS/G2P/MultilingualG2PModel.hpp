#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/G2P/MultilingualG2PLanguage.hpp"

namespace platform {
class Model;
}

namespace sonalith {

class MultilingualG2PError : public std::runtime_error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  explicit MultilingualG2PError(Kind kind, std::string detail = {});
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// The byte-level multilingual grapheme-to-phoneme model: UTF-8 bytes of "<tag>: word" in,
// UTF-8 bytes of the pronunciation out. Reads "MultilingualG2PEncoder.mlmodelc" and
// "MultilingualG2PDecoder.mlmodelc" from <cache root>/Models/kokoro and never downloads them.
// An actor like G2PModel: loaded state under the lock, predictions outside it.
class MultilingualG2PModel {
 public:
  static constexpr int32_t padTokenId = 0;  // also the decoder's start token
  static constexpr int32_t eosTokenId = 1;
  static constexpr int32_t byteOffset = 3;  // token id = byte + 3
  static constexpr int64_t maxDecodeSteps = 128;

  // The process-wide instance over the synthesis cache (TtsCacheDirectory::ensure()).
  static MultilingualG2PModel& shared();
  explicit MultilingualG2PModel(std::filesystem::path cacheRoot);
  ~MultilingualG2PModel();
  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  // The pronunciation as one string per character (a base with its combining marks is one),
  // spaces and tabs dropped; nothing when the model gives no valid UTF-8 or no text. With "CI"
  // set, a load failure gives nothing with a warning instead of throwing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);
  void ensureModelsAvailable();
  bool isLoaded();
  // Drops the loaded models, so that the next use reads the disk again.
  void resetForTesting();

  std::filesystem::path modelsDirectory() const;

 private:
  struct Loaded {
    std::shared_ptr<platform::Model> encoder;
    std::shared_ptr<platform::Model> decoder;
  };

  MultilingualG2PModel();
  Loaded loadIfNeeded();

  std::optional<std::filesystem::path> cacheRoot_;
  AppLogger logger_;
  std::mutex mutex_;
  std::shared_ptr<platform::Model> encoder_;
  std::shared_ptr<platform::Model> decoder_;
};

}  // namespace sonalith
