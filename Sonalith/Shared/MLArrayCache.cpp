/*
 * Keeps a LIFO stack of reusable arrays per shape and type behind one mutex. getArray pops from
 * the stack or allocates, and returnArray pushes while the stack is under a per-key share of the
 * capacity. prewarm fills stacks ahead of use.
 */
#include "Sonalith/Shared/MLArrayCache.hpp"

#include <algorithm>

#include "Sonalith/Shared/ANEMemoryUtils.hpp"

namespace sonalith {

platform::MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
      auto array = std::move(it->second.back());
      it->second.pop_back();
      return array;
    }
  }
  // Allocation happens after the lock is released, so other threads are not blocked while a new
  // array is made.
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const platform::MultiArray& array) {
  std::lock_guard lock(mutex_);
  // Dividing by at least 1 avoids a zero divisor on an empty cache. With capacity 100 and 4 keys,
  // each stack keeps at most 25 arrays. A key seen for the first time is not yet counted.
  const std::size_t keys = cache_.empty() ? 1 : cache_.size();
  CacheKey key{array.shape(), array.dataType()};
  auto it = cache_.find(key);
  const std::size_t held = it == cache_.end() ? 0 : it->second.size();
  // The more shapes are in use, the fewer arrays each keeps.
  if (held < static_cast<std::size_t>(std::max(maxCacheSize_, 0)) / keys) cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::MultiArrayDataType>>& shapes) {
  if (shapes.empty()) return;
  // With capacity 100, 3 pairs give min(5, 33) = 5 arrays each, and 30 pairs give 3.
  const std::size_t n = std::min<std::size_t>(5, static_cast<std::size_t>(std::max(maxCacheSize_, 0)) / shapes.size());
  for (const auto& [shape, type] : shapes) {
    std::vector<platform::MultiArray> arrays;
    try {
      // Arrays are made before the lock is taken; if one throws, those already made for this pair
      // are dropped.
      for (std::size_t i = 0; i < n; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
    } catch (const std::exception&) {
      continue;  // this pair keeps what it had
    }
    std::lock_guard lock(mutex_);
    cache_[CacheKey{shape, type}] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache(100);
  return cache;
}

}  // namespace sonalith
