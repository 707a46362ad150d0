#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonalith {

// A table is a row-major float matrix.
struct ChatterboxTable {
  int64_t rows = 0;
  int64_t cols = 0;
  std::vector<float> values;
};

// The small safetensors reader of the Chatterbox tables: the whole file in memory, its
// tensors indexed by name. Every failure is ChatterboxError::malformedAsset, except an
// unreadable or non-regular file (std::filesystem::filesystem_error) and a header that is no JSON
// or nests too deeply (nlohmann::json::parse_error), which pass through as they are.
class SafetensorsFile {
 public:
  struct Entry {
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t begin = 0;  // byte range relative to dataStart
    uint64_t end = 0;
  };

  explicit SafetensorsFile(const std::filesystem::path& url);

  const Entry& entry(const std::string& name) const;
  std::vector<float> floatValues(const std::string& name) const;
  std::vector<int32_t> int32Values(const std::string& name) const;
  ChatterboxTable table(const std::string& name) const;

 private:
  std::string data_;
  std::map<std::string, Entry> entries_;
  uint64_t dataStart_ = 0;
};

}  // namespace sonalith
