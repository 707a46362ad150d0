#include "Sonalith/Diarizer/Offline/Linkage/CentroidLinkage.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <vector>

namespace {

using Index = int32_t;

struct NaNDistance {};

constexpr int kLanes = 8;

// Squared distances from one row to up to kLanes others, each summed in index order with fused
// multiply-add. The sums are independent chains, so they overlap in the pipeline; each one is
// still the same sequence of roundings as a lone sum.
template <int Lanes>
[[gnu::always_inline]] inline void sumsOfSquares(const double* a, const double* const* b, std::size_t dim, double* out) {
  double sum[Lanes] = {};
  for (std::size_t k = 0; k < dim; ++k) {
    for (int l = 0; l < Lanes; ++l) {
      const double d = a[k] - b[l][k];
      sum[l] = std::fma(d, d, sum[l]);
    }
  }
  for (int l = 0; l < Lanes; ++l) out[l] = sum[l];
}

__attribute__((target("fma"))) void squaredDistancesFma(const double* a, const double* const* b, int count,
                                                        std::size_t dim, double* out) {
  if (count == kLanes) return sumsOfSquares<kLanes>(a, b, dim, out);
  int l = 0;
  for (; l + 4 <= count; l += 4) sumsOfSquares<4>(a, b + l, dim, out + l);
  for (; l < count; ++l) sumsOfSquares<1>(a, b + l, dim, out + l);
}

void squaredDistancesPortable(const double* a, const double* const* b, int count, std::size_t dim, double* out) {
  if (count == kLanes) return sumsOfSquares<kLanes>(a, b, dim, out);
  int l = 0;
  for (; l + 4 <= count; l += 4) sumsOfSquares<4>(a, b + l, dim, out + l);
  for (; l < count; ++l) sumsOfSquares<1>(a, b + l, dim, out + l);
}

// Hardware fused multiply-add where the processor has it (the same results, without a call per element).
const auto squaredDistances = __builtin_cpu_supports("fma") ? squaredDistancesFma : squaredDistancesPortable;

// Input rows for nodes below n, the merge-node centroid table above.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* data, std::size_t n, std::size_t dim)
      : data_(data), n_(n), dim_(dim), centroids_((n - 1) * dim), members_(2 * n - 1, 0) {
    for (std::size_t i = 0; i < n; ++i) members_[i] = 1;
  }

  const double* row(Index node) const {
    const auto k = static_cast<std::size_t>(node);
    return k < n_ ? data_ + k * dim_ : centroids_.data() + (k - n_) * dim_;
  }

  // Squared distances from node i to the `count` (1 to kLanes) nodes of `js`.
  void sqeuclidean_extended(Index i, const Index* js, int count, double* out) const {
    const double* rows[kLanes];
    for (int l = 0; l < count; ++l) rows[l] = row(js[l]);
    squaredDistances(row(i), rows, count, dim_, out);
    for (int l = 0; l < count; ++l) {
      if (std::isnan(out[l])) throw NaNDistance{};
    }
  }
  double sqeuclidean_extended(Index i, Index j) const {
    double d;
    sqeuclidean_extended(i, &j, 1, &d);
    return d;
  }

  void merge(Index a, Index b, Index into) {
    const double na = members_[static_cast<std::size_t>(a)], nb = members_[static_cast<std::size_t>(b)];
    const double* ra = row(a);
    const double* rb = row(b);
    double* out = centroids_.data() + (static_cast<std::size_t>(into) - n_) * dim_;
    for (std::size_t k = 0; k < dim_; ++k) out[k] = (ra[k] * na + rb[k] * nb) / (na + nb);
    members_[static_cast<std::size_t>(into)] = members_[static_cast<std::size_t>(a)] + members_[static_cast<std::size_t>(b)];
  }

 private:
  const double* data_;
  std::size_t n_, dim_;
  std::vector<double> centroids_;
  std::vector<int32_t> members_;
};

// Active nodes in ascending id order; a successor of 0 marks a removed node.
struct doubly_linked_list {
  explicit doubly_linked_list(std::size_t size) : succ(size), pred(size) {
    for (std::size_t i = 0; i < size; ++i) {
      pred[i] = static_cast<Index>(i) - 1;
      succ[i] = static_cast<Index>(i) + 1;
    }
  }
  void remove(Index idx) {
    if (idx == start) {
      start = succ[static_cast<std::size_t>(idx)];
    } else {
      succ[static_cast<std::size_t>(pred[static_cast<std::size_t>(idx)])] = succ[static_cast<std::size_t>(idx)];
      pred[static_cast<std::size_t>(succ[static_cast<std::size_t>(idx)])] = pred[static_cast<std::size_t>(idx)];
    }
    succ[static_cast<std::size_t>(idx)] = 0;
  }
  bool active(Index idx) const { return succ[static_cast<std::size_t>(idx)] != 0; }
  Index next(Index idx) const { return succ[static_cast<std::size_t>(idx)]; }

  Index start = 0;
  std::vector<Index> succ, pred;
};

// Min-heap of nodes keyed by their candidate distance (stored per node in `values`).
class binary_min_heap {
 public:
  binary_min_heap(std::vector<double>& values, Index first, Index count)
      : A(values), size(count), I(values.size()), R(values.size()) {
    for (Index p = 0; p < count; ++p) {
      I[static_cast<std::size_t>(p)] = first + p;
      R[static_cast<std::size_t>(first + p)] = p;
    }
    for (Index p = size / 2 - 1; p >= 0; --p) siftDown(p);
  }
  Index top() const { return I[0]; }
  void updateGeq(Index node) { siftDown(R[static_cast<std::size_t>(node)]); }
  void remove(Index node) {
    --size;
    const Index pos = R[static_cast<std::size_t>(node)];
    if (pos == size) return;
    const Index last = I[static_cast<std::size_t>(size)];
    I[static_cast<std::size_t>(pos)] = last;
    R[static_cast<std::size_t>(last)] = pos;
    if (value(pos) <= A[static_cast<std::size_t>(node)]) siftUp(pos);
    else siftDown(pos);
  }
  void replace(Index oldNode, Index newNode, double v) {
    const Index pos = R[static_cast<std::size_t>(oldNode)];
    I[static_cast<std::size_t>(pos)] = newNode;
    R[static_cast<std::size_t>(newNode)] = pos;
    const double old = A[static_cast<std::size_t>(oldNode)];
    A[static_cast<std::size_t>(newNode)] = v;
    if (v <= old) siftUp(pos);
    else siftDown(pos);
  }

 private:
  double value(Index pos) const { return A[static_cast<std::size_t>(I[static_cast<std::size_t>(pos)])]; }
  void swap(Index i, Index j) {
    const Index a = I[static_cast<std::size_t>(i)], b = I[static_cast<std::size_t>(j)];
    I[static_cast<std::size_t>(i)] = b;
    I[static_cast<std::size_t>(j)] = a;
    R[static_cast<std::size_t>(b)] = i;
    R[static_cast<std::size_t>(a)] = j;
  }
  void siftDown(Index i) {
    for (;;) {
      const Index l = 2 * i + 1, r = l + 1;
      if (l >= size) return;
      Index j;
      if (value(l) < value(i)) {
        j = (r < size && value(r) < value(l)) ? r : l;
      } else if (r < size && value(r) < value(i)) {
        j = r;
      } else {
        return;
      }
      swap(i, j);
      i = j;
    }
  }
  void siftUp(Index i) {
    while (i > 0) {
      const Index parent = (i - 1) / 2;
      if (!(value(i) < value(parent))) return;
      swap(i, parent);
      i = parent;
    }
  }

  std::vector<double>& A;
  Index size;
  std::vector<Index> I, R;
};

struct Merge {
  Index a, b;
  double distance;
};

void centroidLinkage(const double* data, Index n, std::size_t dim, double* out) {
  CentroidDissimilarity dist(data, static_cast<std::size_t>(n), dim);
  std::vector<Merge> merges;
  merges.reserve(static_cast<std::size_t>(n) - 1);
  const std::size_t nodes = 2 * static_cast<std::size_t>(n) - 2;
  std::vector<Index> candidate(nodes, 0);
  std::vector<double> mindist(nodes, 0.0);
  doubly_linked_list active(2 * static_cast<std::size_t>(n));

  // Initial candidates, kLanes nodes at a time against each smaller node, so that its row is read
  // once for all of them; every node still meets the smaller ids in ascending order.
  for (Index first = 1; first < n; first += kLanes) {
    const int count = std::min<Index>(kLanes, n - first);
    Index block[kLanes];
    for (int m = 0; m < kLanes; ++m) block[m] = first + m;
    double best[kLanes] = {};
    Index bestJ[kLanes];
    std::fill(bestJ, bestJ + kLanes, -1);
    const auto offer = [&](int m, Index j, double d) {
      if (bestJ[m] < 0 || d < best[m]) {
        best[m] = d;
        bestJ[m] = j;
      }
    };
    for (Index j = 0; j < first; ++j) {
      double d[kLanes];
      dist.sqeuclidean_extended(j, block, count, d);
      for (int m = 0; m < count; ++m) offer(m, j, d[m]);
    }
    for (int m = 1; m < count; ++m) {
      for (Index j = first; j < block[m]; ++j) offer(m, j, dist.sqeuclidean_extended(block[m], j));
    }
    for (int m = 0; m < count; ++m) {
      candidate[static_cast<std::size_t>(block[m])] = bestJ[m];
      mindist[static_cast<std::size_t>(block[m])] = best[m];
    }
  }
  binary_min_heap heap(mindist, 1, n - 1);

  // The nearest active node below `node`, lowest id on ties.
  const auto findCandidate = [&](Index node) {
    Index best = -1;
    double bestDistance = 0;
    Index js[kLanes];
    int count = 0;
    const auto flush = [&] {
      double d[kLanes];
      dist.sqeuclidean_extended(node, js, count, d);
      for (int l = 0; l < count; ++l) {
        if (best < 0 || d[l] < bestDistance) {
          bestDistance = d[l];
          best = js[l];
        }
      }
      count = 0;
    };
    for (Index j = active.start; j < node; j = active.next(j)) {
      js[count++] = j;
      if (count == kLanes) flush();
    }
    if (count > 0) flush();
    candidate[static_cast<std::size_t>(node)] = best;
    mindist[static_cast<std::size_t>(node)] = bestDistance;
  };

  for (Index s = 0; s < n - 1; ++s) {
    const Index k = n + s;
    Index a = heap.top();
    Index b = candidate[static_cast<std::size_t>(a)];
    while (!active.active(b)) {
      findCandidate(a);
      heap.updateGeq(a);
      a = heap.top();
      b = candidate[static_cast<std::size_t>(a)];
    }
    active.remove(a);
    active.remove(b);
    merges.push_back({a, b, mindist[static_cast<std::size_t>(a)]});
    if (static_cast<std::size_t>(k) < nodes) {
      dist.merge(a, b, k);
      findCandidate(k);
      if (b > active.start) heap.remove(b);
      else heap.remove(active.start);
      heap.replace(a, k, mindist[static_cast<std::size_t>(k)]);
    }
  }

  for (std::size_t s = 0; s < merges.size(); ++s) {
    const auto& m = merges[s];
    const auto size = [&](Index node) {
      return node < n ? 1.0 : out[4 * static_cast<std::size_t>(node - n) + 3];
    };
    double* row = out + 4 * s;
    row[0] = static_cast<double>(std::min(m.a, m.b));
    row[1] = static_cast<double>(std::max(m.a, m.b));
    row[2] = std::sqrt(m.distance);
    row[3] = size(m.a) + size(m.b);
  }
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                                         uint64_t capacity) {
  constexpr uint64_t limit = uint64_t(1) << 31;
  if (data == nullptr || out == nullptr) return CENTROID_LINKAGE_NULL_OR_EMPTY;
  if (n == 0) return CENTROID_LINKAGE_OK;
  if (dim == 0) return CENTROID_LINKAGE_NULL_OR_EMPTY;
  // Ids, the centroid table and the list are indexed in 32 bits.
  if (n >= limit || dim >= limit || (n - 1) * dim >= limit || 2 * n >= limit) return CENTROID_LINKAGE_TOO_LARGE;
  if (capacity < 4 * (n - 1)) return CENTROID_LINKAGE_CAPACITY;
  if (n == 1) return CENTROID_LINKAGE_OK;
  try {
    centroidLinkage(data, static_cast<Index>(n), static_cast<std::size_t>(dim), out);
    return CENTROID_LINKAGE_OK;
  } catch (const NaNDistance&) {
    return CENTROID_LINKAGE_NAN;
  } catch (const std::bad_alloc&) {
    return CENTROID_LINKAGE_NO_MEMORY;
  } catch (const std::exception&) {
    return CENTROID_LINKAGE_NAN;
  } catch (...) {
    return CENTROID_LINKAGE_UNKNOWN;
  }
}
