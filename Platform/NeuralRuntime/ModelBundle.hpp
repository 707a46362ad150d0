#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/ModelDescription.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform {

// The text manifest of a model bundle (docs/model-bundle-format.md). In a compiled bundle
// (`Name.mlmodelc`) it is the file "coremldata.bin", in a package (`Name.mlpackage`) the
// file "model.manifest". Bundles are untrusted: parse() checks every bound and throws
// ModelError::corruptBundle on anything it does not accept.
struct BundleManifest {
  static constexpr const char* compiledFileName = "coremldata.bin";
  static constexpr const char* packageFileName = "model.manifest";
  static constexpr const char* formatTag = "sonalith-model-bundle";
  static constexpr std::size_t maxManifestBytes = 1 << 20;
  static constexpr std::size_t maxLineBytes = 4096;
  static constexpr std::size_t maxRank = 16;
  static constexpr std::size_t maxEnumeratedShapes = 256;
  static constexpr std::size_t maxFeatures = 1024;
  static constexpr std::size_t maxFunctions = 64;
  static constexpr int64_t maxDimension = int64_t{1} << 31;
  static constexpr int64_t maxElements = int64_t{1} << 34;

  enum class Backend { onnx, scripted };

  struct Function {
    std::string name;
    std::string file;  // network file inside the bundle (onnx); "-" for scripted
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
  };
  struct State {
    FeatureDescription description;  // always a fixed shape
    std::string updateOutput;        // the network output holding the state's next value
  };

  int version = 1;
  Backend backend = Backend::onnx;
  std::string scriptedName;  // the registered function of a scripted backend
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<Function> functions;  // never empty after parse()
  std::string defaultFunction;
  std::vector<State> states;

  static BundleManifest parse(std::string_view text);
  std::string serialize() const;
  const Function* function(const std::string& name) const;

  // Reads a bundle's manifest from `bundle`/`fileName`, with bundleNotFound for a missing
  // bundle or manifest, transientFailure for I/O that may pass, corruptBundle otherwise.
  static BundleManifest read(const std::filesystem::path& bundle, const char* fileName);
};

// Reads a whole regular file that must lie directly inside `folder` (no links, no paths),
// with the error codes of BundleManifest::read (`missing` for an absent file). `limit`
// bounds its size.
std::string readBundleFile(const std::filesystem::path& folder, const std::string& name, std::size_t limit,
                           ModelError::Code missing = ModelError::Code::bundleNotFound);

}  // namespace platform
