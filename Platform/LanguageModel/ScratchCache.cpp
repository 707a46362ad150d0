/*
 * Hands out page-rounded anonymous mappings and keeps released ones in a free list for reuse,
 * within a byte limit. acquire reuses the smallest kept block that fits without wasting more than
 * half of it, and otherwise maps a new one. Each Block holds a shared_ptr to its cache, so the
 * cache outlives its blocks. A block's destructor or move assignment hands its memory back through
 * release. Both release and setLimit unmap the oldest kept blocks first until the total fits. One
 * mutex guards the free list and the totals.
 */
#include "Platform/LanguageModel/ScratchCache.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace platform::lm {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t roundUp(std::size_t bytes) {
  // Keeps bytes + kPage - 1 from wrapping. For example, 5000 rounds to 8192, and 4096 stays 4096.
  if (bytes > std::numeric_limits<std::size_t>::max() - kPage) throw std::bad_alloc();
  return (bytes + kPage - 1) / kPage * kPage;
}

void* mapBytes(std::size_t bytes) {
  // MAP_NORESERVE reserves no swap up front; pages are backed only when first touched.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

// The source is left with null data, so its destructor releases nothing.
ScratchCache::Block::Block(Block&& other) noexcept
    : owner_(std::move(other.owner_)), data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ScratchCache::Block& ScratchCache::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // The block held before is returned to its cache before the other block's memory is taken
    // over.
    if (owner_ && data_) owner_->release(data_, bytes_);
    owner_ = std::move(other.owner_);
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ScratchCache::Block::~Block() {
  if (owner_ && data_) owner_->release(data_, bytes_);
}

std::shared_ptr<ScratchCache> ScratchCache::create() { return std::shared_ptr<ScratchCache>(new ScratchCache()); }

ScratchCache::~ScratchCache() {
  for (auto& f : free_) ::munmap(f.data, f.bytes);
}

ScratchCache::Block ScratchCache::acquire(std::size_t bytes) {
  // A request for 0 bytes still gets a page, since mmap rejects a length of 0.
  const std::size_t size = roundUp(std::max<std::size_t>(bytes, 1));
  Block block;
  // shared_from_this needs the cache to be owned by a shared_ptr; the private constructor means
  // that only create can make one.
  block.owner_ = shared_from_this();
  {
    // The smallest kept block that fits and wastes at most half of itself.
    std::lock_guard lock(mutex_);
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i)
      if (free_[i].bytes >= size && free_[i].bytes / 2 <= size && (best == free_.size() || free_[i].bytes < free_[best].bytes))
        best = i;
    if (best != free_.size()) {
      block.data_ = free_[best].data;
      block.bytes_ = free_[best].bytes;
      cached_ -= block.bytes_;
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
      return block;
    }
  }
  // The new mapping is made outside the lock.
  block.data_ = mapBytes(size);
  block.bytes_ = size;
  return block;
}

void ScratchCache::release(void* data, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // A block larger than the whole limit is never kept.
  if (bytes > limit_) {
    ::munmap(data, bytes);
    return;
  }
  // Trims to limit_ - bytes so that adding this block keeps cached_ within limit_.
  trimLocked(limit_ - bytes);
  free_.push_back({data, bytes});
  cached_ += bytes;
}

void ScratchCache::trimLocked(std::size_t limit) {
  std::size_t i = 0;
  while (cached_ > limit && i < free_.size()) {
    ::munmap(free_[i].data, free_[i].bytes);
    cached_ -= free_[i].bytes;
    ++i;
  }
  // All unmapped entries are at the front, so they are erased in one step.
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(i));
}

void ScratchCache::setLimit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
  // Lowering the limit unmaps kept blocks at once. Blocks in use are affected only when they are
  // released.
  trimLocked(bytes);
}

std::size_t ScratchCache::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

std::size_t ScratchCache::cachedBytes() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

}  // namespace platform::lm
