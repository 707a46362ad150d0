/*
 * Maps a safetensors file read-only and builds its table of tensors, checking each header value
 * before any tensor data can be reached through it. MappedFile opens the file, maps all of its
 * bytes and closes the descriptor. SafetensorsFile::open then reads the header length, parses the
 * JSON header strictly, and checks each entry's dtype, shape, byte count and data range against
 * the data section. Entries are kept by name, and a last pass sorted by offset rejects tensors
 * whose bytes overlap. Every failure throws LanguageModelError naming the file, and the tensor
 * where there is one.
 */
#include "Platform/LanguageModel/SafetensorsFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Base/StrictJson.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform::lm {

using Code = LanguageModelError::Code;

// Bytes per element. The fallback 0 is reached only for a value none of the four cases name, and
// it would give such a tensor a byte count of 0.
std::size_t dtypeSize(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return 4;
    case TensorDType::F16: return 2;
    case TensorDType::BF16: return 2;
    case TensorDType::U32: return 4;
  }
  return 0;
}

const char* dtypeName(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return "F32";
    case TensorDType::F16: return "F16";
    case TensorDType::BF16: return "BF16";
    case TensorDType::U32: return "U32";
  }
  return "?";
}

// A missing file becomes modelNotFound, and any other open problem becomes unreadableFile. The
// descriptor is closed on every path, including each throw.
MappedFile::MappedFile(const std::filesystem::path& path, const std::string& displayName) {
  files::FileProblem problem = files::FileProblem::none;
  int fd = files::openRegularFile(path, problem);
  if (fd < 0) {
    auto code = problem == files::FileProblem::missing ? Code::modelNotFound : Code::unreadableFile;
    throw LanguageModelError(code, displayName + " " + files::describe(problem));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw LanguageModelError(Code::unreadableFile, displayName + " " + files::describe(files::FileProblem::unreadable));
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  // mmap rejects a length of 0, so an empty file is not mapped: data_ stays null and size_ 0.
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      throw LanguageModelError(Code::unreadableFile, displayName + ": " + std::strerror(err));
    }
    // Start reading ahead; the first token needs every page.
    ::madvise(p, size_, MADV_WILLNEED);
    // The mapping stays valid after the descriptor is closed below, so only the pointer and size
    // are kept.
    data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
}

// Unmaps only when a mapping was made; an empty file has a null data_.
MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

namespace {

// Spellings are case-sensitive and match dtypeName. On false, `out` is left untouched.
bool parseDType(const std::string& s, TensorDType& out) {
  if (s == "F32") out = TensorDType::F32;
  else if (s == "F16") out = TensorDType::F16;
  else if (s == "BF16") out = TensorDType::BF16;
  else if (s == "U32") out = TensorDType::U32;
  else return false;
  return true;
}

// Accepts JSON integers held as unsigned or as non-negative signed values. Floats such as 3.0 and
// negatives are rejected.
bool asU64(const nlohmann::json& j, std::uint64_t& out) {
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    return true;
  }
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(j.get<std::int64_t>());
    return true;
  }
  return false;
}

// True when a·b does not fit in 64 bits. Callers throw at once, so the wrapped value left in `out`
// is never used.
bool mulOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

std::shared_ptr<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path, const std::string& name,
                                                       const WeightFileLimits& limits) {
  std::shared_ptr<SafetensorsFile> f(new SafetensorsFile());
  f->displayName_ = name;
  f->file_ = std::make_unique<MappedFile>(path, name);
  // Both lambdas always throw, so code after a failed check is never reached, even though the
  // checks have no else branch.
  auto fail = [&](const std::string& what) -> void { throw LanguageModelError(Code::invalidWeights, name + ": " + what); };
  auto failTensor = [&](const std::string& tensor, const std::string& what) -> void {
    throw LanguageModelError(Code::invalidWeights, name + ": tensor " + tensor.substr(0, 200) + ": " + what);
  };

  const std::uint64_t size = f->file_->size();
  if (size < 8) fail("shorter than its header length");
  std::uint64_t headerBytes = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(f->file_->data());
  // The length is the first 8 bytes, little-endian, so byte 7 is shifted in first. For example,
  // bytes 10 00 00 00 00 00 00 00 give 16.
  for (int i = 7; i >= 0; --i) headerBytes = (headerBytes << 8) | bytes[i];
  if (headerBytes > limits.maxHeaderBytes)
    fail("header length " + std::to_string(headerBytes) + " exceeds the limit of " +
         std::to_string(limits.maxHeaderBytes));
  // size is at least 8 here, so size - 8 cannot wrap. Comparing against it, rather than adding 8
  // to headerBytes, also avoids overflow.
  if (headerBytes > size - 8)
    fail("header length " + std::to_string(headerBytes) + " runs past the end of the file");
  // Header offsets count from dataStart. For example, a 1000-byte file with a 200-byte header has
  // its data start at 208 and hold 792 bytes.
  const std::uint64_t dataStart = 8 + headerBytes;
  const std::uint64_t dataSize = size - dataStart;

  nlohmann::json header;
  std::string problem;
  std::string_view text(reinterpret_cast<const char*>(bytes + 8), headerBytes);
  if (!files::parseStrictJson(text, header, problem)) fail("header is " + problem);
  if (!header.is_object()) fail("header is not a JSON object");
  // The count includes __metadata__.
  if (header.size() > limits.maxTensorsPerFile) fail("header names too many tensors");

  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& tname = it.key();
    // Only the type of __metadata__ is checked; its contents are ignored and it is not stored as a
    // tensor.
    if (tname == "__metadata__") {
      if (!it->is_object()) fail("__metadata__ is not an object");
      continue;
    }
    const auto& entry = *it;
    if (!entry.is_object()) failTensor(tname, "entry is not an object");
    auto dt = entry.find("dtype");
    auto sh = entry.find("shape");
    auto off = entry.find("data_offsets");
    if (dt == entry.end() || sh == entry.end() || off == entry.end())
      failTensor(tname, "entry lacks dtype, shape or data_offsets");
    TensorInfo info;
    info.name = tname;
    if (!dt->is_string()) failTensor(tname, "dtype is not a string");
    if (!parseDType(dt->get<std::string>(), info.dtype))
      failTensor(tname, "unsupported dtype " + dt->get<std::string>().substr(0, 16));
    if (!sh->is_array()) failTensor(tname, "shape is not an array");
    if (sh->size() > limits.maxRank) failTensor(tname, "shape has too many dimensions");
    // count starts at 1, so an empty shape (a scalar) has one element, and any zero dimension
    // gives 0 elements and 0 bytes. For example, F16 [4096, 11008] gives 45088768 elements and
    // 90177536 bytes.
    std::uint64_t count = 1;
    for (const auto& d : *sh) {
      std::uint64_t v = 0;
      if (!asU64(d, v)) failTensor(tname, "shape holds a value that is not a non-negative integer");
      if (mulOverflows(count, v, count)) failTensor(tname, "shape is too large");
      info.shape.push_back(v);
    }
    std::uint64_t byteCount = 0;
    if (mulOverflows(count, dtypeSize(info.dtype), byteCount)) failTensor(tname, "shape is too large");
    if (!off->is_array() || off->size() != 2) failTensor(tname, "data_offsets is not a pair");
    std::uint64_t begin = 0, end = 0;
    if (!asU64((*off)[0], begin) || !asU64((*off)[1], end))
      failTensor(tname, "data_offsets holds a value that is not a non-negative integer");
    if (begin > end) failTensor(tname, "data_offsets end before they begin");
    // Together with begin <= end, this keeps the whole range inside the data section.
    if (end > dataSize)
      failTensor(tname, "data range ends at " + std::to_string(end) + ", past the data of " +
                            std::to_string(dataSize) + " bytes");
    // The range must match the byte count exactly; neither padding nor short data is accepted.
    if (end - begin != byteCount)
      failTensor(tname, "shape and dtype need " + std::to_string(byteCount) + " bytes, the data range holds " +
                            std::to_string(end - begin));
    info.elementCount = count;
    // Stored from the start of the file so that data() can add it directly to the mapping.
    info.offset = dataStart + begin;
    info.bytes = byteCount;
    f->tensors_.emplace(tname, std::move(info));
  }
  // Two tensors sharing bytes would each be read as the other's data: a damaged or forged header.
  std::vector<const TensorInfo*> byOffset;
  byOffset.reserve(f->tensors_.size());
  // Zero-byte tensors share no bytes, wherever they sit, so they are left out of the overlap
  // check.
  for (const auto& [tname, info] : f->tensors_)
    if (info.bytes > 0) byOffset.push_back(&info);
  std::sort(byOffset.begin(), byOffset.end(), [](const TensorInfo* a, const TensorInfo* b) { return a->offset < b->offset; });
  // After sorting, only neighbours need comparing. For example, A at 0 with 8 bytes and B at 4
  // fail, since 4 < 0 + 8.
  for (std::size_t i = 1; i < byOffset.size(); ++i)
    if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->bytes)
      failTensor(byOffset[i]->name, "data range overlaps that of tensor " + byOffset[i - 1]->name.substr(0, 200));
  return f;
}

}  // namespace platform::lm
