#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Base/AppLogger.hpp"

namespace platform {
class Model;
}

namespace sonalith {

// The English neural grapheme-to-phoneme model: the last resort for a word no lexicon holds.
// Reads "g2p_vocab.json", "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" from
// <cache root>/Models/kokoro and never downloads them. An actor: the loaded state is guarded by
// a mutex, predictions run outside it, so several words convert at once with the results each
// would give alone.
class G2PModel {
 public:
  class G2PModelError : public std::runtime_error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    G2PModelError(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

   private:
    Kind kind_;
    std::string detail_;
  };

  // Decoding stops after this many tokens even without an end token.
  static constexpr int maxDecodeSteps = 64;

  // The process-wide instance over the synthesis cache (TtsCacheDirectory::ensure()).
  static G2PModel& shared();
  // An instance over another cache root (tests, callers with their own cache).
  explicit G2PModel(std::filesystem::path cacheRoot);
  ~G2PModel();
  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  // The word's phoneme symbols in order, or nothing when the model gives none. Loads first;
  // with "CI" set, a load failure gives nothing with a warning instead of throwing.
  std::optional<std::vector<std::string>> phonemize(std::string_view word);
  // Loads and throws the load's errors, whatever "CI" says.
  void ensureModelsAvailable();
  // Drops what was loaded, so that the next use reads the disk again.
  void resetForTesting();

  // <cache root>/Models/kokoro.
  std::filesystem::path modelsDirectory() const;

 private:
  struct Vocabulary {
    std::map<std::string, int64_t, std::less<>> graphemeToId;
    std::unordered_map<int64_t, std::string> idToPhoneme;
    int64_t bosTokenId = 1;
    int64_t eosTokenId = 2;
    int64_t unkTokenId = 3;
  };
  struct Loaded {
    std::shared_ptr<const Vocabulary> vocabulary;
    std::shared_ptr<platform::Model> encoder;
    std::shared_ptr<platform::Model> decoder;
  };

  G2PModel();
  Loaded loadIfNeeded();
  std::shared_ptr<const Vocabulary> readVocabulary(const std::filesystem::path& file) const;

  std::optional<std::filesystem::path> cacheRoot_;  // nothing: the synthesis cache
  AppLogger logger_;
  std::mutex mutex_;
  std::shared_ptr<const Vocabulary> vocabulary_;
  std::shared_ptr<platform::Model> encoder_;
  std::shared_ptr<platform::Model> decoder_;
};

}  // namespace sonalith
