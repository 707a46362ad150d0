#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith {

enum class CtcModelVariant { ctc110m, ctc06b };

std::string_view rawValue(CtcModelVariant variant);
// Exactly "ctc110m" or "ctc06b".
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw);
std::string_view displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);
const std::vector<CtcModelVariant>& allCtcModelVariants();

// The CTC keyword-spotting model set: a mel-spectrogram model, an audio encoder with a CTC
// head, and the head's vocabulary. Copies share the loaded models.
struct CtcModels {
  using ModelPtr = std::shared_ptr<const platform::Model>;

  ModelPtr melSpectrogram;
  ModelPtr encoder;
  platform::ModelConfiguration configuration;
  TokenPieces vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  // The folder the set was loaded from: its "tokenizer.json" belongs to these models, whatever
  // the variant's default folder holds.
  std::filesystem::path directory;

  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  // Both bundles and "vocab.json" exist in the folder; nothing is opened.
  static bool modelsExist(const std::filesystem::path& at);

  // Makes sure the folder (none: the variant's default folder) holds the set, through the hub.
  // `force` first removes the set's own entries from the folder and keeps anything else there.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                        bool force, std::stop_token stop = {});
  // Loads through the hub: the models from the variant's folder beside `from`, the
  // vocabulary from `from`, with the hub's one repair of a failed load.
  static CtcModels load(const std::filesystem::path& from, CtcModelVariant variant, std::stop_token stop = {});
  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                   std::stop_token stop = {});
  // Loads the folder itself, without the hub; a bundle that does not load as it is gets
  // compiled first.
  static CtcModels loadDirect(const std::filesystem::path& from, CtcModelVariant variant, std::stop_token stop = {});

  // The configuration every load uses: the processor and neural engine (recorded only), with
  // low-precision accumulation allowed.
  static platform::ModelConfiguration defaultConfiguration();
  // "vocab.json" of a folder. Throws AsrModelsError: modelNotFound when missing, loadingFailed
  // when it is not an object of texts or holds no usable entry; read and parse failures as
  // JsonFileError.
  static TokenPieces loadVocabulary(const std::filesystem::path& from);
};

}  // namespace sonalith
