/*
 * Loads the offline diarization model set: three models on the caller's compute units and the
 * fbank model on the processor alone, each through the model hub, then the PLDA psi vector from a
 * JSON file. guardedLoad wraps the hub load with the offline variant and the caller's progress
 * handler and stop token, and take pulls one named model from the loaded map or throws. The psi
 * read goes through the hub's recovery path, and loadPLDAPsi decodes the base64 tensor into
 * doubles.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Base/Base64.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  // A function-local static, built on first use.
  static const AppLogger instance("OfflineDiarizerModels");
  return instance;
}

ModelHub::LoadedModels guardedLoad(const std::vector<std::string>& names, const fs::path& directory,
                                   platform::ComputeUnits units, const OfflineDiarizerModels::LoadOptions& options) {
  ModelHub::LoadOptions load;
  load.variant = "offline";
  load.progressHandler = options.progressHandler;
  load.stop = options.stop;
  // Every load here uses the offline variant, and the caller's progress and cancellation reach the
  // hub.
  return ModelHub::loadModels(Repo::diarizer, names, directory, units, load);
}

std::shared_ptr<platform::Model> take(const ModelHub::LoadedModels& models, std::string_view file,
                                      std::string_view name) {
  auto it = models.find(std::string(file));
  // A missing entry and a null model both report the model's display name rather than its file
  // name.
  if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
  return it->second;
}

}  // namespace

std::string computeUnitsName(platform::ComputeUnits units) {
  switch (units) {
    case platform::ComputeUnits::cpuOnly: return ".cpuOnly";
    case platform::ComputeUnits::cpuAndGPU: return ".cpuAndGPU";
    case platform::ComputeUnits::all: return ".all";
    case platform::ComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
  }
  // Reached only for values outside the four listed enumerators.
  return ".unknown";
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const LoadOptions& options) {
  namespace names = ModelNames::OfflineDiarizer;
  const fs::path directory = options.from.value_or(defaultModelsDirectory());
  logger().info("Loading offline diarization models from " + directory.string());
  const auto start = std::chrono::steady_clock::now();
  // Without a configuration, all compute units are allowed.
  const auto units = options.configuration ? options.configuration->computeUnits : platform::ComputeUnits::all;

  const auto main = guardedLoad({std::string(names::segmentationFile), std::string(names::embeddingFile),
                                 std::string(names::pldaRhoFile)},
                                directory, units, options);
  OfflineDiarizerModels models;
  models.segmentationModel = take(main, names::segmentationFile, names::segmentation);
  models.embeddingModel = take(main, names::embeddingFile, names::embedding);
  models.pldaRhoModel = take(main, names::pldaRhoFile, names::pldaRho);
  // A separate load so the fbank model stays on the CPU whatever units the caller chose.
  const auto fbank = guardedLoad({std::string(names::fbankFile)}, directory, platform::ComputeUnits::cpuOnly, options);
  models.fbankModel = take(fbank, names::fbankFile, names::fbank);
  // Read after both loads, with a repair of its own: a damaged parameter file is fetched again alone.
  ModelHub::LoadOptions load;
  load.variant = "offline";
  load.stop = options.stop;
  const fs::path parameters = directory / Repo(Repo::diarizer).folderName() / names::pldaParameters;
  models.pldaPsi = ModelHub::loadWithRecovery(Repo::diarizer, directory, {std::string(names::pldaParameters)}, load,
                                              [&] { return ModelHub::readAsset(parameters, [&] { return loadPLDAPsi(directory); }); });
  // Covers both model loads and the psi read, downloads included.
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", models.compilationDuration);
  logger().info(std::string("Offline diarization models ready (compile: ") + seconds +
                "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) + ", fbank=.cpuOnly)");
  return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
  const std::string file = "plda-parameters.json";
  // Checked in this order, and the first path that exists wins.
  const fs::path candidates[] = {directory / file, directory / "speaker-diarization" / file,
                                 directory / "speaker-diarization-coreml" / file,
                                 directory / "speaker-diarization-offline" / file};
  const fs::path* found = nullptr;
  for (const auto& c : candidates) {
    std::error_code ec;
    // The error_code overload turns an access error into "not found" instead of throwing.
    if (fs::exists(c, ec)) {
      found = &c;
      break;
    }
  }
  if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

  // Unreadable or malformed files throw JsonFileError; a file gone since the check reads as nothing.
  const auto document = readJsonFile(*found);
  const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  if (!document || !document->is_object()) throw failed();
  const auto tensors = document->find("tensors");
  if (tensors == document->end() || !tensors->is_object()) throw failed();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw failed();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw failed();
  // Characters outside the base64 alphabet are skipped; a null result means decoding failed.
  const auto bytes = base64DecodeSkippingOthers(data->get_ref<const std::string&>());
  if (!bytes) throw failed();
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

  // Each 4 bytes make one value and leftover bytes are dropped, so 10 bytes give 2 values.
  std::vector<double> values(bytes->size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + 4 * i);
    // Bytes are assembled little-endian explicitly, so the result does not depend on the host's
    // byte order.
    const uint32_t bits = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    float value;
    // memcpy copies the bit pattern into a float, which is then widened to double.
    std::memcpy(&value, &bits, sizeof value);
    values[i] = value;
  }
  return values;
}

}  // namespace sonalith
