#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// Memory discipline for neural-runtime arrays: 64-byte aligned buffers whose innermost
// dimension is padded to a multiple of 16 elements, views without copies, fast copies.
struct ANEMemoryUtils {
  static constexpr std::size_t aneAlignment = 64;
  static constexpr int64_t aneTileSize = 16;

  class ANEMemoryError : public std::runtime_error {
   public:
    enum class Code { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Code code);
    Code code() const { return code_; }
    bool operator==(const ANEMemoryError& other) const { return code_ == other.code_; }

   private:
    Code code_;
  };

  static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
  static platform::MultiArray createAlignedArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType,
                                                 bool zeroClear);
  // Shares the source's memory (and keeps it alive) from an element offset.
  static platform::MultiArray createZeroCopyView(const platform::MultiArray& source, int64_t offset,
                                                 const std::vector<int64_t>& shape,
                                                 const std::optional<std::vector<int64_t>>& strides = std::nullopt);
  // Copies every element between two arrays of the same shape through both arrays' strides.
  // Throws std::invalid_argument when the shapes differ.
  static void strideAwareCopy(const platform::MultiArray& from, platform::MultiArray& to);
  static platform::MultiArray convertToFloat16(const platform::MultiArray& source);
  static std::size_t getElementSize(platform::MultiArrayDataType dataType) { return platform::elementSize(dataType); }
};

// Touches the first and the last element so that both ends of the buffer are resident.
void prefetchToNeuralEngine(const platform::MultiArray& array);

// A keyed pool of aligned arrays with the diarizers' error vocabulary.
class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
  static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

  ANEMemoryOptimizer() = default;

  // Zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed.
  platform::MultiArray createAlignedArray(const std::vector<int64_t>& shape, platform::MultiArrayDataType dataType);
  // The pooled array for `key` when its shape and type match, else a fresh one stored under `key`.
  platform::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                       platform::MultiArrayDataType dataType);
  platform::MultiArray initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                              platform::MultiArrayDataType dataType);
  void clearBufferPool();
  std::size_t pooledBufferCount() const;

  // Copies floats into a single-precision array from logical element `offset` on, through
  // the destination's strides; with `pad`, zeroes the elements after them. A destination of
  // another type is left alone. Throws std::out_of_range when offset exceeds the element count.
  void optimizedCopy(std::span<const float> from, platform::MultiArray& to, int64_t offset = 0, bool pad = false);
  // A view with padded strides; DiarizerError::invalidArrayBounds when it leaves the source.
  platform::MultiArray createZeroCopyView(const platform::MultiArray& source, const std::vector<int64_t>& shape,
                                          int64_t offset);

 private:
  mutable std::mutex bufferLock_;
  std::map<std::string, platform::MultiArray> bufferPool_;
};

// A feature provider over a dictionary of values that are never copied.
class ZeroCopyDiarizerFeatureProvider : public platform::FeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, platform::FeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::FeatureValue>& features() const { return features_; }

  static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::FeatureProvider& from, const std::string& outputName, const std::string& to,
      std::map<std::string, platform::FeatureValue> additionalFeatures = {});
  static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<platform::MultiArray>& waveforms,
                                                                    const std::vector<platform::MultiArray>& masks);

 private:
  std::map<std::string, platform::FeatureValue> features_;
};

}  // namespace sonalith
