/*
 * Slides a fixed-length window over the audio at a fixed step and runs the segmentation network on
 * batches of up to maxBatch windows. Each output frame's class scores become log-probabilities
 * plus a per-speaker activity row, decoded through the powerset table. A zero-input warmup
 * prediction runs first, and its failure is only logged. The window buffer is reused between
 * consecutive windows, so only the new step of samples is read. Each decoded chunk can go to a
 * handler, which may stop further callbacks without stopping the run; frame statistics and timings
 * are logged at the end and added to the caller's timings.
 */
#include "Sonalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;
// Thresholds on the winning class's probability; a frame counts toward every threshold it reaches,
// so the counts are cumulative.
constexpr float kHistogramThresholds[] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Created on first use and shared by every processor.
const AppLogger& profilingLogger() {
  static const AppLogger instance("OfflineSegmentation");
  return instance;
}

// The output array: "segments", else "log_probs", else the first array in declared order.
std::pair<std::string, platform::MultiArray> selectOutput(const platform::DictionaryFeatureProvider& output,
                                                          const platform::Model& model) {
  for (const char* name : {"segments", "log_probs"}) {
    if (auto array = output.multiArray(name)) return {name, *array};
  }
  // Fallback order: the model's declared outputs, then any further names the provider reports. The
  // first that is a multi-array wins, and if none is, the error lists them all.
  std::vector<std::string> names;
  for (const auto& f : model.modelDescription().outputs) names.push_back(f.name);
  for (const auto& name : output.featureNames()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const auto& name : names) {
    if (auto array = output.multiArray(name)) return {name, *array};
  }
  std::string available = "[";
  for (std::size_t i = 0; i < names.size(); ++i) available += (i ? ", \"" : "\"") + names[i] + "\"";
  throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                  available + "]");
}

// Example: {2, 589, 7} gives "[2, 589, 7]".
std::string shapeList(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Diagnostics only: counts and sums over every decoded frame of the run, for the logs at the end.
struct RunStatistics {
  std::array<int64_t, 8> classCounts{};
  std::array<float, 8> classSums{};
  std::array<int64_t, 9> histogram{};
  int64_t speechFrames = 0;
  int64_t maskFrames = 0;
  float winningMin = 1.0f;
  float winningMax = 0.0f;
  float emptySum = 0;
  float winningSum = 0;
};

}  // namespace

const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  // Powerset class to local speakers: 0 is nobody, 1 to 3 one speaker, 4 to 6 a pair, and 7 all
  // three.
  static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : logger_("OfflineSegmentation") {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& source, const platform::Model& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         std::stop_token stop, OfflineStageTimings* timings) const {
  const auto runStart = Clock::now();
  const int64_t total = source.sampleCount();
  // Empty audio fails before any prediction, warmup included.
  if (total <= 0) throw OfflineDiarizationError::noSpeechDetected();
  const int64_t window = config.checkedSamplesPerWindow();
  const int64_t step = config.samplesPerStep();
  const auto& seg = config.segmentation;
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) + ", stepSize=" + std::to_string(step) +
                ", totalSamples=" + std::to_string(total));
  const auto& table = powerset();
  const int64_t tableSize = static_cast<int64_t>(table.size());

  RunStatistics stats;
  double prepareSeconds = 0;
  double predictionSeconds = 0;
  std::vector<float> buffer(static_cast<std::size_t>(window), 0.0f);

  const auto warmStart = Clock::now();
  // The warmup uses one all-zero window; its time is added to model time even when it fails.
  try {
    auto warm = memoryOptimizer_.getPooledBuffer("offline_segmentation_warmup_" + std::to_string(window),
                                                 {1, 1, window}, platform::MultiArrayDataType::Float32);
    std::memset(warm.dataPointer(), 0, warm.byteCount());
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::FeatureValue(warm)}});
    prefetchToNeuralEngine(warm);
    (void)model.prediction(provider);
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
  }
  const double warmSeconds = secondsSince(warmStart);

  throwIfCancelled(stop);
  SegmentationOutput out;
  out.numSpeakers = localSpeakers;
  // Cleared once the handler answers stop; later chunks are still decoded and returned.
  bool handlerActive = static_cast<bool>(chunkHandler);
  bool firstWindow = true;
  int64_t previousStart = 0;
  int64_t chunkIndex = 0;
  int64_t windowsSubmitted = 0;
  int64_t frames = 0;
  int64_t nextStart = 0;
  std::vector<int64_t> starts;
  starts.reserve(maxBatch);

  // Reads the window at `start` into the buffer, reusing the overlap with the window before.
  const auto populateWindow = [&](int64_t start) {
    // A full read is needed for the first window, when windows do not overlap, when start + step
    // would overflow, or when this start does not follow the last one by exactly step. Otherwise,
    // with window 160000 and step 16000, the last 144000 samples move to the front and only 16000
    // new ones are read, from start + 144000.
    const bool fresh = firstWindow || step >= window || previousStart > std::numeric_limits<int64_t>::max() - step ||
                       previousStart + step != start;
    if (fresh) {
      // Past the end, the rest is zero-filled: with 200000 samples, window 160000 and start
      // 160000, 40000 samples are read and 120000 zeros follow.
      const int64_t available = std::max<int64_t>(std::min(total - start, window), 0);
      if (available > 0) source.copySamples(buffer.data(), start, available);
      std::fill(buffer.begin() + available, buffer.end(), 0.0f);
    } else {
      std::memmove(buffer.data(), buffer.data() + step, static_cast<std::size_t>(window - step) * sizeof(float));
      float* tail = buffer.data() + (window - step);
      const int64_t from = start + window - step;
      // The same clamp applies to the new tail: samples before total are copied, and the rest of
      // the step is zeros.
      const int64_t copied = std::min(std::max<int64_t>(total - from, 0), step);
      if (copied > 0) source.copySamples(tail, from, copied);
      std::fill(tail + copied, tail + step, 0.0f);
    }
    firstWindow = false;
    previousStart = start;
  };

  std::vector<float> scores;
  std::vector<float> probabilities;
  for (;;) {
    starts.clear();
    // Starts go 0, step, 2 * step and on while below total, so the last window may be mostly
    // padding; the saturating add ends the loop instead of overflowing.
    while (static_cast<int>(starts.size()) < maxBatch && nextStart < total) {
      starts.push_back(nextStart);
      nextStart = nextStart > std::numeric_limits<int64_t>::max() - step ? std::numeric_limits<int64_t>::max()
                                                                         : nextStart + step;
    }
    // Running out of starts ends the run; zero windows in total is an error.
    if (starts.empty()) {
      if (windowsSubmitted == 0) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
      break;
    }
    const int64_t n = static_cast<int64_t>(starts.size());

    const auto prepareStart = Clock::now();
    // The pooled buffer is keyed by batch size and window, so a shorter final batch gets its own
    // buffer.
    auto input = memoryOptimizer_.getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(window), {n, 1, window},
        platform::MultiArrayDataType::Float32);
    for (int64_t i = 0; i < n; ++i) {
      populateWindow(starts[static_cast<std::size_t>(i)]);
      // Window i is copied to row i, at i * strides[0] floats.
      std::memcpy(input.data<float>() + i * input.strides()[0], buffer.data(), buffer.size() * sizeof(float));
    }
    prepareSeconds += secondsSince(prepareStart);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::FeatureValue(input)}});
    prefetchToNeuralEngine(input);
    // Cancellation is checked after the input is prepared and before prediction, and again after
    // each batch.
    throwIfCancelled(stop);
    const auto predictStart = Clock::now();
    const auto output = model.prediction(provider);
    predictionSeconds += secondsSince(predictStart);

    auto [name, array] = selectOutput(output, model);
    const auto& shape = array.shape();
    if (shape.size() != 2 && shape.size() != 3) {
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeList(shape));
    }
    // A 2-D output is read as one window of frames x classes, with window stride 0.
    const bool single = shape.size() == 2;
    const int64_t outWindows = single ? 1 : shape[0];
    // The frame count is taken from each batch; the last batch's value becomes numFrames.
    frames = shape[shape.size() - 2];
    const int64_t classes = shape.back();
    // A network that answers for more windows than it was given, or with no frame or class, is
    // not a segmentation of this batch.
    if (outWindows > n) {
      throw OfflineDiarizationError::processingFailed("Segmentation output \"" + name + "\" holds " +
                                                      std::to_string(outWindows) + " windows for " + std::to_string(n) +
                                                      " submitted");
    }
    if (frames < 1 || classes < 1) {
      throw OfflineDiarizationError::processingFailed("Segmentation output \"" + name + "\" has no frame scores");
    }
    // Extra classes are only logged; decoding clamps them to the last powerset entry.
    if (classes > tableSize) {
      logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                    std::to_string(tableSize) + " powerset entries available");
    }
    if (array.dataType() != platform::MultiArrayDataType::Float32) array = array.converted(platform::MultiArrayDataType::Float32);
    const auto& strides = array.strides();
    const int64_t windowStride = single ? 0 : strides[0];
    const int64_t frameStride = strides[strides.size() - 2];
    const int64_t classStride = strides.back();
    const float* base = array.data<float>();
    // Example: 10 s windows with 589 frames give about 0.01698 s per frame.
    const double frameDuration = seg.windowDurationSeconds / static_cast<double>(frames);
    scores.resize(static_cast<std::size_t>(classes));
    probabilities.resize(static_cast<std::size_t>(classes));

    for (int64_t w = 0; w < outWindows; ++w) {
      // Chunk offset in seconds: a start of 160000 samples at 16000 Hz gives 10 s.
      const double offset = static_cast<double>(starts[static_cast<std::size_t>(w)]) / seg.sampleRate;
      out.chunkOffsets.push_back(offset);
      FrameRows logProbs(frames, classes);
      FrameRows weights(frames, localSpeakers);
      for (int64_t f = 0; f < frames; ++f) {
        const float* x = base + w * windowStride + f * frameStride;
        int64_t best = 0;
        // Argmax with a strict >, so on equal scores the lowest class wins.
        float bestValue = -std::numeric_limits<float>::max();
        for (int64_t c = 0; c < classes; ++c) {
          scores[static_cast<std::size_t>(c)] = x[c * classStride];
          if (scores[static_cast<std::size_t>(c)] > bestValue) {
            bestValue = scores[static_cast<std::size_t>(c)];
            best = c;
          }
        }
        // Log-softmax: subtracting the log-sum-exp makes the exponentials sum to 1.
        const float lse = VDSPOperations::logSumExp(scores);
        auto row = logProbs.row(f);
        for (int64_t c = 0; c < classes; ++c) {
          row[static_cast<std::size_t>(c)] = scores[static_cast<std::size_t>(c)] - lse;
          probabilities[static_cast<std::size_t>(c)] = std::exp(row[static_cast<std::size_t>(c)]);
        }
        // Only the first min(8, classes) classes are summed, matching the table.
        for (int64_t i = 0; i < std::min<int64_t>(tableSize, classes); ++i) {
          stats.classSums[static_cast<std::size_t>(i)] += probabilities[static_cast<std::size_t>(i)];
        }
        if (best < tableSize) ++stats.classCounts[static_cast<std::size_t>(best)];
        // A winning class beyond the table is decoded as the last entry, all three speakers.
        const int64_t k = std::min(tableSize - 1, best);
        auto weightRow = weights.row(f);
        bool speech = false;
        // Speakers in the decoded set get weight 1; speaker ids at or above localSpeakers are
        // ignored.
        for (int s : table[static_cast<std::size_t>(k)]) {
          if (s < localSpeakers) {
            weightRow[static_cast<std::size_t>(s)] = 1.0f;
            speech = true;
          }
        }
        // Winning-probability stats cover only frames where a speaker was decoded.
        if (speech) {
          ++stats.speechFrames;
          const float q = probabilities[static_cast<std::size_t>(k)];
          stats.winningMin = std::min(stats.winningMin, q);
          stats.winningMax = std::max(stats.winningMax, q);
          for (std::size_t t = 0; t < std::size(kHistogramThresholds); ++t) {
            if (q >= kHistogramThresholds[t]) ++stats.histogram[t];
          }
          stats.emptySum += probabilities[0];
          stats.winningSum += q;
        }
        // The mask count is separate from the argmax: a frame counts when 1 - P(nobody), clamped
        // to [0, 1], reaches the onset threshold.
        if (std::clamp(1.0f - probabilities[0], 0.0f, 1.0f) >= seg.speechOnsetThreshold) ++stats.maskFrames;
      }

      if (handlerActive) {
        // The handler sees each chunk before its rows are moved into the output.
        SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
        if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
      }
      // Logged for the first chunk only: per-speaker frames whose weight reaches the onset
      // threshold.
      if (chunkIndex == 0) {
        int64_t counts[localSpeakers] = {};
        for (int64_t f = 0; f < frames; ++f) {
          for (int s = 0; s < localSpeakers; ++s) counts[s] += weights.at(f, s) >= seg.speechOnsetThreshold;
        }
        logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) +
                      ", " + std::to_string(counts[2]) + "]");
      }
      out.logProbs.push_back(std::move(logProbs));
      out.speakerWeights.push_back(std::move(weights));
      ++chunkIndex;
    }
    // Counts windows sent, which can exceed the chunks returned when the output holds fewer
    // windows.
    windowsSubmitted += n;
    throwIfCancelled(stop);
  }

  out.numChunks = static_cast<int64_t>(out.logProbs.size());
  out.numFrames = frames;
  // Frame duration and count come from the last batch's output.
  out.frameDuration = seg.windowDurationSeconds / static_cast<double>(frames);

  int64_t counted = 0;
  for (auto c : stats.classCounts) counted += c;
  if (counted >= 1) {
    // Speech frames here are those whose winning class is a table entry other than 0.
    const int64_t speech = counted - stats.classCounts[0];
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" +
                  std::to_string(counted) + " speechRatio=" + formatFixed(double(speech) / counted, 3) +
                  " avgNonSpeechProb=" + formatFixed(stats.classSums[0] / counted, 3));
  }
  const int64_t decodedFrames = out.numChunks * frames;
  if (decodedFrames >= 1) {
    logger_.debug("Segmentation mask speech frames = " + std::to_string(stats.maskFrames) + " / " +
                  std::to_string(decodedFrames) + " (ratio=" + formatFixed(double(stats.maskFrames) / decodedFrames, 3) +
                  ", speechSeconds\u2248" + formatFixed(stats.maskFrames * out.frameDuration, 1) + "s)");
  }
  if (stats.speechFrames >= 1) {
    const double count = static_cast<double>(stats.speechFrames);
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                  ", avg=" + formatFixed(stats.winningSum / count, 3) + ", min=" + formatFixed(stats.winningMin, 3) +
                  ", max=" + formatFixed(stats.winningMax, 3));
    std::string distribution = "Winning probability distribution ";
    for (std::size_t t = 0; t < std::size(kHistogramThresholds); ++t) {
      distribution += (t ? ", \u2265" : "\u2265") + formatFixed(kHistogramThresholds[t], 3) + ":" +
                      std::to_string(stats.histogram[t]);
    }
    logger_.debug(distribution);
    logger_.debug("Empty-class probability on speech frames: avg=" + formatFixed(stats.emptySum / count, 3));
  }
  if (windowsSubmitted >= 1) {
    const double prepareMs = prepareSeconds * 1000;
    const double predictMs = predictionSeconds * 1000;
    const std::string line = "Segmentation timings: windows=" + std::to_string(windowsSubmitted) +
                             " prepareTotal=" + formatFixed(prepareMs, 2) + "ms (perWindow=" +
                             formatFixed(prepareMs / windowsSubmitted, 4) + "ms) predictionTotal=" +
                             formatFixed(predictMs, 2) + "ms (perWindow=" + formatFixed(predictMs / windowsSubmitted, 4) +
                             "ms)";
    logger_.debug(line);
    emitOfflineProfileLog(profilingLogger(), line);
  }
  if (timings) {
    // Model time includes the warmup as well as every batch prediction.
    timings->modelSeconds += predictionSeconds + warmSeconds;
    timings->totalSeconds += secondsSince(runStart);
    timings->windows += windowsSubmitted;
  }
  return out;
}

}  // namespace sonalith
