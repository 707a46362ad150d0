#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Model;
struct ModelDescription;
}  // namespace platform

namespace sonalith {

// Output names of the two transformer step models, found by output shape. Where several
// outputs share the transformer or end-of-speech shape, the smallest name wins.
struct PocketTtsLayerKeys {
  enum class ModelKind { conditioner, flowLM };

  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
    DiscoveryError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  std::vector<std::string> cacheKeys;
  std::optional<std::vector<std::string>> vCacheKeys;
  std::vector<std::string> positionKeys;
  std::optional<std::string> transformerOut;
  std::optional<std::string> eosLogit;

  static PocketTtsLayerKeys discover(const platform::ModelDescription& description, ModelKind kind,
                                     int expectedLayers, const std::string& modelName);
  static PocketTtsLayerKeys discover(const platform::Model& model, ModelKind kind, int expectedLayers,
                                     const std::string& modelName);
  static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
  static std::optional<int64_t> trailingNumber(const std::string& name);

  bool operator==(const PocketTtsLayerKeys&) const = default;
};

// Names of the Mimi decoder's audio output and of its streaming state, paired input to output.
struct PocketTtsMimiKeys {
  struct StatePair {
    std::string input;
    std::string output;
    bool operator==(const StatePair&) const = default;
  };

  class DiscoveryError : public std::runtime_error {
   public:
    enum class Kind { unmatchedStateInput, missingAudioOutput };
    DiscoveryError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  std::string audioOutput;
  std::vector<StatePair> stateMapping;
  std::map<std::string, std::vector<int64_t>> stateShapes;

  static PocketTtsMimiKeys discover(const platform::ModelDescription& description);
  static PocketTtsMimiKeys discover(const platform::Model& model);
  static const std::vector<std::string>& canonicalStateOrder();
};

}  // namespace sonalith
