#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// The state arrays of cache-aware streaming encoders: zero caches at the start of a stream, and
// the updated ones picked out of an encoder's output. Stateless.
struct EncoderCacheManager {
  struct CacheConfig {
    std::vector<int64_t> channelShape;
    std::vector<int64_t> timeShape;
    std::vector<int64_t> lenShape;
  };
  struct Caches {
    platform::MultiArray channel;  // float32
    platform::MultiArray time;     // float32
    platform::MultiArray len;      // int32
  };
  struct ExtractedCaches {
    std::optional<platform::MultiArray> channel;
    std::optional<platform::MultiArray> time;
    std::optional<platform::MultiArray> len;
  };

  // Throws std::invalid_argument for a shape with a dimension below 1 or too many elements.
  static platform::MultiArray createZeroArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType);
  static Caches createInitialCaches(const CacheConfig& config);
  // Each name looked up on its own: a missing feature or one that is no array gives nothing.
  static ExtractedCaches extractCachesFromOutput(const platform::FeatureProvider& output, const std::string& channelKey,
                                                 const std::string& timeKey, const std::string& lenKey);
};

}  // namespace sonalith
