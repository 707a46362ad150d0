/*
 * Works out which of a window's speaker tracks belongs to which of the recording's merged tracks,
 * using the frames both cover. The recursive swap generator visits every permutation of the
 * speakers, and alignment scores each one from a pair table built once. The best permutation is
 * then inverted into the mapping that is returned.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"

#include <functional>
#include <limits>
#include <numeric>
#include <utility>

namespace sonalith::SortformerSpeakerStitcher {

namespace {

// Visits each permutation of order[start..] once by swapping each candidate into position start,
// recursing, then swapping back, so order is unchanged on return. The identity is visited first. N
// speakers cost N! visits, for example 24 for four.
void permute(std::vector<int64_t>& order, size_t start, const std::function<void(const std::vector<int64_t>&)>& visit) {
  if (start == order.size()) {
    visit(order);
    return;
  }
  for (size_t i = start; i < order.size(); ++i) {
    if (i != start) std::swap(order[start], order[i]);
    permute(order, start + 1, visit);
    if (i != start) std::swap(order[start], order[i]);
  }
}

}  // namespace

// Both spans are frame-major, with the value for frame f and speaker s at f*N+s. Zero frames, zero
// speakers, or a span shorter than frames*N returns the identity mapping.
std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                               int64_t numSpeakers) {
  const int64_t N = numSpeakers;
  std::vector<int64_t> identity(static_cast<size_t>(std::max<int64_t>(N, 0)));
  std::iota(identity.begin(), identity.end(), 0);
  if (frames < 1 || N == 0 || static_cast<int64_t>(global.size()) < frames * N ||
      static_cast<int64_t>(window.size()) < frames * N) {
    return identity;
  }
  // score[g*N+w] is the sum over frames of global g times window w; global zeros add nothing and
  // are skipped.
  std::vector<float> score(static_cast<size_t>(N * N), 0.0f);
  for (int64_t f = 0; f < frames; ++f) {
    for (int64_t g = 0; g < N; ++g) {
      const float a = global[static_cast<size_t>(f * N + g)];
      if (a == 0) continue;
      for (int64_t w = 0; w < N; ++w) score[static_cast<size_t>(g * N + w)] += a * window[static_cast<size_t>(f * N + w)];
    }
  }
  float best = std::numeric_limits<float>::lowest();
  std::vector<int64_t> bestOrder = identity;
  std::vector<int64_t> order = identity;
  permute(order, 0, [&](const std::vector<int64_t>& p) {
    float total = 0;
    for (int64_t g = 0; g < N; ++g) total += score[static_cast<size_t>(g * N + p[static_cast<size_t>(g)])];
    // The comparison is strict, so the first of several equal totals wins, and the identity wins
    // ties with it.
    if (total > best) {
      best = total;
      bestOrder = p;
    }
  });
  std::vector<int64_t> result = identity;
  // p maps global g to window p[g]; this inverts it. Example with N=2: if global 0 best matches
  // window 1, bestOrder is [1,0], which sets result[1]=0 and result[0]=1.
  for (int64_t g = 0; g < N; ++g) result[static_cast<size_t>(bestOrder[static_cast<size_t>(g)])] = g;
  return result;
}

}  // namespace sonalith::SortformerSpeakerStitcher
