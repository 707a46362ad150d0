/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface. A file is read in 1
 * MiB blocks through a descriptor closed on every exit path, and each block is fed to the digest.
 * The stop token is checked before each read, and EINTR retries the read. Bytes already in memory
 * go to the digest in one update.
 */
#include "Base/FileDigest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "Base/CancellationError.hpp"

namespace fs = std::filesystem;

namespace sonalith::FileDigest {

namespace {

// 1 << 20 is 1048576 bytes, the only buffer a file digest allocates.
constexpr size_t blockSize = 1u << 20;

class Sha256 {
 public:
  // The context is freed by EVP_MD_CTX_free when the object goes, including when init fails and
  // the constructor throws.
  Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(const void* data, size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  // Finalises the context, so it is called once per Sha256; each byte becomes two digits, high
  // nibble first, so 0xA7 gives "a7".
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(digits[digest[i] >> 4]);
      out.push_back(digits[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Closes the descriptor on every exit from sha256OfFile, thrown errors included; a negative value
// is left alone.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string sha256OfFile(const fs::path& file, std::stop_token stop) {
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    throw fs::filesystem_error("Cannot open file for its digest", file, std::error_code(errno, std::generic_category()));
  Sha256 sha;
  std::vector<char> block(blockSize);
  while (true) {
    // Checked before each read, so a stop request costs at most one more block.
    if (stop.stop_requested()) throw CancellationError();
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("Cannot read file for its digest", file, std::error_code(errno, std::generic_category()));
    }
    // A read of 0 bytes is end of file.
    if (n == 0) break;
    sha.update(block.data(), static_cast<size_t>(n));
  }
  return sha.hex();
}

std::string sha256OfBytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

}  // namespace sonalith::FileDigest
