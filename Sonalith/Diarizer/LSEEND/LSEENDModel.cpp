/*
 * Loads the compiled model and its geometry, runs chunks, and finds or downloads the bundle. The
 * constructor reads the "config" metadata into LSEENDMetadata and validates it. predict runs one
 * LSEENDInput, whose state advances in the output backings, and copies out the probability rows
 * past the warm-up. loadFromHuggingFace resolves the bundle path and hands ModelHub a download
 * hook and a model factory.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"

#include <algorithm>
#include <string>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/BundleLoading.hpp"
#include "Sonalith/Download/ModelHub.hpp"

namespace sonalith {

namespace {

// Formats the strides as "[a, b, c]" for the error text.
std::string stridesText(const std::vector<int64_t>& strides) {
  std::string out = "[";
  for (size_t i = 0; i < strides.size(); ++i) out += (i ? ", " : "") + std::to_string(strides[i]);
  return out + "]";
}

// The download makes the model's folder before it fetches anything, so an empty folder (a
// listing without files, an earlier download cut short) is no model.
bool present(const std::filesystem::path& bundle) {
  // The error_code overloads report failures through `error` instead of throwing. A plain file
  // counts once it exists; a folder counts only when it has entries.
  std::error_code error;
  return std::filesystem::exists(bundle, error) &&
         (!std::filesystem::is_directory(bundle, error) || !std::filesystem::is_empty(bundle, error));
}

}  // namespace

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, platform::ComputeUnits computeUnits) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  ModelHub::readAsset(modelURL, [&] {
    model_ = platform::Model::load(modelURL, configuration);
    const auto config = model_->modelDescription().metadataValue("config");
    if (!config) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    metadata_ = LSEENDMetadata::fromJson(*config);
    // fromJson does not check the geometry, so it is validated here.
    metadata_.validate();
  });
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) {
  std::lock_guard guard(lock_);
  // The prediction writes the probabilities and the new state into the input's bound tensors. It
  // also runs for all-warm-up chunks, so their state still advances even though nothing is
  // returned.
  model_->prediction(input, input.predictionOptions());
  const int64_t first = input.warmupFrames();
  const int64_t valid = metadata_.chunkSize - first;
  const int64_t speakers = metadata_.maxSpeakers;
  if (valid < 1 || speakers < 1) return {};
  const auto& probs = input.outputProbs();
  const auto& strides = probs.strides();
  // copy_n reads each frame's speakers as one contiguous run, which needs an innermost stride of
  // 1; the frame stride comes from the strides rather than being assumed to equal maxSpeakers.
  if (strides.back() != 1) {
    throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                       stridesText(strides) + ".");
  }
  const int64_t frameStride = strides[1];
  const float* data = probs.data<float>();
  std::vector<float> rows(static_cast<size_t>(valid * speakers));
  // Example: chunkSize 10, warm-up 2 and 4 speakers give 8 × 4 = 32 floats, with frame 2 at offset
  // 0 and frame 9 at offset 28.
  for (int64_t f = first; f < metadata_.chunkSize; ++f) {
    std::copy_n(data + f * frameStride, speakers, rows.begin() + (f - first) * speakers);
  }
  return rows;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              std::optional<std::filesystem::path> cacheDirectory,
                                                              platform::ComputeUnits computeUnits,
                                                              DownloadProgressHandler progressHandler,
                                                              std::stop_token stop) {
  const auto base = cacheDirectory ? *cacheDirectory : packageModelsRoot("LS-EEND");
  std::filesystem::create_directories(base);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const auto repoFolder = base / repo.folderName();
  const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
  const auto subPath = repo.subPath();
  // This is the file's path inside the repository folder, under the repo's sub-path when it has
  // one.
  const std::string relative = subPath ? std::string(*subPath) + "/" + fileName : fileName;
  const auto location = repoFolder / relative;
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  options.mirrorsRepository = true;
  options.ensure = [&] {
    // Downloads only when the bundle is absent or is an empty folder, then checks again, so a
    // download that left nothing fails with the path.
    if (!present(location)) {
      AppLogger("LS-EEND Model")
          .info("Models not found in cache at " + location.string() + "; downloading " + relative + "\u2026");
      ModelHub::SubdirectoryDownloadOptions download;
      download.progressHandler = progressHandler;
      download.stop = stop;
      ModelHub::download(repo, relative, repoFolder, download);
    }
    if (!present(location)) {
      throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + location.string() +
                                              ". Expected HF path: " + fileName);
    }
  };
  return ModelHub::loadWithRecovery(repo, base, {relative}, options,
                                    [&] { return std::make_shared<LSEENDModel>(location, computeUnits); });
}

}  // namespace sonalith
