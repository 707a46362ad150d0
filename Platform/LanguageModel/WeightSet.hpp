#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/LanguageModel/SafetensorsFile.hpp"

namespace platform::lm {

struct WeightSetLimits {
  WeightFileLimits file;
  std::size_t maxIndexBytes = 64u << 20;
  std::size_t maxShards = 1024;
};

// A tensor of the model folder, with the file it lives in.
struct TensorRef {
  const TensorInfo* info = nullptr;
  const SafetensorsFile* file = nullptr;
  const std::byte* data() const { return file->data(*info); }
};

// The tensors of a model folder: "model.safetensors.index.json" and the shards it names, or a
// single "model.safetensors". The index may name only plain files of the folder, and every
// tensor must be in exactly one shard, the one the index gives.
class WeightSet {
 public:
  static std::shared_ptr<WeightSet> open(const std::filesystem::path& folder, std::stop_token stop = {},
                                         const WeightSetLimits& limits = {});

  // Null when the folder has no such tensor.
  const TensorRef* find(const std::string& name) const;
  const std::map<std::string, TensorRef>& tensors() const { return tensors_; }
  std::uint64_t totalFileBytes() const;

 private:
  std::vector<std::shared_ptr<SafetensorsFile>> files_;
  std::map<std::string, TensorRef> tensors_;
};

}  // namespace platform::lm
