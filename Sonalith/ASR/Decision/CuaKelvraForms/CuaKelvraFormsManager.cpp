/*
 * Wraps one byte-level option classifier. The constructor checks that the model declares exactly
 * the expected inputs and outputs, so load and loadFrom only return managers that passed that
 * check. load fetches the single model file through the hub cache, while loadFrom takes a local
 * compiled model or compiles a package on the spot and removes every temporary folder whether
 * compiling and loading succeed or not. score holds the mutex for a whole request: it encodes the
 * text into fixed-size int32 arrays, runs the model, and hands both outputs to
 * CuaKelvraFormsOutput for checking and renormalizing.
 */
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsManager.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsPackage.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/BundleLoading.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/FileURL.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Returns the feature only when it exists, is a multi-array, and has exactly the expected data
// type and shape; a missing (null) feature fails the same way as a wrong one, so callers never see
// null.
const platform::FeatureDescription* checked(const platform::FeatureDescription* feature, const std::string& name,
                                            MultiArrayDataType type, const std::vector<int64_t>& shape) {
  if (!feature || feature->type != platform::FeatureType::multiArray ||
      feature->multiArrayConstraint.dataType != type || feature->multiArrayConstraint.shapeConstraint.shape != shape) {
    throw CuaKelvraFormsError::invalidModel("Unexpected shape or type for " + name);
  }
  return feature;
}

// Copies values.size() elements into a fresh array of the given shape, so the caller must pass
// exactly as many values as the shape holds: 224, 32 × 96 = 3072, or 32 here.
MultiArray int32Array(std::span<const int32_t> values, std::vector<int64_t> shape) {
  MultiArray array(std::move(shape), MultiArrayDataType::Int32);
  std::copy(values.begin(), values.end(), array.data<int32_t>());
  return array;
}

}  // namespace

CuaKelvraFormsManager::CuaKelvraFormsManager(std::shared_ptr<platform::Model> model) : model_(std::move(model)) {
  if (!model_) throw CuaKelvraFormsError::invalidModel("No model");
  validateModel(model_->modelDescription());
}

void CuaKelvraFormsManager::validateModel(const platform::ModelDescription& description) {
  const std::set<std::string> expected{"context_ids", "option_ids", "option_mask"};
  std::set<std::string> names;
  for (const auto& input : description.inputs) names.insert(input.name);
  // The size comparison catches duplicate names that the set would collapse: inputs context_ids,
  // option_ids, option_mask, option_mask give an equal set but a count of 4, not 3.
  if (names != expected || description.inputs.size() != expected.size()) {
    throw CuaKelvraFormsError::invalidModel("Unexpected input names");
  }
  // Every shape uses the same 32 slots that CuaKelvraFormsInput fills and readFormsOutput reads
  // back, so a model built for another slot count is rejected here rather than at prediction time.
  const auto slots = static_cast<int64_t>(maximumOptions);
  checked(description.input("context_ids"), "context_ids", MultiArrayDataType::Int32,
          {1, static_cast<int64_t>(contextByteLimit)});
  checked(description.input("option_ids"), "option_ids", MultiArrayDataType::Int32,
          {1, slots, static_cast<int64_t>(optionByteLimit)});
  checked(description.input("option_mask"), "option_mask", MultiArrayDataType::Int32, {1, slots});
  checked(description.output("logits"), "logits", MultiArrayDataType::Float32, {1, slots});
  checked(description.output("probabilities"), "probabilities", MultiArrayDataType::Float32, {1, slots});
}

std::shared_ptr<CuaKelvraFormsManager> CuaKelvraFormsManager::load(std::optional<std::filesystem::path> cacheDirectory,
                                                                   platform::ComputeUnits computeUnits,
                                                                   const DownloadProgressHandler& progressHandler,
                                                                   std::stop_token stop) {
  const auto directory = cacheDirectory ? *cacheDirectory : packageModelsRoot("CUA-KELVRA-FORMS");
  const std::string file(ModelNames::CuaKelvraForms::modelFile);
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  auto models = ModelHub::loadModels(Repo::cuaKelvraForms, {file}, directory, computeUnits, options);
  // The hub is asked for this one file only; a map without it, or with an empty model under its
  // name, is refused.
  auto it = models.find(file);
  if (it == models.end() || !it->second) throw CuaKelvraFormsError::invalidModel("Downloaded model is missing " + file);
  return std::make_shared<CuaKelvraFormsManager>(it->second);
}

std::shared_ptr<CuaKelvraFormsManager> CuaKelvraFormsManager::loadFrom(std::string_view fileURL,
                                                                   platform::ComputeUnits computeUnits) {
  const auto local = localPathFromURL(fileURL);
  if (!local) throw CuaKelvraFormsError::invalidModel("A local file URL is required");
  const std::filesystem::path& url = *local;
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const auto extension = url.extension().string();
  if (extension == ".mlpackage") {
    // cleanup runs after both a failing and a succeeding compile, so any staging folder never
    // outlives this block, and the rethrow keeps the compiler's own error.
    const auto package = CuaKelvraFormsPackage::prepare(url);
    std::filesystem::path built;
    try {
      built = platform::Model::compileModel(package.url);
    } catch (...) {
      package.cleanup();
      throw;
    }
    package.cleanup();
    std::shared_ptr<platform::Model> model;
    // The error code makes both removals silent, so a failed removal neither hides a load error
    // nor fails a load that worked.
    std::error_code ec;
    try {
      model = ModelHub::loadModel(built, configuration);
    } catch (...) {
      std::filesystem::remove_all(built.parent_path(), ec);
      throw;
    }
    std::filesystem::remove_all(built.parent_path(), ec);  // the compiler's own temporary folder
    return std::make_shared<CuaKelvraFormsManager>(model);
  }
  // The comparison is exact and case-sensitive, so only these two lowercase suffixes are accepted.
  if (extension != ".mlmodelc") throw CuaKelvraFormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
  return std::make_shared<CuaKelvraFormsManager>(ModelHub::loadModel(url, configuration));
}

CuaKelvraFormsResult CuaKelvraFormsManager::score(std::string_view context, std::span<const std::string> options,
                                                  std::stop_token stop) {
  // The lock covers input building, prediction and output checking, so concurrent calls on one
  // manager run one after another.
  std::lock_guard lock(mutex_);
  throwIfCancelled(stop);
  // Throws before the model runs for an empty context, a count outside 2 to 32, or an empty
  // option.
  const CuaKelvraFormsInput input(context, options);
  const auto slots = static_cast<int64_t>(maximumOptions);
  platform::DictionaryFeatureProvider features;
  features.set("context_ids", int32Array(input.contextIds, {1, static_cast<int64_t>(contextByteLimit)}));
  features.set("option_ids", int32Array(input.optionIds, {1, slots, static_cast<int64_t>(optionByteLimit)}));
  features.set("option_mask", int32Array(input.optionMask, {1, slots}));
  const auto outputs = model_->prediction(features);
  const auto logits = readFormsOutput("logits", outputs);
  const auto probabilities = readFormsOutput("probabilities", outputs);
  CuaKelvraFormsOutput output(logits, probabilities, static_cast<int64_t>(options.size()));
  // The output check keeps selectedIndex within [0, options.size()), so this index is in range,
  // and the result names the caller's full option even when its bytes were cut for the model.
  return {output.selectedIndex,
          options[static_cast<size_t>(output.selectedIndex)],
          std::move(output.probabilities),
          std::move(output.rawProbabilities),
          std::move(output.logits),
          input.contextWasTruncated,
          input.truncatedOptionIndices};
}

}  // namespace sonalith
