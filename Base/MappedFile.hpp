#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace sonalith {

// A whole file mapped read-only into memory; copies share the mapping, which goes with the last.
// Readers index the bytes in place and never copy them out.
class MappedFile {
 public:
  MappedFile() = default;

  // Throws std::system_error when the file cannot be opened, sized or mapped. An empty file maps
  // to no bytes.
  static MappedFile open(const std::filesystem::path& file);

  std::span<const std::byte> bytes() const;
  const unsigned char* data() const;
  std::size_t size() const;

 private:
  struct Region;
  std::shared_ptr<const Region> region_;
};

}  // namespace sonalith
