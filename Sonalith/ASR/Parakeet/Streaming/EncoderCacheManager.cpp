/*
 * Creates the zero-filled cache arrays a streaming encoder starts a stream with, from the shapes
 * in a CacheConfig, and picks updated caches out of an encoder's output by feature name.
 * createInitialCaches runs each shape through createZeroArray, which checks the shape before
 * allocating. All members are static, so nothing is kept between calls.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <limits>
#include <stdexcept>

#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {
// Shapes come from downloaded metadata; refuse what would overflow or exhaust memory.
constexpr int64_t kMaxElements = int64_t{1} << 31;
}  // namespace

platform::MultiArray EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape,
                                                          platform::MultiArrayDataType dataType) {
  int64_t elements = 1;
  for (int64_t d : shape) {
    // An empty shape passes this loop with an element count of 1.
    if (d < 1) throw std::invalid_argument("Array dimension below 1: " + std::to_string(d));
    // Dividing instead of multiplying keeps the check itself from overflowing. The product may
    // reach kMaxElements exactly but never pass it.
    if (elements > kMaxElements / d) throw std::invalid_argument("Array shape too large");
    elements *= d;
  }
  platform::MultiArray array(shape, dataType);
  resetData(array, 0.0);
  return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  Caches caches;
  caches.channel = createZeroArray(config.channelShape, platform::MultiArrayDataType::Float32);
  caches.time = createZeroArray(config.timeShape, platform::MultiArrayDataType::Float32);
  caches.len = createZeroArray(config.lenShape, platform::MultiArrayDataType::Int32);
  return caches;
}

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(
    const platform::FeatureProvider& output, const std::string& channelKey, const std::string& timeKey,
    const std::string& lenKey) {
  auto pick = [&](const std::string& key) -> std::optional<platform::MultiArray> {
    auto value = output.featureValue(key);
    if (!value) return std::nullopt;
    if (const auto* array = value->multiArrayValue()) return *array;
    return std::nullopt;
  };
  // The three lookups are independent, so a result can hold some caches and lack others.
  return {pick(channelKey), pick(timeKey), pick(lenKey)};
}

}  // namespace sonalith
