#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::lm {

enum class TensorDType { F32, F16, BF16, U32 };
std::size_t dtypeSize(TensorDType dtype);
const char* dtypeName(TensorDType dtype);

// Limits on what an untrusted weight file may ask of us.
struct WeightFileLimits {
  std::uint64_t maxHeaderBytes = 100ull << 20;
  std::size_t maxTensorsPerFile = 1u << 20;
  std::size_t maxRank = 8;
};

struct TensorInfo {
  std::string name;
  TensorDType dtype = TensorDType::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t elementCount = 0;
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t bytes = 0;
};

// A read-only mapping of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path, const std::string& displayName);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::byte* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  const std::byte* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// One safetensors file: an 8-byte little-endian header length, a JSON header naming every tensor
// with its dtype, shape and byte range, then the data. Every length, dtype, shape and range is
// checked against the file before anything is read through it; failures are
// LanguageModelError::invalidWeights naming the file (by `displayName`) and the tensor.
class SafetensorsFile {
 public:
  static std::shared_ptr<SafetensorsFile> open(const std::filesystem::path& path, const std::string& displayName,
                                               const WeightFileLimits& limits = {});

  const std::string& displayName() const { return displayName_; }
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  const std::byte* data(const TensorInfo& tensor) const { return file_->data() + tensor.offset; }
  std::uint64_t fileSize() const { return file_->size(); }

 private:
  SafetensorsFile() = default;
  std::string displayName_;
  std::unique_ptr<MappedFile> file_;
  std::map<std::string, TensorInfo> tensors_;
};

}  // namespace platform::lm
