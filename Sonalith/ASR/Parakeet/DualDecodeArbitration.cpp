/*
 * Chooses one of three chunk schedules by trial: A is silence-aligned without warmup, B is
 * silence-aligned with warmup prefixes, and C is evenly strided. Chunk 0 is decoded once from A.
 * Up to kMaxProbe following chunks are then decoded under each schedule, reusing a decode wherever
 * two schedules start a chunk at the same place. Token counts, mean confidences and A–C agreement
 * feed arbitrate, and the rest of the winning schedule is decoded one chunk at a time on a single
 * worker. The chunk lists are then merged, sorted by timestamp and cleared of seam duplicates.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/ChunkProcessor.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {
namespace {

constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int64_t kCore = 239360;
constexpr int64_t kMaxWarmup = 8960;
constexpr int64_t kMaxProbe = 3;

// Shortest decimal form that reads back to the same float; "1.0" for whole numbers.
std::string shortest(float value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (std::isnan(value)) return "nan";
  char buffer[64];
  // to_chars without a precision writes the shortest form that reads back exactly. ".0" is added
  // only when there is neither a point nor an exponent, so 1 gives "1.0" while 0.25 and 1e+20 stay
  // as they are.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// C wins when A found tokens, C found at least 15% more, three quarters of A's tokens reappear in
// C, and the mean confidences lie within 0.03. Otherwise A wins if B lost more than 40% of A's
// tokens. B wins if it kept at most 90% of them with a mean confidence higher by more than 0.001.
// Example: nA 40, nB 34, confA 0.80, confB 0.82, C/A 1.05. C fails, B/A is 0.85, and B passes both
// of its tests, so 'B' wins.
char ChunkProcessor::arbitrate(const ArbitrationProbe& p) {
  if (p.nA >= 1 && p.ratioC >= 1.15f && p.agreement >= 0.75f && p.confA - 0.03f <= p.confC &&
      p.confC <= p.confA + 0.03f) {
    return 'C';
  }
  if (p.nA >= 1 && p.ratioB < 0.6f) return 'A';
  if (p.ratioB <= 0.9f && p.confA + 0.001f < p.confB) return 'B';
  return 'A';
}

std::string ChunkProcessor::probeLogLine(const ArbitrationProbe& p) {
  return "[dual-decode probe] A=(n=" + std::to_string(p.nA) + ", conf=" + shortest(p.confA) +
         ") B=(n=" + std::to_string(p.nB) + ", conf=" + shortest(p.confB) + ") C=(n=" + std::to_string(p.nC) +
         ", conf=" + shortest(p.confC) + ") B/A=" + shortest(p.ratioB) + " C/A=" + shortest(p.ratioC) +
         " C-agree=" + shortest(p.agreement) + " -> " + std::string(1, p.winner);
}

// c is the chunk start, L the window length, w the warmup before c, and e where speech ends.
ChunkTokens ChunkProcessor::decodeOneChunk(int64_t c, int64_t L, int64_t w, int64_t e, AsrManager& manager,
                                           int decoderLayers, int64_t maxModelSamples,
                                           std::optional<Language> language, std::stop_token stop) const {
  const int64_t T = totalSamples;
  int64_t k = std::max(L - w, kFrame);
  int64_t chunkEnd = c + k;
  // A final chunk that does not start at 0 widens its warmup with earlier whole frames to fill the
  // window, capped at c rounded down to a frame.
  if (chunkEnd >= T && c >= 1) {
    const int64_t r = std::min(T, e) - c;
    if (r >= 1) {
      int64_t x = (L - r) / kFrame * kFrame;
      if (x >= 1) {
        x = std::min(x, c / kFrame * kFrame);
        w = std::max(w, x);
        k = std::max(L - w, kFrame);
        chunkEnd = c + k;
      }
    }
  }
  // The last chunk reads only up to the speech end.
  const int64_t readEnd = chunkEnd < T ? chunkEnd : std::min(e, T);
  // Returns an empty list when nothing lies between the start and the read end.
  if (c >= std::min(chunkEnd, T) || c >= readEnd) return {};
  const int64_t readStart = c - w;
  const int64_t n = readEnd - readStart;
  std::vector<float> samples = read(readStart, n);
  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  state.clear();
  if (n == 0) return {};
  if (n < maxModelSamples) samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
  AsrManager::InferenceOptions options;
  options.originalLength = n;
  // No mel context is used here, so every sample read, warmup included, counts toward the actual
  // frames.
  options.actualAudioFrames = static_cast<int>(std::ceil(static_cast<double>(n) / static_cast<double>(kFrame)));
  options.isLastChunk = chunkEnd >= T;
  options.globalFrameOffset = static_cast<int>(readStart / kFrame);
  options.language = language;
  // With warmup, only tokens past c's frame are kept.
  if (w > 0) {
    options.emitTokensAfterGlobalFrame = static_cast<int>(c / kFrame);
    options.initialTimeIndexOverride = 0;
  }
  auto result = manager.executeMLInferenceWithTimings(samples, state, options, stop);
  return chunkTokensFrom(result.hypothesis, result.encoderSequenceLength);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager,
                                                           const std::vector<AsrManager*>& workers,
                                                           int decoderLayers, int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion>,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progress,
                                                           std::optional<Language> language,
                                                           std::stop_token stop) const {
  const AppLogger log("ChunkProcessor");
  // All three schedules share kCore and this stride.
  const int64_t s = strideSamples(kCore);
  const int64_t e = speechEndSamples();
  const auto A = silenceAlignedChunkStarts(kCore, s, false);
  const auto B = silenceAlignedChunkStarts(kCore, s, true);
  const auto C = regularChunkStarts(s);
  // A's chunk count is the progress denominator whichever schedule wins, which is why report
  // clamps at 1.
  const auto N = static_cast<int64_t>(A.size());
  // Every decode runs in sequence on the first worker, or on the manager when there are no
  // workers.
  AsrManager& D = workers.empty() ? manager : *workers.front();
  auto decode = [&](int64_t start, int64_t warmup) {
    return decodeOneChunk(start, kCore, warmup, e, D, decoderLayers, maxModelSamples, language, stop);
  };
  auto report = [&](double value) {
    if (progress) progress(std::min(value, 1.0));
  };

  // Chunk 0 comes from A and is kept whatever the winner.
  std::vector<ChunkTokens> results{decode(A[0].start, 0)};
  report(1.0 / static_cast<double>(N));

  // Lists are kept in probe order, so index i in tA and tC refers to the same probe.
  struct Tally {
    int64_t count = 0;
    float confidenceSum = 0;
    std::vector<ChunkTokens> lists;
    void add(const ChunkTokens& list) {
      count += static_cast<int64_t>(list.size());
      for (const auto& t : list) confidenceSum += t.confidence;
      lists.push_back(list);
    }
  } tA, tB, tC;
  // Chunks 1 through P are probed; with a single chunk there are no probes.
  const int64_t P = N > 1 ? std::min(N - 1, kMaxProbe) : 0;
  for (int64_t i = 1; i <= P; ++i) {
    throwIfCancelled(stop);
    const auto idx = static_cast<size_t>(i);
    ChunkTokens a = decode(A[idx].start, 0);
    tA.add(a);
    // B reuses A's decode when B has no entry at this index, when both start at 0 with a warmup
    // flag, or when they share a start without warmup.
    if (i >= static_cast<int64_t>(B.size())) {
      tB.add(a);
    } else if (B[idx].useWarmupPrefix) {
      if (B[idx].start == 0 && A[idx].start == 0) {
        tB.add(a);
      } else {
        // Warmup is capped both by the start and by kMaxWarmup.
        tB.add(decode(B[idx].start, std::min(B[idx].start, kMaxWarmup)));
      }
    } else {
      tB.add(B[idx].start == A[idx].start ? a : decode(B[idx].start, 0));
    }
    // C is decoded only when its start differs from A's.
    if (i < static_cast<int64_t>(C.size()) && C[idx].start != A[idx].start) {
      tC.add(decode(C[idx].start, 0));
    } else {
      tC.add(a);
    }
  }

  ArbitrationProbe p;
  p.nA = tA.count;
  p.nB = tB.count;
  p.nC = tC.count;
  const float negInf = -std::numeric_limits<float>::infinity();
  // Half the overlap in timestamp units, truncated; for example, overlapSeconds 2.0 gives 25,
  // halved to 12.
  const int64_t tolerance = static_cast<int64_t>(overlapSeconds / 0.08) / 2;
  if (p.nA >= 1) {
    int64_t matched = 0;
    for (size_t i = 0; i < tA.lists.size(); ++i) {
      for (const auto& r : tA.lists[i]) {
        const auto& other = tC.lists[i];
        // An A token matches when the same probe's C list holds the same id within tolerance; one
        // C token can match several A tokens.
        if (std::any_of(other.begin(), other.end(), [&](const ChunkToken& c) {
              return c.token == r.token && std::abs(c.timestamp - r.timestamp) <= tolerance;
            })) {
          ++matched;
        }
      }
    }
    p.confA = tA.confidenceSum / static_cast<float>(p.nA);
    p.ratioB = static_cast<float>(p.nB) / static_cast<float>(p.nA);
    p.ratioC = static_cast<float>(p.nC) / static_cast<float>(p.nA);
    p.agreement = static_cast<float>(matched) / static_cast<float>(p.nA);
  } else {
    // With no A tokens, confA is negative infinity, and the ratios and agreement keep the values
    // ArbitrationProbe starts with.
    p.confA = negInf;
  }
  p.confB = p.nB >= 1 ? tB.confidenceSum / static_cast<float>(p.nB) : negInf;
  p.confC = p.nC >= 1 ? tC.confidenceSum / static_cast<float>(p.nC) : negInf;
  p.winner = arbitrate(p);
  log.debug(probeLogLine(p));

  // The winner's probe lists are reused rather than decoded again.
  const Tally& winner = p.winner == 'B' ? tB : p.winner == 'C' ? tC : tA;
  const auto& W = p.winner == 'B' ? B : p.winner == 'C' ? C : A;
  results.insert(results.end(), winner.lists.begin(), winner.lists.end());
  if (N > 1) report(static_cast<double>(P + 1) / static_cast<double>(N));
  for (int64_t j = P + 1; j < static_cast<int64_t>(W.size()); ++j) {
    throwIfCancelled(stop);
    const auto& d = W[static_cast<size_t>(j)];
    // Only schedule B uses warmup, and only where its entry asks for it.
    const int64_t warmup = (p.winner == 'B' && d.useWarmupPrefix) ? std::min(d.start, kMaxWarmup) : 0;
    results.push_back(decode(d.start, warmup));
    report(static_cast<double>(j + 1) / static_cast<double>(N));
  }

  auto byTime = [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; };
  ChunkTokens merged;
  if (results.size() == 1) {
    merged = results.front();
    // A stable sort keeps the merge order for tokens with equal timestamps.
    std::stable_sort(merged.begin(), merged.end(), byTime);
  } else {
    const auto vocabulary = manager.vocabulary();
    const SpliceSafeIds spliceSafe = spliceSafeTokenIds(*vocabulary);
    const CaseVariantIds variants = caseVariantCanonicalIds(*vocabulary);
    merged = results.front();
    for (size_t k = 1; k < results.size(); ++k) merged = mergeChunks(merged, results[k], spliceSafe, variants);
    std::stable_sort(merged.begin(), merged.end(), byTime);
    merged = collapseSeamWordDuplicates(merged, *vocabulary);
  }
  return buildResult(manager, merged, startTime);
}

}  // namespace sonalith
