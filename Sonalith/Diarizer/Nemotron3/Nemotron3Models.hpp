#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Types.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The Nemotron 3 model of one preset with its input buffers and output backings, allocated once.
// Copies share the model and the buffers, so one call at a time runs on a value and its copies.
class Nemotron3Models {
 public:
  struct Output {
    std::vector<float> predictions;         // packedFrames × numSpeakers
    std::vector<float> highResPredictions;  // upsampleFactor × packedFrames × numSpeakers
    std::vector<float> chunkEmbeddings;     // chunkEncFrames × preEncoderDims
    int64_t chunkLength = 0;                // valid encoder frames of the chunk
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
  };

  // Throws Nemotron3Error::modelLoadFailed for sizes that overflow or a model that lacks a
  // feature of its graph or declares it with another shape; the allocator's error otherwise.
  Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::Model> model,
                  std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                  double compilationDuration);

  // The preset's bundle and the assets from the hub into "<base>/nemotron-3-diarization" (base:
  // the package's models folder), behind the weights-version marker.
  static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                             std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                             std::optional<platform::ComputeUnits> computeUnits = std::nullopt,
                                             DownloadProgressHandler progressHandler = {}, std::stop_token stop = {});
  // The bundle `modelFileName` and the assets of `directory`; no download, no marker.
  static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                              std::optional<platform::ComputeUnits> computeUnits = std::nullopt,
                              std::stop_token stop = {});
  // Deletes a repository folder whose marker is not the current weights version.
  static void discardStaleCache(const std::filesystem::path& folder);

  // One model call for a chunk of chunkMelFrames × melFeatures values (zeros past the valid
  // frames) with `chunkLength` valid mel frames. Throws Nemotron3Error::invalidState for a
  // length that does not fit the model's 32-bit inputs; runtime errors pass through.
  Output run(std::span<const float> chunk, int64_t chunkLength, const Nemotron3StreamingState& state,
             const Nemotron3Config& config) const;
  // The same for the split graph, pre-encoding the chunk with the projection here.
  Output runSplit(std::span<const float> chunk, int64_t chunkLength, const Nemotron3StreamingState& state,
                  const Nemotron3Config& config) const;

  // The values of an array in logical row-major order, whatever its strides and float type.
  static std::vector<float> floats(const platform::MultiArray& array);

  const std::shared_ptr<platform::Model>& model() const { return model_; }
  const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
  const std::optional<std::vector<float>>& preEncodeProjection() const { return preEncodeProjection_; }
  double compilationDuration() const { return compilationDuration_; }

 private:
  struct Buffers;

  std::shared_ptr<platform::Model> model_;
  std::vector<float> silenceEmbedding_;
  std::optional<std::vector<float>> preEncodeProjection_;
  double compilationDuration_ = 0;
  std::shared_ptr<Buffers> buffers_;
};

}  // namespace sonalith
