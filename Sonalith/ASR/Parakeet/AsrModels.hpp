#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);

  Kind kind() const { return kind_; }

 private:
  AsrModelsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// A loaded Parakeet model set. Copies share the same model objects.
struct AsrModels {
  using ModelPtr = std::shared_ptr<const platform::Model>;

  ModelPtr encoder;  // null for tdtCtc110m, whose preprocessor includes it
  ModelPtr preprocessor;
  ModelPtr decoder;
  ModelPtr joint;
  ModelPtr ctcHead;  // only ever set for tdtCtc110m, or by loadLocal when the bundle is there
  platform::ModelConfiguration configuration;
  std::shared_ptr<const Vocabulary> vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }
  static std::set<std::string> requiredModelNames();

  // Version facts tied to the catalogue.
  static Repo repo(AsrModelVersion version);
  static std::string encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision);
  static std::string decoderFile(AsrModelVersion version);
  static std::string jointFile(AsrModelVersion version);
  static std::string vocabularyFile(AsrModelVersion version);
  static std::set<std::string> requiredFiles(AsrModelVersion version, ParakeetEncoderPrecision precision);
  static std::optional<std::string> variant(AsrModelVersion version, ParakeetEncoderPrecision precision);

  // Runtime configurations.
  static platform::ModelConfiguration defaultConfiguration();
  static platform::ModelConfiguration optimizedConfiguration(bool enableFP16);
  static platform::PredictionOptions optimizedPredictionOptions();

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

  // The repository folder a given folder stands for: its parent followed by the version's folder name.
  static std::filesystem::path repositoryFolder(const std::filesystem::path& folder, AsrModelVersion version);

  // Existence of the version's required bundles and vocabulary; never throws.
  static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision);
  // Guesses the version from the path.
  static bool modelsExist(const std::filesystem::path& at);
  // Loads the default folder's models once on the processor; every failure is false.
  static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision);

  // Loads from the folder itself, without any network access.
  static AsrModels loadLocal(const std::filesystem::path& from, AsrModelVersion version = AsrModelVersion::v3,
                             std::optional<platform::ModelConfiguration> configuration = std::nullopt,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                             std::optional<platform::ComputeUnits> encoderComputeUnits = std::nullopt);

  // Checks the declared outputs the decoder reads: a model of another shape is refused at load
  // instead of being read out of bounds later. Throws AsrModelsError::loadingFailed.
  void validateOutputs() const;

  static Vocabulary parseVocabulary(const std::filesystem::path& at);
  static Vocabulary loadVocabulary(const std::filesystem::path& from, AsrModelVersion version);

  // Through the model hub: download, load with one purge-and-download-again repair.
  struct DownloadOptions {
    std::optional<std::filesystem::path> to;
    bool force = false;
    AsrModelVersion version = AsrModelVersion::v3;
    ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8;
    DownloadProgressHandler progressHandler;
  };
  static std::filesystem::path download(const DownloadOptions& options, std::stop_token stop = {});

  struct LoadOptions {
    std::optional<platform::ModelConfiguration> configuration;
    AsrModelVersion version = AsrModelVersion::v3;
    ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8;
    std::optional<platform::ComputeUnits> encoderComputeUnits;
    DownloadProgressHandler progressHandler;
  };
  static AsrModels load(const std::filesystem::path& from, const LoadOptions& options, std::stop_token stop = {});

  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to, const LoadOptions& options,
                                   std::stop_token stop = {});
  static AsrModels loadFromCache(const LoadOptions& options, std::stop_token stop = {});
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& from, LoadOptions options,
                                        std::stop_token stop = {});

  static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                         const std::filesystem::path& targetDir, std::stop_token stop = {});
};

}  // namespace sonalith
