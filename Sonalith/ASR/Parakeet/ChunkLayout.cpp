/*
 * Plans where fixed-size chunks of a long recording start, and reads their samples from the shared
 * source. chunkLayout fixes the chunk length to whole encoder frames, and strideSamples derives
 * the spacing from overlapSeconds. silenceAlignedChunkStarts moves each regular start to a nearby
 * quiet frame boundary. It scores quiet candidates with meanSquare over short spans. Every read
 * goes through readInto, which zero-fills, so a missing source reads as silence.
 */
#include <algorithm>
#include <cmath>

#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"

namespace sonalith {
namespace {

// kMinOverlap being 6 frames makes this 1280 samples. Chunk sizes, strides and starts here are
// kept at multiples of it.
constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t kMinOverlap = 7680;  // 6 frames kept shared with the previous chunk

}  // namespace

// totalSamples is taken once here. A null source gives 0, and every later read returns zeros.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> source, double overlap, int64_t melContext,
                               int64_t warmupFrames)
    : sampleSource(std::move(source)),
      totalSamples(sampleSource ? sampleSource->sampleCount() : 0),
      logger("ChunkProcessor"),
      overlapSeconds(overlap),
      melContextSamples(melContext),
      noMelWarmupPrefixFrames(warmupFrames) {}

std::vector<float> ChunkProcessor::read(int64_t offset, int64_t count) const {
  std::vector<float> buffer;
  readInto(buffer, offset, count);
  return buffer;
}

std::span<const float> ChunkProcessor::readInto(std::vector<float>& buffer, int64_t offset, int64_t count) const {
  // The buffer is zero-filled before copying, so with no source the span is silence. A count of 0
  // or less gives an empty span.
  buffer.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
  if (count > 0 && sampleSource) sampleSource->copySamples(buffer.data(), offset, count);
  return buffer;
}

float ChunkProcessor::meanSquare(int64_t begin, int64_t end) const {
  // An empty or reversed span returns 0 instead of dividing by zero.
  if (end <= begin) return 0.0f;
  // The schedule asks for thousands of short spans: one buffer for them all.
  thread_local std::vector<float> buffer;
  const std::span<const float> samples = readInto(buffer, begin, end - begin);
  float sum = 0;
  for (float s : samples) sum += s * s;
  return sum / static_cast<float>(samples.size());
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
  const int64_t context = melChunkContext ? melContextSamples : 0;
  // The model window, less mel context and one hop, is kept at least one frame and rounded down to
  // whole frames. Example: a remainder of 238560 becomes 238080 (186 frames).
  int64_t chunk = std::max<int64_t>(ASRConstants::maxModelSamples - context - ASRConstants::melHopSize, kFrame);
  chunk = chunk / kFrame * kFrame;
  const int64_t warmup =
      (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames * kFrame : 0;
  return {chunk, strideSamples(chunk), context, warmup};
}

int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
  // Overlap seconds are taken at 16 kHz, capped at half the chunk and rounded down to frames.
  // Example: chunk 238080 and 2.0 s give an overlap of 32000 and a stride of 206080.
  int64_t overlap = std::min(chunkSamples / 2, static_cast<int64_t>(overlapSeconds * 16000.0));
  overlap = overlap / kFrame * kFrame;
  return std::max(chunkSamples - overlap, kFrame) / kFrame * kFrame;
}

int64_t ChunkProcessor::speechEndSamples() const {
  // Walks backward one frame at a time for the last frame whose RMS reaches 0.0005. That frame's
  // end is returned.
  if (totalSamples < 1) return totalSamples;
  int64_t end = totalSamples;
  while (true) {
    const int64_t begin = end < kFrame ? 0 : end - kFrame;
    if (std::sqrt(meanSquare(begin, end)) >= 0.0005f) return end;
    // If no frame down to the start is loud enough, the whole length counts as speech.
    if (end <= kFrame) return totalSamples;
    end = begin;
  }
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t stride) const {
  std::vector<ChunkStartDecision> out;
  const int64_t step = std::max<int64_t>(stride, 1);
  // `out.empty()` guarantees the start 0 even for an empty source, so the schedule is never empty.
  for (int64_t s = 0; s < totalSamples || out.empty(); s += step) {
    out.push_back({s, false});
    if (totalSamples <= 0) break;
  }
  return out;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int64_t C, int64_t S,
                                                                                          bool canUseWarmupPrefix) const {
  const int64_t T = totalSamples;
  std::vector<ChunkStartDecision> schedule{{0, false}};
  // When one stride already covers the recording, or the stride is below 1, the schedule is just
  // {0}.
  if (S >= T || S < 1) return schedule;
  const int64_t lastFrame = (T - 1) / kFrame;

  struct Search {
    std::vector<float> energies;
    int64_t best = 0;
    float lowest = 0;
    float median = 0;
  };
  // Scans frame boundaries within `radius` frames of target frame t, from frame 1 up to the last
  // frame. Only boundaries in (previous, latest] count. Each is scored by mean square over one
  // frame on each side. The lowest score wins, and the fallback stands when no candidate
  // qualifies. The median is the upper middle of the sorted scores.
  auto search = [&](int64_t t, int64_t radius, int64_t previous, int64_t latest, int64_t fallback) {
    Search s;
    s.best = fallback;
    bool any = false;
    for (int64_t f = std::max<int64_t>(t - radius, 1); f <= std::min(t + radius, lastFrame); ++f) {
      const int64_t c = f * kFrame;
      if (!(previous < c && c <= latest)) continue;
      const float e = meanSquare(std::max<int64_t>(c - kFrame, 0), std::min(c + kFrame, T));
      s.energies.push_back(e);
      if (!any || e < s.lowest) {
        s.lowest = e;
        s.best = c;
        any = true;
      }
    }
    if (!s.energies.empty()) {
      std::vector<float> sorted = s.energies;
      std::sort(sorted.begin(), sorted.end());
      s.median = sorted[sorted.size() / 2];
    }
    return s;
  };
  // A candidate is quiet enough when lowest ≤ factor × median. With a zero median, only an exactly
  // silent boundary passes.
  auto passes = [](const Search& s, float factor) {
    if (s.energies.empty()) return false;
    return s.median > 0 ? s.lowest <= factor * s.median : s.lowest <= 0;
  };

  int64_t previous = 0;
  for (int64_t target = S; target < T; target += S) {
    // The next start may move at most C − kMinOverlap past the previous one, so consecutive chunks
    // always share at least 6 frames.
    const int64_t latest = previous + C - kMinOverlap;
    const int64_t t = target / kFrame;
    // The fallback is the regular frame-aligned target, kept at least one frame past previous and
    // no later than latest.
    const int64_t fallback = std::min(latest, std::max(previous + kFrame, t * kFrame));
    int64_t start;
    bool warmup = false;
    // First tries ±50 frames at 5% of the median. If that fails, tries ±6 frames at 35%, and
    // otherwise takes the fallback.
    Search primary = search(t, 50, previous, latest, fallback);
    if (passes(primary, 0.05f)) {
      start = primary.best;
      if (canUseWarmupPrefix) {
        warmup = shouldUseWarmupPrefix(start);
        // A warmed-up quiet start earlier than the fallback is abandoned for the fallback, without
        // warmup. That happens when both the fallback boundary and the boundary the next chunk
        // could reach are louder than 0.8 × median.
        if (warmup && primary.median > 0 && start < fallback && start + C - kMinOverlap < T) {
          const float threshold = 0.8f * primary.median;
          const float eFallback = boundaryEnergyScore(fallback, kFrame);
          const float eNext = boundaryEnergyScore(start + C - kMinOverlap, kFrame);
          if (eFallback > threshold && eNext > threshold) {
            start = fallback;
            warmup = false;
          }
        }
      }
    } else {
      Search secondary = search(t, 6, previous, latest, fallback);
      start = passes(secondary, 0.35f) ? secondary.best : fallback;
    }
    // Keeps starts strictly increasing even if every choice landed at or before previous.
    if (start <= previous) start = std::min(T, previous + S);
    schedule.push_back({start, warmup});
    previous = start;
  }
  return schedule;
}

// Steps forward in 320-sample windows for up to 3200 samples. It returns true as soon as one
// window reaches RMS 0.003 or the recording ends. It returns false only after 3200 quiet samples.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t at) const {
  int64_t offset = 0;
  while (true) {
    const int64_t position = at + offset;
    if (position >= totalSamples) return true;
    const int64_t length = std::min<int64_t>(320, totalSamples - position);
    if (std::sqrt(meanSquare(position, position + length)) >= 0.003f) return true;
    offset += length;
    if (offset >= 3200) return false;
  }
}

// The window of h samples on each side of c is clipped to the recording.
float ChunkProcessor::boundaryEnergyScore(int64_t c, int64_t h) const {
  return meanSquare(std::max<int64_t>(c - h, 0), std::min(c + h, totalSamples));
}

}  // namespace sonalith
