/*
 * Builds a centroid-linkage (UPGMC) hierarchy over squared Euclidean distances, exposed as a C
 * function that turns every failure into a status code. Each active node except the lowest keeps a
 * candidate: its nearest active node of lower id, with that squared distance as its key in a
 * min-heap. The main loop takes the smallest key, first recomputing candidates whose partner has
 * already been merged. It then removes the pair, writes the new centroid into
 * CentroidDissimilarity and its row into ActiveRows, and finds the new node's candidate. Distances
 * come from panel kernels picked once from the CPU's features, and the recorded merges become the
 * output rows at the end.
 */
#include "Sonalith/Diarizer/Offline/Linkage/CentroidLinkage.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include <immintrin.h>

namespace {

using Index = int32_t;

// Thrown from the candidate search on a NaN distance and mapped to CENTROID_LINKAGE_NAN.
struct NaNDistance {};

constexpr int kLanes = 8;   // rows per panel
constexpr int kQueries = 4;  // rows measured against one panel at a time in the first pass

// Squared distances from Q query rows to the kLanes rows of one panel (coordinate k of the
// panel's rows side by side). Each sum runs in coordinate order with fused multiply-add, the same
// sequence of roundings as a lone sum, so the result does not depend on the batching.
template <int Q>
[[gnu::always_inline]] inline void panelSumsPortable(const double* const* q, const double* panel, std::size_t dim,
                                                     double (*out)[kLanes]) {
  double sum[Q][kLanes] = {};
  for (std::size_t k = 0; k < dim; ++k) {
    const double* p = panel + k * kLanes;
    for (int r = 0; r < Q; ++r) {
      const double a = q[r][k];
      for (int l = 0; l < kLanes; ++l) {
        const double d = a - p[l];
        sum[r][l] = std::fma(d, d, sum[r][l]);
      }
    }
  }
  for (int r = 0; r < Q; ++r)
    for (int l = 0; l < kLanes; ++l) out[r][l] = sum[r][l];
}

// Takes the same per-lane steps as panelSumsPortable (subtract, then fused multiply-add in
// coordinate order), with a panel's 8 lanes split across two 4-wide registers.
template <int Q>
__attribute__((target("avx2,fma"))) void panelSumsAvx2(const double* const* q, const double* panel, std::size_t dim,
                                                       double (*out)[kLanes]) {
  __m256d lo[Q], hi[Q];
  for (int r = 0; r < Q; ++r) lo[r] = hi[r] = _mm256_setzero_pd();
  for (std::size_t k = 0; k < dim; ++k) {
    const __m256d p0 = _mm256_loadu_pd(panel + k * kLanes);
    const __m256d p1 = _mm256_loadu_pd(panel + k * kLanes + 4);
    for (int r = 0; r < Q; ++r) {
      const __m256d a = _mm256_broadcast_sd(q[r] + k);
      const __m256d d0 = _mm256_sub_pd(a, p0), d1 = _mm256_sub_pd(a, p1);
      lo[r] = _mm256_fmadd_pd(d0, d0, lo[r]);
      hi[r] = _mm256_fmadd_pd(d1, d1, hi[r]);
    }
  }
  for (int r = 0; r < Q; ++r) {
    _mm256_storeu_pd(out[r], lo[r]);
    _mm256_storeu_pd(out[r] + 4, hi[r]);
  }
}

template <int Q>
__attribute__((target("avx512f"))) void panelSumsAvx512(const double* const* q, const double* panel, std::size_t dim,
                                                        double (*out)[kLanes]) {
  __m512d sum[Q];
  for (int r = 0; r < Q; ++r) sum[r] = _mm512_setzero_pd();
  for (std::size_t k = 0; k < dim; ++k) {
    const __m512d p = _mm512_loadu_pd(panel + k * kLanes);
    for (int r = 0; r < Q; ++r) {
      const __m512d d = _mm512_sub_pd(_mm512_set1_pd(q[r][k]), p);
      sum[r] = _mm512_fmadd_pd(d, d, sum[r]);
    }
  }
  for (int r = 0; r < Q; ++r) _mm512_storeu_pd(out[r], sum[r]);
}

template <int Q>
void panelSumsPlain(const double* const* q, const double* panel, std::size_t dim, double (*out)[kLanes]) {
  panelSumsPortable<Q>(q, panel, dim, out);
}

// Checked once at static initialisation; panelSums branches on these on every call.
const bool kAvx512 = __builtin_cpu_supports("avx512f");
const bool kAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");

template <int Q>
void panelSums(const double* const* q, const double* panel, std::size_t dim, double (*out)[kLanes]) {
  if (kAvx512) panelSumsAvx512<Q>(q, panel, dim, out);
  else if (kAvx2) panelSumsAvx2<Q>(q, panel, dim, out);
  else panelSumsPlain<Q>(q, panel, dim, out);
}

// The rows of the active nodes in ascending id order, kLanes to a panel and interleaved by
// coordinate: a rescan streams through one contiguous table instead of hopping between the
// input rows and the centroid table, and one vector step advances a whole panel's sums (one AVX-512 or two AVX2 steps). Removed
// nodes leave holes until they make up half the table, which is then packed again.
class ActiveRows {
 public:
  // slotOf_ is indexed by node id and must cover every id that will be appended.
  ActiveRows(std::size_t nodes, std::size_t dim) : dim_(dim), slotOf_(nodes, -1) {}

  void append(Index id, const double* row) {
    const std::size_t slot = ids_.size();
    // A new panel is added, zero-filled, when the slot count reaches a multiple of 8, so lanes not
    // yet used hold zeros.
    if (slot % kLanes == 0) table_.resize(table_.size() + dim_ * kLanes, 0.0);
    put(slot, row);
    ids_.push_back(id);
    // Slots are only appended, and appended ids rise, so slot order stays ascending id order.
    slotOf_[static_cast<std::size_t>(id)] = static_cast<Index>(slot);
  }

  void remove(Index id) {
    // The slot becomes a hole: its id is set to -1, and its row stays in the table until a pack.
    ids_[static_cast<std::size_t>(slotOf_[static_cast<std::size_t>(id)])] = -1;
    slotOf_[static_cast<std::size_t>(id)] = -1;
    // Packing waits until holes outnumber live slots and there are at least 32 slots. With 40
    // slots, the 21st hole packs the 19 live rows into 3 panels.
    if (++holes_ * 2 > ids_.size() && ids_.size() >= 4 * kLanes) pack();
  }

  // Slots before `node`'s own: the active nodes of lower id.
  std::size_t slotsBelow(Index node) const { return static_cast<std::size_t>(slotOf_[static_cast<std::size_t>(node)]); }
  std::size_t slots() const { return ids_.size(); }
  Index id(std::size_t slot) const { return ids_[slot]; }
  const double* panel(std::size_t p) const { return table_.data() + p * dim_ * kLanes; }

 private:
  void put(std::size_t slot, const double* row) {
    // Slot s lives in panel s / 8, lane s % 8, with coordinate k a further k * 8 doubles on.
    double* p = table_.data() + (slot / kLanes) * dim_ * kLanes + slot % kLanes;
    for (std::size_t k = 0; k < dim_; ++k) p[k * kLanes] = row[k];
  }
  void pack() {
    std::vector<double> table(((ids_.size() - holes_ + kLanes - 1) / kLanes) * dim_ * kLanes, 0.0);
    std::size_t to = 0;
    // Live slots keep their order, so ids stay ascending, and each moved node's slotOf_ entry is
    // rewritten.
    for (std::size_t from = 0; from < ids_.size(); ++from) {
      if (ids_[from] < 0) continue;
      const double* src = table_.data() + (from / kLanes) * dim_ * kLanes + from % kLanes;
      double* dst = table.data() + (to / kLanes) * dim_ * kLanes + to % kLanes;
      for (std::size_t k = 0; k < dim_; ++k) dst[k * kLanes] = src[k * kLanes];
      ids_[to] = ids_[from];
      slotOf_[static_cast<std::size_t>(ids_[to])] = static_cast<Index>(to);
      ++to;
    }
    ids_.resize(to);
    table_ = std::move(table);
    holes_ = 0;
  }

  std::size_t dim_;
  std::vector<double> table_;
  std::vector<Index> ids_;     // by slot; -1 for a removed node
  std::vector<Index> slotOf_;  // by node id; -1 when not held
  std::size_t holes_ = 0;
};

// Input rows for nodes below n, the merge-node centroid table above.
class CentroidDissimilarity {
 public:
  // centroids_ holds rows for the merge nodes n to 2n - 2, and members_ holds the member count of
  // every node, 1 for each input row.
  CentroidDissimilarity(const double* data, std::size_t n, std::size_t dim)
      : data_(data), n_(n), dim_(dim), centroids_((n - 1) * dim), members_(2 * n - 1, 0) {
    for (std::size_t i = 0; i < n; ++i) members_[i] = 1;
  }

  const double* row(Index node) const {
    const auto k = static_cast<std::size_t>(node);
    return k < n_ ? data_ + k * dim_ : centroids_.data() + (k - n_) * dim_;
  }

  void merge(Index a, Index b, Index into) {
    const double na = members_[static_cast<std::size_t>(a)], nb = members_[static_cast<std::size_t>(b)];
    const double* ra = row(a);
    const double* rb = row(b);
    double* out = centroids_.data() + (static_cast<std::size_t>(into) - n_) * dim_;
    // Member-weighted mean: a single row at 0 and a 3-member centroid at 4 give (0 * 1 + 4 * 3) /
    // 4 = 3.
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
  // Every id starts linked to its neighbours, merge ids included. 0 can mark removal because no
  // successor is ever 0: links only take values of i + 1 or other successors.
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
  // Valid only when node's key has grown, since it only sifts down.
  void updateGeq(Index node) { siftDown(R[static_cast<std::size_t>(node)]); }
  void remove(Index node) {
    --size;
    const Index pos = R[static_cast<std::size_t>(node)];
    if (pos == size) return;
    const Index last = I[static_cast<std::size_t>(size)];
    I[static_cast<std::size_t>(pos)] = last;
    R[static_cast<std::size_t>(last)] = pos;
    // The last node fills the freed position and sifts up if its key is not above the removed
    // node's, otherwise down.
    if (value(pos) <= A[static_cast<std::size_t>(node)]) siftUp(pos);
    else siftDown(pos);
  }
  // newNode takes oldNode's heap position with key v and moves up or down from there.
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
        // The smaller child is swapped in; on equal keys the parent stays.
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
  // Ids run from 0 to 2n - 2, but the last merge node never needs a candidate or a key, so those
  // tables stop at 2n - 3.
  const std::size_t nodes = 2 * static_cast<std::size_t>(n) - 2;
  std::vector<Index> candidate(nodes, 0);
  std::vector<double> mindist(nodes, 0.0);
  doubly_linked_list active(2 * static_cast<std::size_t>(n));
  ActiveRows rows(nodes + 1, dim);
  for (Index i = 0; i < n; ++i) rows.append(i, dist.row(i));

  // The nearest of the first `below[r]` slots for each of Q nodes (lowest id on ties); the
  // slots are in ascending id order, so a strict comparison keeps the lowest id.
  const auto nearest = [&]<int Q>(const Index* nodesOf, std::size_t most) {
    const double* q[Q];
    std::size_t below[Q];
    Index best[Q];
    double bestDistance[Q] = {};
    for (int r = 0; r < Q; ++r) {
      q[r] = dist.row(nodesOf[r]);
      below[r] = rows.slotsBelow(nodesOf[r]);
      best[r] = -1;
    }
    // `most` is the largest limit in the block, and each row accepts only slots below its own
    // limit. For nodes 5 to 8 at the start, most is 8, so panel 0 is read once: node 5 compares
    // slots 0 to 4, and node 8 compares slots 0 to 7.
    for (std::size_t p = 0; p * kLanes < most; ++p) {
      double d[Q][kLanes];
      panelSums<Q>(q, rows.panel(p), dim, d);
      for (int l = 0; l < kLanes; ++l) {
        const std::size_t slot = p * kLanes + static_cast<std::size_t>(l);
        // Lanes past the last slot, including zero padding, are skipped.
        if (slot >= most) break;
        const Index j = rows.id(slot);
        if (j < 0) continue;
        for (int r = 0; r < Q; ++r) {
          if (slot >= below[r]) continue;
          // A NaN is caught only for a slot that is actually compared.
          if (std::isnan(d[r][l])) throw NaNDistance{};
          if (best[r] < 0 || d[r][l] < bestDistance[r]) {
            bestDistance[r] = d[r][l];
            best[r] = j;
          }
        }
      }
    }
    for (int r = 0; r < Q; ++r) {
      candidate[static_cast<std::size_t>(nodesOf[r])] = best[r];
      mindist[static_cast<std::size_t>(nodesOf[r])] = bestDistance[r];
    }
  };

  // Initial candidates, kQueries nodes against each panel so that it is read once for all.
  Index first = 1;
  // Node 0 has no lower node, so candidates start at 1. Blocks of four cover what they can and the
  // tail loop does the rest: n = 11 gives blocks 1 to 4 and 5 to 8, then 9 and 10 alone.
  for (; first + kQueries <= n; first += kQueries) {
    Index block[kQueries];
    for (int r = 0; r < kQueries; ++r) block[r] = first + r;
    nearest.template operator()<kQueries>(block, static_cast<std::size_t>(first + kQueries - 1));
  }
  for (; first < n; ++first) nearest.template operator()<1>(&first, static_cast<std::size_t>(first));
  // The heap holds nodes 1 to n - 1, keyed by mindist, which it shares.
  binary_min_heap heap(mindist, 1, n - 1);

  // The nearest active node below `node`, lowest id on ties.
  const auto findCandidate = [&](Index node) { nearest.template operator()<1>(&node, rows.slotsBelow(node)); };

  for (Index s = 0; s < n - 1; ++s) {
    const Index k = n + s;
    Index a = heap.top();
    Index b = candidate[static_cast<std::size_t>(a)];
    // A candidate merged away since its search is replaced by the nearest remaining lower node.
    // Removing nodes can only raise a's minimum, so sifting down is enough. The loop ends when the
    // top node's candidate is still active.
    while (!active.active(b)) {
      findCandidate(a);
      heap.updateGeq(a);
      a = heap.top();
      b = candidate[static_cast<std::size_t>(a)];
    }
    // Both nodes leave the list and the row table; the recorded distance is a's key, the squared
    // distance to b.
    active.remove(a);
    active.remove(b);
    rows.remove(a);
    rows.remove(b);
    merges.push_back({a, b, mindist[static_cast<std::size_t>(a)]});
    // The last merge, k = 2n - 2, only records the pair: nothing is left to compare with it.
    if (static_cast<std::size_t>(k) < nodes) {
      dist.merge(a, b, k);
      rows.append(k, dist.row(k));
      // k has the highest id, so no other node's candidate needs to change, since candidates look
      // only at lower ids.
      findCandidate(k);
      // Besides a, one more entry must leave the heap. If b is still above the lowest active node,
      // b had a key and is dropped. Otherwise b was the lowest, and the new lowest node, which has
      // no lower partner, leaves instead.
      if (b > active.start) heap.remove(b);
      else heap.remove(active.start);
      heap.replace(a, k, mindist[static_cast<std::size_t>(k)]);
    }
  }

  for (std::size_t s = 0; s < merges.size(); ++s) {
    const auto& m = merges[s];
    const auto size = [&](Index node) {
      // A merge node's size is column 3 of the row that made it, and row m - n is always written
      // before any merge that uses node m. With n = 3: (0, 2) makes node 3 of size 2, then (1, 3)
      // gives size 3.
      return node < n ? 1.0 : out[4 * static_cast<std::size_t>(node - n) + 3];
    };
    double* row = out + 4 * s;
    row[0] = static_cast<double>(std::min(m.a, m.b));
    row[1] = static_cast<double>(std::max(m.a, m.b));
    // Distances stay squared while merging and are reported as their square root.
    row[2] = std::sqrt(m.distance);
    row[3] = size(m.a) + size(m.b);
  }
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                                         uint64_t capacity) {
  constexpr uint64_t limit = uint64_t(1) << 31;
  // Null pointers are refused first, even when n is 0; n = 0 otherwise succeeds and writes
  // nothing.
  if (data == nullptr || out == nullptr) return CENTROID_LINKAGE_NULL_OR_EMPTY;
  if (n == 0) return CENTROID_LINKAGE_OK;
  if (dim == 0) return CENTROID_LINKAGE_NULL_OR_EMPTY;
  // Ids, the centroid table and the list are indexed in 32 bits.
  if (n >= limit || dim >= limit || (n - 1) * dim >= limit || 2 * n >= limit) return CENTROID_LINKAGE_TOO_LARGE;
  // out needs 4 doubles per merge; n = 1 passes with capacity 0 and writes nothing.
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
