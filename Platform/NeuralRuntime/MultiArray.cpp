/*
 * Implements MultiArray, a shared, typed, strided window onto a block of memory, with the
 * half-precision conversions and element access it needs. Each array holds an Impl record: a root
 * record frees its memory through a deleter, while a view points `owner` at the root and only
 * moves its data pointer, so memory lives while any array uses it. Records, shared_ptr control
 * blocks and freed array memory are recycled through per-thread caches that allocation and the
 * Recycler feed. Layout checks reject negative or overflowing shapes before memory is touched, and
 * copyElementsFrom picks a bulk, row-wise or element-wise copy.
 */
#include "Platform/NeuralRuntime/MultiArray.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace platform {

int32_t rawValue(MultiArrayDataType type) { return static_cast<int32_t>(type); }

// Only the four listed raw codes map to a type; any other value gives none.
std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(int32_t raw) {
  switch (raw) {
    case 65552: return MultiArrayDataType::Float16;
    case 65568: return MultiArrayDataType::Float32;
    case 65600: return MultiArrayDataType::Float64;
    case 131104: return MultiArrayDataType::Int32;
    default: return std::nullopt;
  }
}

// Float32 and Int32 both fall to the default of four bytes.
std::size_t elementSize(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float16: return 2;
    case MultiArrayDataType::Float64: return 8;
    default: return 4;
  }
}

std::string_view dataTypeName(MultiArrayDataType type) {
  switch (type) {
    case MultiArrayDataType::Float16: return "float16";
    case MultiArrayDataType::Float32: return "float32";
    case MultiArrayDataType::Float64: return "float64";
    case MultiArrayDataType::Int32: return "int32";
  }
  return "unknown";
}

// Inverse of dataTypeName; any other spelling gives none.
std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name) {
  if (name == "float16") return MultiArrayDataType::Float16;
  if (name == "float32") return MultiArrayDataType::Float32;
  if (name == "float64") return MultiArrayDataType::Float64;
  if (name == "int32") return MultiArrayDataType::Int32;
  return std::nullopt;
}

// Rebuilds the single-precision bits directly: a normal exponent is rebiased by 112 (127 - 15) and
// the ten mantissa bits move up by 13, so half 0x3c00 (exponent 15) becomes exponent 127, which is
// 1.0f.
float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24 is exact in single precision.
    float f = static_cast<float>(mant) * (1.0f / 16777216.0f);
    std::memcpy(&bits, &f, 4);
    bits |= sign;
  } else if (exp == 31) {
    // All-ones exponent: infinity for a zero mantissa, otherwise NaN with its payload kept.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

// Rounds to nearest with ties to even, working on the raw bits only.
uint16_t floatToHalf(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7fffffffu;
  if (x >= 0x7f800000u) {  // infinity or NaN (NaN stays quiet and keeps its top payload bits)
    return static_cast<uint16_t>(sign | 0x7c00u | (x > 0x7f800000u ? (0x200u | ((x >> 13) & 0x3ffu)) : 0u));
  }
  if (x >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (x < 0x38800000u) {                                                // below the smallest normal
    if (x <= 0x33000000u) return static_cast<uint16_t>(sign);         // at most half the smallest subnormal
    // The value equals m times 2^(e - 150), so shifting m right by 126 - e counts units of the
    // smallest half subnormal, 2^-24.
    const uint32_t e = x >> 23;
    const uint32_t m = (x & 0x7fffffu) | 0x800000u;
    const uint32_t shift = 126 - e;
    uint32_t h = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // Round half to even on the dropped bits; a carry up to 0x400 already is the encoding of the
    // smallest normal half.
    if (rem > halfway || (rem == halfway && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  // Subtracting 112 from the exponent field rebiases it and dropping 13 mantissa bits leaves ten;
  // 1.0f becomes 0x3c00. A rounding carry out of the mantissa moves on into the exponent field.
  uint32_t h = (x - 0x38000000u) >> 13;
  const uint32_t rem = x & 0x1fffu;
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

// Only a root record frees memory: a view has `owner` set and never calls the deleter.
MultiArray::Impl::~Impl() {
  if (!owner && deleter) deleter(base);
}

namespace {

// Per-thread caches of small blocks (shared_ptr control blocks) and of array records.
// Bounded, and bypassed once the thread's caches are gone (arrays freed at thread exit).
constexpr std::size_t cachedBlockSize = 64;
constexpr int cacheLimit = 32;

struct FreeBlock {
  FreeBlock* next;
};

// Array memory freed on this thread, kept for the next array of the same size: a stream allocates
// the same few sizes chunk after chunk, and handing a large block back to the heap trims it and
// faults the pages in again on the next chunk. Bounded in count, block size and total.
constexpr int memoryCacheLimit = 8;
constexpr std::size_t memoryCacheMinBlock = 4096;
constexpr std::size_t memoryCacheMaxBlock = std::size_t(4) << 20;
constexpr std::size_t memoryCacheMaxTotal = std::size_t(16) << 20;

// Blocks below that (a result's few values) have slots of their own, so that they never push a
// stream's large blocks out: the aligned allocation of a small block costs more than the
// prediction that made it may add to a tiny network's run.
constexpr int smallMemoryCacheLimit = 8;

struct CachedMemory {
  void* p;
  std::size_t bytes;
};

// One per thread. Records are held as void*, and destroyImpl, set by Recycler whenever it caches
// one, is how the destructor deletes them.
struct ThreadCaches {
  FreeBlock* blocks = nullptr;
  int blockCount = 0;
  std::array<void*, cacheLimit> impls{};
  int implCount = 0;
  void (*destroyImpl)(void*) = nullptr;
  std::array<CachedMemory, memoryCacheLimit> memory{};  // oldest first
  int memoryCount = 0;
  std::size_t memoryBytes = 0;
  std::array<CachedMemory, smallMemoryCacheLimit> smallMemory{};  // oldest first
  int smallMemoryCount = 0;
  ~ThreadCaches();
};

thread_local bool threadCachesGone = false;  // trivially destructible: readable until the thread ends
thread_local ThreadCaches threadCaches;

// Setting the flag first sends every later take or give on this thread, during its exit, straight
// to the heap.
ThreadCaches::~ThreadCaches() {
  threadCachesGone = true;
  while (blocks) ::operator delete(std::exchange(blocks, blocks->next));
  // implCount is nonzero only after Recycler has cached a record and set destroyImpl.
  for (int i = 0; i < implCount; ++i) destroyImpl(impls[i]);
  for (int i = 0; i < memoryCount; ++i) std::free(memory[i].p);
  for (int i = 0; i < smallMemoryCount; ++i) std::free(smallMemory[i].p);
}

// Scans newest first and closes the gap by shifting later entries down, so the slots stay oldest
// first; only an exact size matches. Reached only through takeMemory, after its threadCachesGone
// check.
void* takeSmallMemory(std::size_t bytes) {
  auto& c = threadCaches;
  for (int i = c.smallMemoryCount; i-- > 0;) {
    if (c.smallMemory[i].bytes != bytes) continue;
    void* p = c.smallMemory[i].p;
    std::copy(c.smallMemory.begin() + i + 1, c.smallMemory.begin() + c.smallMemoryCount, c.smallMemory.begin() + i);
    --c.smallMemoryCount;
    return p;
  }
  return nullptr;
}

// With every slot full, the oldest block goes back to the heap to make room.
void giveSmallMemory(void* p, std::size_t bytes) {
  auto& c = threadCaches;
  if (c.smallMemoryCount == smallMemoryCacheLimit) {
    std::free(c.smallMemory[0].p);
    std::copy(c.smallMemory.begin() + 1, c.smallMemory.end(), c.smallMemory.begin());
    --c.smallMemoryCount;
  }
  c.smallMemory[c.smallMemoryCount++] = {p, bytes};
}

// A cached block of exactly `bytes`, or null.
void* takeMemory(std::size_t bytes) {
  // Blocks above memoryCacheMaxBlock never enter the cache; sizes below memoryCacheMinBlock use
  // the small slots.
  if (threadCachesGone || bytes > memoryCacheMaxBlock) return nullptr;
  if (bytes < memoryCacheMinBlock) return takeSmallMemory(bytes);
  auto& c = threadCaches;
  for (int i = c.memoryCount; i-- > 0;) {
    if (c.memory[i].bytes != bytes) continue;
    void* p = c.memory[i].p;
    std::copy(c.memory.begin() + i + 1, c.memory.begin() + c.memoryCount, c.memory.begin() + i);
    --c.memoryCount;
    c.memoryBytes -= bytes;
    return p;
  }
  return nullptr;
}

void giveMemory(void* p, std::size_t bytes) {
  if (threadCachesGone || bytes > memoryCacheMaxBlock) return std::free(p);
  if (bytes < memoryCacheMinBlock) return giveSmallMemory(p, bytes);
  // Eviction stops once a slot is free and the total fits. A block is at most a quarter of
  // memoryCacheMaxTotal, so it always fits an empty cache. E.g. four 4 MiB blocks cached (16 MiB)
  // plus a 1 MiB block: the oldest is freed, leaving 13 MiB.
  auto& c = threadCaches;
  // The oldest blocks make room.
  while (c.memoryCount > 0 && (c.memoryCount == memoryCacheLimit || c.memoryBytes + bytes > memoryCacheMaxTotal)) {
    std::free(c.memory[0].p);
    c.memoryBytes -= c.memory[0].bytes;
    std::copy(c.memory.begin() + 1, c.memory.begin() + c.memoryCount, c.memory.begin());
    --c.memoryCount;
  }
  c.memory[c.memoryCount++] = {p, bytes};
  c.memoryBytes += bytes;
}

// Pops the most recently freed block; every cached block came from operator new of
// cachedBlockSize, so any one fits.
void* takeBlock() {
  if (!threadCachesGone) {
    auto& c = threadCaches;
    if (c.blocks) {
      --c.blockCount;
      return std::exchange(c.blocks, c.blocks->next);
    }
  }
  return ::operator new(cachedBlockSize);
}

// Only blocks from takeBlock reach here; beyond cacheLimit cached blocks, the rest go back to the
// heap.
void giveBlock(void* p) {
  if (!threadCachesGone) {
    auto& c = threadCaches;
    if (c.blockCount < cacheLimit) {
      auto* b = static_cast<FreeBlock*>(p);
      b->next = c.blocks;
      c.blocks = b;
      ++c.blockCount;
      return;
    }
  }
  ::operator delete(p);
}

// Allocator for shared_ptr control blocks: a single object within cachedBlockSize and max_align_t
// alignment reuses the thread's blocks, anything else uses std::allocator. It has no state, so all
// instances compare equal, and the rebinding constructor lets shared_ptr rebind it to its control
// block type.
template <class T>
struct CachedAllocator {
  using value_type = T;
  static constexpr bool cached = sizeof(T) <= cachedBlockSize && alignof(T) <= alignof(std::max_align_t);
  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (cached && n == 1) return static_cast<T*>(takeBlock());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (cached && n == 1) return giveBlock(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CachedAllocator<U>&) const noexcept { return true; }
};

}  // namespace

// Runs as the shared_ptr deleter: frees a root's memory, drops a view's hold on its owner (which
// may recycle that owner in turn), and resets every field so a reused record starts out like a new
// one; clear() keeps vector capacity for the next shape. The record is then cached, up to
// cacheLimit, or deleted.
void MultiArray::Recycler::operator()(Impl* impl) const noexcept {
  if (!impl->owner && impl->deleter) impl->deleter(impl->base);
  impl->deleter = nullptr;
  impl->owner.reset();
  impl->base = impl->data = nullptr;
  impl->bytes = 0;
  impl->shape.clear();
  impl->strides.clear();
  impl->dataType = MultiArrayDataType::Float32;
  if (!threadCachesGone) {
    auto& c = threadCaches;
    if (c.implCount < cacheLimit) {
      // Set on each caching so that ~ThreadCaches can delete the records still held.
      c.destroyImpl = [](void* p) { delete static_cast<Impl*>(p); };
      c.impls[c.implCount++] = impl;
      return;
    }
  }
  delete impl;
}

// Reuses the most recently cached record when there is one; Recycler has already emptied it.
std::shared_ptr<MultiArray::Impl> MultiArray::newImpl() {
  Impl* impl = nullptr;
  if (!threadCachesGone && threadCaches.implCount > 0) {
    impl = static_cast<Impl*>(threadCaches.impls[--threadCaches.implCount]);
  } else {
    impl = new Impl();
  }
  // Hands the record back to the cache (or deletes it) if the control block cannot be made.
  return std::shared_ptr<Impl>(impl, Recycler{}, CachedAllocator<Impl>{});
}

namespace {

// Rejects rank mismatches and negative dimensions or strides, so the span arithmetic only sees
// non-negative values.
void checkLayout(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.size() != strides.size()) throw std::invalid_argument("MultiArray: shape and strides differ in rank");
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) throw std::invalid_argument("MultiArray: negative dimension");
    if (strides[i] < 0) throw std::invalid_argument("MultiArray: negative stride");
  }
}

// 1 + the largest element offset the layout reaches; 0 when it holds no element.
// Throws on overflow so that a hostile shape cannot wrap around a bounds check.
int64_t layoutSpan(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  // A zero dimension means no element, and its strides are never multiplied. Otherwise the span
  // adds (dimension - 1) * stride: shape {2, 3}, strides {4, 1} gives 4 + 2 = 6, span 7, so
  // padding after the last row is not counted.
  int64_t last = 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    int64_t term;
    if (__builtin_mul_overflow(shape[i] - 1, strides[i], &term) || __builtin_add_overflow(last, term, &last)) {
      throw std::invalid_argument("MultiArray: layout too large");
    }
  }
  return last + 1;
}

std::size_t spanBytes(int64_t span, MultiArrayDataType type) {
  std::size_t bytes;
  if (__builtin_mul_overflow(static_cast<std::size_t>(span), elementSize(type), &bytes)) {
    throw std::invalid_argument("MultiArray: layout too large");
  }
  return bytes;
}

}  // namespace

// Row-major from the last dimension inward: {2, 3, 4} gives {12, 4, 1}. A zero dimension leaves
// the running product unchanged, so {2, 0, 4} gives {4, 4, 1}; negative dimensions are left to
// checkLayout.
std::vector<int64_t> MultiArray::contiguousStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  int64_t s = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    if (shape[i] > 0 && __builtin_mul_overflow(s, shape[i], &s)) {
      throw std::invalid_argument("MultiArray: shape too large");
    }
  }
  return strides;
}

namespace {

// Row-major strides of `shape` into `strides`; returns the span in elements (0 with an empty
// dimension).
int64_t setContiguousStrides(std::span<const int64_t> shape, std::vector<int64_t>& strides) {
  // Writes into the caller's vector so that a recycled record reuses its capacity; a rank-0 shape
  // gives span 1, one scalar element.
  strides.resize(shape.size());
  int64_t s = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] < 0) throw std::invalid_argument("MultiArray: negative dimension");
    strides[i] = s;
    if (shape[i] > 0 && __builtin_mul_overflow(s, shape[i], &s)) {
      throw std::invalid_argument("MultiArray: shape too large");
    }
  }
  return std::find(shape.begin(), shape.end(), 0) != shape.end() ? 0 : s;
}

// `bytes` rounded up to the alignment (at least one unit).
std::size_t roundedSize(std::size_t bytes) {
  // Zero bytes still get one unit, so every allocation has memory behind it; a rounding that wraps
  // around size_t is reported as bad_alloc.
  constexpr std::size_t unit = MultiArray::alignment;
  const std::size_t rounded = bytes == 0 ? unit : (bytes + unit - 1) / unit * unit;
  if (rounded < bytes) throw std::bad_alloc();
  return rounded;
}

// Aligned memory of a rounded size, from the thread's cache or the heap.
void* alignedMemory(std::size_t rounded, bool zeroFill) {
  // A cached block may still hold an earlier array's data, so zeroFill clears the whole rounded
  // block, padding included.
  void* p = takeMemory(rounded);
  if (!p && (posix_memalign(&p, MultiArray::alignment, rounded) != 0 || p == nullptr)) throw std::bad_alloc();
  if (zeroFill) std::memset(p, 0, rounded);
  return p;
}

}  // namespace

MultiArray::MultiArray() {
  // Every default array shares this one record; make_shared gives it no Recycler, so it is never
  // recycled.
  static const std::shared_ptr<const Impl> empty = std::make_shared<Impl>();
  impl_ = empty;
}

MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType)
    : MultiArray(shape, dataType, contiguousStrides(shape)) {}

// The layout is checked and sized before anything is allocated, so bad shapes throw first;
// allocate then rounds the exact span and zero-fills.
MultiArray::MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides) {
  checkLayout(shape, strides);
  const std::size_t bytes = spanBytes(layoutSpan(shape, strides), dataType);
  *this = allocate(std::move(shape), dataType, std::move(strides), bytes, true);
}

MultiArray MultiArray::allocate(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides,
                                std::size_t bytes, bool zeroFill) {
  // `bytes` may exceed the span; only a rounded size smaller than the span is rejected.
  checkLayout(shape, strides);
  const std::size_t rounded = roundedSize(bytes);
  if (spanBytes(layoutSpan(shape, strides), dataType) > rounded) {
    throw std::invalid_argument("MultiArray: memory smaller than the layout");
  }
  // The record comes before the memory: if alignedMemory throws, the record goes back through
  // Recycler with no deleter, so nothing is freed.
  auto impl = newImpl();
  void* p = alignedMemory(rounded, zeroFill);
  impl->base = p;
  impl->bytes = rounded;
  // The deleter keeps the rounded size, so giveMemory files the block under the size takeMemory
  // will look for.
  impl->deleter = [rounded](void* q) { giveMemory(q, rounded); };
  impl->data = p;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  return MultiArray(std::move(impl));
}

// Strides go straight into the recycled record's vector, and setContiguousStrides also does the
// negative and overflow checks.
MultiArray MultiArray::allocate(std::span<const int64_t> shape, MultiArrayDataType dataType, bool zeroFill) {
  auto impl = newImpl();
  impl->shape.assign(shape.begin(), shape.end());
  const std::size_t rounded = roundedSize(spanBytes(setContiguousStrides(shape, impl->strides), dataType));
  void* p = alignedMemory(rounded, zeroFill);
  impl->base = p;
  impl->bytes = rounded;
  impl->deleter = [rounded](void* q) { giveMemory(q, rounded); };
  impl->data = p;
  impl->dataType = dataType;
  return MultiArray(std::move(impl));
}

// Owns `data` from entry: if no record can be made, the deleter runs before the error propagates,
// so the caller never frees it.
std::shared_ptr<MultiArray::Impl> MultiArray::adoptImpl(void* data, std::size_t bytes, Deleter deleter) {
  std::shared_ptr<Impl> impl;
  try {
    impl = newImpl();
  } catch (...) {
    if (deleter) deleter(data);
    throw;
  }
  impl->base = data;
  impl->bytes = bytes;
  impl->deleter = std::move(deleter);
  return impl;
}

MultiArray MultiArray::wrap(void* data, std::size_t bytes, std::vector<int64_t> shape, MultiArrayDataType dataType,
                            std::vector<int64_t> strides, Deleter deleter) {
  auto impl = adoptImpl(data, bytes, std::move(deleter));  // owned from here on, even when the checks below throw
  checkLayout(shape, strides);
  if (spanBytes(layoutSpan(shape, strides), dataType) > bytes) {
    throw std::invalid_argument("MultiArray: memory smaller than the layout");
  }
  // Null memory passes only with zero bytes, and the span check above already limits that to
  // layouts with no element.
  if (data == nullptr && bytes > 0) throw std::invalid_argument("MultiArray: null memory");
  impl->data = data;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  return MultiArray(std::move(impl));
}

MultiArray MultiArray::wrapContiguous(void* data, std::size_t bytes, std::span<const int64_t> shape,
                                      MultiArrayDataType dataType, Deleter deleter) {
  auto impl = adoptImpl(data, bytes, std::move(deleter));  // owned from here on, even when the checks below throw
  impl->shape.assign(shape.begin(), shape.end());
  // Contiguous: the span is the element count, which the stride pass has just checked.
  const int64_t span = setContiguousStrides(shape, impl->strides);
  if (spanBytes(span, dataType) > bytes) throw std::invalid_argument("MultiArray: memory smaller than the layout");
  if (data == nullptr && bytes > 0) throw std::invalid_argument("MultiArray: null memory");
  impl->data = data;
  impl->dataType = dataType;
  return MultiArray(std::move(impl));
}

// Counts the bytes of the root's block from this array's data pointer to its end; a view 4 floats
// into a 64-byte root has 48 left.
std::size_t MultiArray::byteCount() const {
  const Impl& root = impl_->root();
  if (!root.base) return 0;
  return root.bytes - static_cast<std::size_t>(static_cast<char*>(impl_->data) - static_cast<char*>(root.base));
}

// Offsets count elements of the source's type, and the bound is the rest of the root block, not
// the source's layout: with a 40-byte root, offset 4 with shape {2, 3}, strides {3, 1} (span 6,
// end 10) passes and offset 5 is rejected.
MultiArray MultiArray::view(int64_t elementOffset, std::vector<int64_t> shape, std::vector<int64_t> strides) const {
  checkLayout(shape, strides);
  if (elementOffset < 0) throw std::out_of_range("MultiArray view: negative offset");
  const int64_t span = layoutSpan(shape, strides);
  const std::size_t size = elementSize(impl_->dataType);
  const std::size_t available = byteCount() / size;
  int64_t end;
  if (__builtin_add_overflow(elementOffset, span, &end) || static_cast<uint64_t>(end) > available ||
      (span > 0 && impl_->data == nullptr)) {
    throw std::out_of_range("MultiArray view: outside the source");
  }
  auto impl = newImpl();
  // Pointing at the outermost owner keeps view chains one level deep while holding the memory
  // alive.
  impl->owner = impl_->owner ? impl_->owner : impl_;
  impl->data = impl_->data ? static_cast<char*>(impl_->data) + static_cast<std::size_t>(elementOffset) * size : nullptr;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = impl_->dataType;
  return MultiArray(std::move(impl));
}

// Product of the dimensions: 1 for rank 0, 0 with any empty dimension.
int64_t MultiArray::count() const {
  int64_t n = 1;
  for (auto d : impl_->shape) n *= d;
  return n;
}

// Row-major check in which dimensions of size 1 may have any stride.
bool MultiArray::isContiguous() const {
  const auto& shape_ = impl_->shape;
  const auto& strides_ = impl_->strides;
  if (count() == 0) return true;
  int64_t s = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] != 1 && strides_[i] != s) return false;
    s *= shape_[i];
  }
  return true;
}

int64_t MultiArray::spanElements() const { return layoutSpan(impl_->shape, impl_->strides); }

// Compares the half-open byte ranges of each layout's span, so strided arrays whose elements
// interleave without touching still count as sharing.
bool MultiArray::sharesMemoryWith(const MultiArray& other) const {
  if (!impl_->data || !other.impl_->data) return false;
  auto a0 = reinterpret_cast<uintptr_t>(impl_->data);
  auto a1 = a0 + static_cast<uintptr_t>(spanElements()) * elementSize(impl_->dataType);
  auto b0 = reinterpret_cast<uintptr_t>(other.impl_->data);
  auto b1 = b0 + static_cast<uintptr_t>(other.spanElements()) * elementSize(other.impl_->dataType);
  return a0 < b1 && b0 < a1;
}

// Besides the same record, separately made views with equal data pointer, root, layout and type
// count as the same array.
bool MultiArray::isSameArray(const MultiArray& other) const {
  if (impl_ == other.impl_) return true;
  return impl_->data == other.impl_->data && &impl_->root() == &other.impl_->root() && shape() == other.shape() &&
         strides() == other.strides() && dataType() == other.dataType();
}

// Splits a row-major index from the last dimension: shape {2, 3}, strides {4, 1}, index 4 gives 4
// % 3 = 1 (offset 1), then 1 % 2 = 1 (offset 4), total 5.
int64_t MultiArray::offsetOfLinearIndex(int64_t linearIndex) const {
  const auto& shape_ = impl_->shape;
  const auto& strides_ = impl_->strides;
  if (linearIndex < 0 || linearIndex >= count()) throw std::out_of_range("MultiArray: index out of range");
  int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    offset += (linearIndex % shape_[i]) * strides_[i];
    linearIndex /= shape_[i];
  }
  return offset;
}

int64_t MultiArray::offsetOf(std::span<const int64_t> index) const {
  const auto& shape_ = impl_->shape;
  const auto& strides_ = impl_->strides;
  if (index.size() != shape_.size()) throw std::out_of_range("MultiArray: index rank differs");
  int64_t offset = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape_[i]) throw std::out_of_range("MultiArray: index out of range");
    offset += index[i] * strides_[i];
  }
  return offset;
}

namespace {

double readAt(const void* base, MultiArrayDataType type, int64_t offset) {
  switch (type) {
    case MultiArrayDataType::Float16: return halfToFloat(static_cast<const uint16_t*>(base)[offset]);
    case MultiArrayDataType::Float32: return static_cast<const float*>(base)[offset];
    case MultiArrayDataType::Float64: return static_cast<const double*>(base)[offset];
    case MultiArrayDataType::Int32: return static_cast<const int32_t*>(base)[offset];
  }
  return 0;
}

// Only NaN fails v != v and becomes 0; out-of-range values clamp, the rest truncate toward zero.
int32_t saturatingInt(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void writeAt(void* base, MultiArrayDataType type, int64_t offset, double v) {
  switch (type) {
    // Float16 goes through float first, then floatToHalf's rounding.
    case MultiArrayDataType::Float16: static_cast<uint16_t*>(base)[offset] = floatToHalf(static_cast<float>(v)); break;
    case MultiArrayDataType::Float32: static_cast<float*>(base)[offset] = static_cast<float>(v); break;
    case MultiArrayDataType::Float64: static_cast<double*>(base)[offset] = v; break;
    case MultiArrayDataType::Int32: static_cast<int32_t*>(base)[offset] = saturatingInt(v); break;
  }
}

}  // namespace

double MultiArray::value(int64_t linearIndex) const {
  return readAt(impl_->data, impl_->dataType, offsetOfLinearIndex(linearIndex));
}
void MultiArray::setValue(int64_t linearIndex, double v) {
  writeAt(impl_->data, impl_->dataType, offsetOfLinearIndex(linearIndex), v);
}
double MultiArray::valueAt(std::span<const int64_t> index) const {
  return readAt(impl_->data, impl_->dataType, offsetOf(index));
}
void MultiArray::setValueAt(std::span<const int64_t> index, double v) {
  writeAt(impl_->data, impl_->dataType, offsetOf(index), v);
}

// Calls fn with each element offset in row-major order, like an odometer: the last dimension runs
// in the inner loop, then the next one out carries. `base` is the current row's offset, and d
// wrapping below zero means every outer dimension has carried. Shape {2, 2}, strides {3, 1} gives
// 0, 1, 3, 4; an empty dimension gives no call, rank 0 one call at 0.
void forEachElementOffset(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                          const std::function<void(int64_t)>& fn) {
  for (auto d : shape) {
    if (d == 0) return;
  }
  const std::size_t rank = shape.size();
  if (rank == 0) {
    fn(0);
    return;
  }
  std::vector<int64_t> idx(rank, 0);
  int64_t base = 0;
  const int64_t inner = shape[rank - 1], innerStride = strides[rank - 1];
  while (true) {
    for (int64_t j = 0; j < inner; ++j) fn(base + j * innerStride);
    std::size_t d = rank - 1;
    while (d-- > 0) {
      base += strides[d];
      if (++idx[d] < shape[d]) break;
      // A carry resets this dimension by undoing its shape[d] steps of strides[d].
      base -= strides[d] * shape[d];
      idx[d] = 0;
    }
    if (d == static_cast<std::size_t>(-1)) return;
  }
}

// Values come out in row-major order whatever the strides, each read as double and narrowed to
// float.
std::vector<float> MultiArray::toFloats() const {
  const auto& shape_ = impl_->shape;
  const auto& strides_ = impl_->strides;
  void* data_ = impl_->data;
  const auto dataType_ = impl_->dataType;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(count()));
  forEachElementOffset(shape_, strides_, [&](int64_t o) { out.push_back(static_cast<float>(readAt(data_, dataType_, o))); });
  return out;
}

void MultiArray::copyElementsFrom(const MultiArray& source) {
  const auto& shape_ = impl_->shape;
  const auto& strides_ = impl_->strides;
  void* data_ = impl_->data;
  const auto dataType_ = impl_->dataType;
  const Impl& src_ = *source.impl_;
  // Shapes must match exactly; data types may differ and are converted.
  if (src_.shape != shape_) throw std::invalid_argument("MultiArray copy: shapes differ");
  if (count() == 0) return;
  // Equal strides and a contiguous destination make both one contiguous run; memmove allows the
  // two to overlap.
  if (src_.dataType == dataType_ && src_.strides == strides_ && isContiguous()) {
    std::memmove(data_, src_.data, static_cast<std::size_t>(count()) * elementSize(dataType_));
    return;
  }
  const std::size_t r = shape_.size();
  if (src_.dataType == dataType_ && r > 0 && strides_[r - 1] == 1 && src_.strides[r - 1] == 1 &&
      !sharesMemoryWith(source)) {
    // Whole rows at a time: the common case of padded and unpadded float arrays.
    const std::size_t size = elementSize(dataType_);
    // Both last strides are 1, so each row is one memcpy of rowBytes; source row offsets are
    // gathered in row-major order and used in step with the destination rows. Overlap was excluded
    // above, as memcpy requires.
    const std::size_t rowBytes = static_cast<std::size_t>(shape_[r - 1]) * size;
    std::vector<int64_t> outerShape(shape_.begin(), shape_.end() - 1);
    std::vector<int64_t> dstOuter(strides_.begin(), strides_.end() - 1);
    std::vector<int64_t> srcOuter(src_.strides.begin(), src_.strides.end() - 1);
    std::vector<int64_t> srcRows;
    forEachElementOffset(outerShape, srcOuter, [&](int64_t o) { srcRows.push_back(o); });
    std::size_t row = 0;
    auto* dst = static_cast<char*>(data_);
    const auto* src = static_cast<const char*>(src_.data);
    forEachElementOffset(outerShape, dstOuter, [&](int64_t o) {
      std::memcpy(dst + static_cast<std::size_t>(o) * size, src + static_cast<std::size_t>(srcRows[row++]) * size,
                  rowBytes);
    });
    return;
  }
  std::vector<int64_t> srcOffsets;
  srcOffsets.reserve(static_cast<std::size_t>(count()));
  forEachElementOffset(src_.shape, src_.strides, [&](int64_t o) { srcOffsets.push_back(o); });
  std::size_t i = 0;
  // With overlap, every source value is read into `staged` before any write, so no write changes
  // an element still to be read.
  const bool overlap = sharesMemoryWith(source);
  std::vector<double> staged;
  if (overlap) {
    staged.reserve(srcOffsets.size());
    for (auto o : srcOffsets) staged.push_back(readAt(src_.data, src_.dataType, o));
  }
  if (!overlap && src_.dataType == dataType_) {
    // Same type: move the bits, so half-precision NaN payloads survive.
    const std::size_t size = elementSize(dataType_);
    auto* dst = static_cast<char*>(data_);
    const auto* src = static_cast<const char*>(src_.data);
    forEachElementOffset(shape_, strides_, [&](int64_t o) {
      std::memcpy(dst + o * static_cast<int64_t>(size), src + srcOffsets[i++] * static_cast<int64_t>(size), size);
    });
    return;
  }
  // Remaining cases go element by element through double, converting types; float32 1.5 into int32
  // gives 1.
  forEachElementOffset(shape_, strides_, [&](int64_t o) {
    const double v = overlap ? staged[i] : readAt(src_.data, src_.dataType, srcOffsets[i]);
    ++i;
    writeAt(data_, dataType_, o, v);
  });
}

// A new zero-filled contiguous array of `type`, then a converting element copy into it.
MultiArray MultiArray::converted(MultiArrayDataType type) const {
  MultiArray out(impl_->shape, type);
  out.copyElementsFrom(*this);
  return out;
}

}  // namespace platform
