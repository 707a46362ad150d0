/*
 * Maps a whole file read-only into memory. A shared Region owns the mapping and unmaps it when the
 * last MappedFile copy holding it is destroyed.
 */
#include "Sonalith/Shared/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace sonalith {

struct MappedFile::Region {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  ~Region() {
    if (data) ::munmap(const_cast<std::byte*>(data), size);
  }
};

MappedFile MappedFile::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Opening " + file.string() + " failed");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, because close may overwrite it.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "Reading the size of " + file.string() + " failed");
  }
  auto region = std::make_shared<Region>();
  // An empty file is not mapped, since mmap rejects length 0; data() then returns null and size()
  // returns 0.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "Mapping " + file.string() + " failed");
    }
    region->data = static_cast<const std::byte*>(p);
    region->size = std::size_t(st.st_size);
  }
  ::close(fd);
  MappedFile mapped;
  mapped.region_ = std::move(region);
  return mapped;
}

std::span<const std::byte> MappedFile::bytes() const {
  if (!region_ || !region_->data) return {};
  return {region_->data, region_->size};
}

const unsigned char* MappedFile::data() const {
  return region_ ? reinterpret_cast<const unsigned char*>(region_->data) : nullptr;
}

std::size_t MappedFile::size() const { return region_ ? region_->size : 0; }

}  // namespace sonalith
