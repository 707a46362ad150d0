#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Canary/CanaryModels.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Whole-recording Canary recognition: up to 15 s is one window; longer audio is cut into
// 15 s windows 3 s apart whose token streams are joined without their repeated overlap. Each
// window runs the preprocessor and encoder once and then greedy decoding, one decoder and one
// projection call per token, until the end token or the decoder's length. One transcription
// runs at a time; each starts clean.
class CanaryManager {
 public:
  // Throws std::invalid_argument for an empty prompt: decoding reads the hidden state of the
  // last prompt position.
  explicit CanaryManager(CanaryModels models, std::vector<int32_t> prompt = defaultPrompt());

  static std::vector<int32_t> defaultPrompt();
  // Downloads the precision's models when missing and loads them, with the default prompt.
  static std::shared_ptr<CanaryManager> load(CanaryPrecision precision,
                                             const DownloadProgressHandler& progressHandler = {},
                                             std::stop_token stop = {});

  // The file converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL, std::stop_token stop = {});
  // 16 kHz mono samples. The stop token is checked between decoder steps. A NaN or infinite
  // sample is AudioInputError, then a manager missing any of its five parts throws
  // ASRError::notInitialized.
  std::string transcribe(std::span<const float> audio, std::stop_token stop = {});

  const CanaryModels& models() const { return models_; }
  const std::vector<int32_t>& prompt() const { return prompt_; }

  // [start, end) of each window over n samples; one window (possibly empty) up to 15 s.
  static std::vector<std::pair<int64_t, int64_t>> windowRanges(int64_t sampleCount);
  // The flat index of the first largest value; NaN is never chosen, and no value above the
  // lowest finite float gives 0.
  static int64_t argmax(std::span<const float> scores);
  // Pieces joined, word marks made spaces, "<|…|>" tags removed, trimmed; ASRError::notInitialized
  // without a tokenizer.
  std::string detokenize(std::span<const int64_t> ids) const;

 private:
  std::vector<int64_t> transcribeWindow(std::span<const float> audio, std::stop_token stop);
  std::pair<platform::MultiArray, platform::MultiArray> runPreprocessor(std::span<const float> audio);
  std::pair<platform::MultiArray, int64_t> runEncoder(const platform::MultiArray& mel,
                                                      const platform::MultiArray& melLength);
  std::pair<platform::MultiArray, platform::MultiArray> makeDecoderContext(const platform::MultiArray& encoder,
                                                                           int64_t encoderLength) const;
  std::vector<int64_t> greedyDecode(const platform::MultiArray& embeddings, const platform::MultiArray& encoderMask,
                                    std::stop_token stop);
  int64_t decoderLength() const;

  CanaryModels models_;
  std::vector<int32_t> prompt_;
  AppLogger logger_{"CanaryManager"};
  std::mutex mutex_;  // one transcription at a time
};

}  // namespace sonalith
