#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/VAD/VadTypes.hpp"

namespace sonalith {

// The streaming speech/silence detector over the recurrent 256 ms model. Every operation is
// safe from any thread; model evaluations of one manager run one at a time because they
// share the pooled input arrays. The manager holds no per-stream state: callers carry a
// VadStreamState per stream.
class VadManager {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int64_t chunkSize = 4096;

  // Loads the model from "<Application Support>/Sonalith/Models", downloading it when missing.
  // Throws the loader's error or VadError::modelLoadingFailed.
  static std::shared_ptr<VadManager> create(const VadConfig& config, const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
  // The same below `modelDirectory` ("Models" is appended).
  static std::shared_ptr<VadManager> create(const VadConfig& config, const std::filesystem::path& modelDirectory,
                                            const DownloadProgressHandler& progressHandler = {},
                                            std::stop_token stop = {});
  // Around a model that is already loaded.
  VadManager(const VadConfig& config, std::shared_ptr<platform::Model> vadModel);

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }
  VadStreamState makeStreamState() const { return VadStreamState::initial(); }

  // One chunk, shaped to 4096 samples. Throws VadError.
  VadResult processChunk(std::span<const float> samples, const std::optional<VadState>& inputState = std::nullopt);
  // Consecutive 4096-sample chunks, each with the previous chunk's state.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const PcmBuffer& buffer);

  // One step of the streaming event machine. The given state is not changed; on failure the
  // caller keeps it.
  VadStreamResult processStreamingChunk(std::span<const float> samples, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds = false,
                                        int timeResolution = 1);

  // Offline segmentation of a whole recording.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config);

  // The position of an event in seconds: index / 16000 rounded half away from zero to
  // `timeResolution` decimals.
  static double roundedSeconds(int64_t sampleIndex, int timeResolution);

 private:
  struct Unloaded {};
  VadManager(const VadConfig& config, Unloaded);
  static std::shared_ptr<VadManager> load(const VadConfig& config, const std::filesystem::path& modelsDirectory,
                                          const DownloadProgressHandler& progressHandler, std::stop_token stop);
  std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                    int64_t audioLengthSamples, float threshold,
                                                                    const VadSegmentationConfig& config) const;

  AppLogger logger_;
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<platform::Model> vadModel_;
  std::mutex evaluationMutex_;  // the pooled inputs serve one model call at a time
};

}  // namespace sonalith
