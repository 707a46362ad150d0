#include "Parlune/Cleanup/PinnedModel.hpp"

#include <cerrno>
#include <system_error>

#include "Sonalith/ModelRegistry.hpp"
#include "Sonalith/Shared/LogCore.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace parlune {

namespace {

constexpr const char* retiredModelFolder = "kelvra-mini";
constexpr const char* markerName = ".verified";

}  // namespace

PinnedModel::DownloadError PinnedModel::DownloadError::download(const std::string& model, const std::string& reason) {
  return DownloadError(Kind::download, model + " download failed: " + reason);
}

PinnedModel::DownloadError PinnedModel::DownloadError::integrity(const std::string& model, const std::string& file) {
  return DownloadError(Kind::integrity, model + " file failed verification: " + file);
}

std::string PinnedModel::defaultHubURL() { return std::string(sonalith::ModelRegistry::defaultEndpoint) + "/"; }

PinnedModel PinnedModel::tesselor() {
  return PinnedModel{
      .displayName = "Tesselor",
      .folder = "tesselor",
      .repository = "parlune/tesselor-0.8b",
      .revision = "",
      .files = {{"chat_template.jinja", 7'755, ""},
                {"config.json", 60'445, ""},
                {"model.safetensors", 540'713'766, ""},
                {"model.safetensors.index.json", 60'784, ""},
                {"tokenizer.json", 19'989'339, ""},
                {"tokenizer_config.json", 1'502, ""}},
  };
}

std::optional<fs::path> PinnedModel::modelsFolder() {
  return sonalith::MLModelConfigurationUtils::modelsRoot(sonalith::applicationProduct);
}

void PinnedModel::removeRetiredModels() {
  const auto root = modelsFolder();
  if (!root) return;
  std::error_code ec;
  fs::remove_all(*root / retiredModelFolder, ec);
}

fs::path PinnedModel::folderPath() const {
  const auto root = modelsFolder();
  if (!root)
    throw fs::filesystem_error("No folder for application data: neither an absolute XDG_DATA_HOME nor HOME is set",
                               std::error_code(ENOENT, std::generic_category()));
  return *root / folder;
}

fs::path PinnedModel::revisionFolder() const { return folderPath() / revision; }

fs::path PinnedModel::verifiedMarker() const { return revisionFolder() / markerName; }

}  // namespace parlune
