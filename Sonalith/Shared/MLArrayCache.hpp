#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// Reusable aligned arrays, a stack per shape and type, so that inference loops do not
// allocate. An array handed out belongs to the caller until it is returned; its contents
// are whatever its previous user left. Safe to call from any thread.
class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    platform::MultiArrayDataType dataType;
    auto operator<=>(const CacheKey&) const = default;
  };

  explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

  int maxCacheSize() const { return maxCacheSize_; }
  // The last returned array of this shape and type, or a new zero-filled aligned one.
  // Throws ANEMemoryUtils::ANEMemoryError when a new array cannot be made.
  platform::MultiArray getArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType);
  // Keeps the array for reuse while its stack holds fewer than maxCacheSize / (number of keys).
  void returnArray(const platform::MultiArray& array);
  // Replaces each pair's stack with min(5, maxCacheSize / pairs) fresh arrays; a pair whose
  // arrays cannot be made is left as it was.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::MultiArrayDataType>>& shapes);
  void clear();

  std::size_t cachedCount(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType) const;
  std::size_t keyCount() const;

 private:
  int maxCacheSize_;
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<platform::MultiArray>> cache_;
};

// The process-wide cache (capacity 100), made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonalith
