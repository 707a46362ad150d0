/*
 * Maps a whole regular file read-only. open checks the file through openRegularFile, reads its
 * size with fstat and maps it. The mapping lives in a shared Region, so copies of a MappedFile
 * share it and it is unmapped when the last copy goes.
 */
#include "Base/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Base/InputFile.hpp"

namespace sonalith {

struct MappedFile::Region {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  ~Region() {
    if (data) ::munmap(const_cast<std::byte*>(data), size);
  }
};

MappedFile MappedFile::open(const std::filesystem::path& file) {
  platform::files::FileProblem problem = platform::files::FileProblem::none;
  const int fd = platform::files::openRegularFile(file, problem);
  if (fd < 0) {
    // A FIFO or a device is refused before it could block; the rest keep their system error.
    if (problem == platform::files::FileProblem::notRegular)
      throw std::system_error(EINVAL, std::generic_category(), "Opening " + file.string() + " failed: not a regular file");
    // Missing becomes ENOENT, every other problem EIO.
    throw std::system_error(problem == platform::files::FileProblem::missing ? ENOENT : EIO, std::generic_category(),
                            "Opening " + file.string() + " failed");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "Reading the size of " + file.string() + " failed");
  }
  auto region = std::make_shared<Region>();
  // An empty file is not mapped, since mmap refuses a zero length; its Region keeps null data, so
  // bytes is empty, data is null and size is 0.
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
