#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::lm {

// Scratch memory of generations (key-value caches, activations, dequantized tiles), kept for
// reuse after it is freed as long as the kept total stays within the limit. Blocks are
// anonymous mappings: pages cost nothing until they are touched, so a cache sized for the
// whole context is cheap for a short answer.
class ScratchCache : public std::enable_shared_from_this<ScratchCache> {
 public:
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();
    float* floats() const { return static_cast<float*>(data_); }
    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ScratchCache;
    std::shared_ptr<ScratchCache> owner_;
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<ScratchCache> create();

  // Throws std::bad_alloc when the system refuses the memory.
  Block acquire(std::size_t bytes);
  void setLimit(std::size_t bytes);
  std::size_t limit() const;
  std::size_t cachedBytes() const;

  ~ScratchCache();

 private:
  ScratchCache() = default;
  void release(void* data, std::size_t bytes);
  void trimLocked(std::size_t limit);

  struct Free {
    void* data;
    std::size_t bytes;
  };
  mutable std::mutex mutex_;
  std::vector<Free> free_;  // oldest first
  std::size_t cached_ = 0;
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace platform::lm
