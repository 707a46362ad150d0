#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

struct SenseVoiceTranscription {
  std::string text;                     // tags removed
  std::optional<std::string> language;  // the detected language tag, when there is one
  std::vector<std::string> tags;        // "<|…|>" contents in order of appearance
  bool operator==(const SenseVoiceTranscription&) const = default;
};

// Whole-clip SenseVoice recognition: features, one encoder call over the zero-padded bucket,
// greedy CTC decoding of the input and query frames. Clips over maxFrames feature frames are
// truncated. One transcription runs at a time; each is independent of the ones before.
class SenseVoiceManager {
 public:
  SenseVoiceManager(SenseVoiceModels models, int32_t language = SenseVoiceConfig::defaultLanguage,
                    int32_t textNorm = SenseVoiceConfig::defaultTextNorm);

  // Downloads and loads the models of `precision` with the default query ids.
  static std::shared_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                 const DownloadProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});

  // The file converted to 16 kHz mono first.
  std::string transcribe(const std::filesystem::path& audioURL);
  std::string transcribe(std::span<const float> audio);
  // Empty audio gives an empty transcription without running a model. NaN or infinite samples
  // are AudioInputError, then a manager without its two models throws ASRError::notInitialized.
  SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

  const SenseVoiceModels& models() const { return models_; }
  int32_t language() const { return language_; }
  int32_t textNorm() const { return textNorm_; }

  // Per-frame ids with blanks dropped and repeats in adjacent frames merged.
  static std::vector<int64_t> collapse(std::span<const int64_t> frameIds);
  // Tags, language and the text without tags, from the raw decoded text.
  static SenseVoiceTranscription splitTags(std::string_view raw);

 private:
  struct EncoderOutput {
    platform::MultiArray logits;
    int64_t validFrames = 0;
  };
  platform::MultiArray runPreprocessor(std::span<const float> audio);
  EncoderOutput runEncoder(const platform::MultiArray& features);
  std::string decodeRaw(const platform::MultiArray& logits, int64_t validFrames) const;

  SenseVoiceModels models_;
  int32_t language_;
  int32_t textNorm_;
  AppLogger logger_{"SenseVoiceManager"};
  std::mutex mutex_;  // one transcription at a time; guards the buffers below
  // Model inputs reused from one transcription to the next; only read during a prediction.
  platform::MultiArray waveformBuffer_;
  struct SpeechBuffer {
    platform::MultiArray array;
    int64_t written = 0;  // values from the start that may be other than zero
  };
  std::map<int64_t, SpeechBuffer> speechBuffers_;
  platform::MultiArray speechLength_, languageQuery_, textNormQuery_;  // [1] int32 each
};

}  // namespace sonalith
