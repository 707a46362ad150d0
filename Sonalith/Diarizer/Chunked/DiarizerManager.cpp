/*
 * Runs chunked speaker diarization. performCompleteDiarization validates the rate, the samples and
 * the chunk settings, then walks the recording in steps of chunkDuration minus chunkOverlap. For
 * each chunk, processChunkWithSpeakerTracking pads it to a full chunk and runs segmentation. It
 * then builds masks that leave out overlapped frames, extracts one embedding per local speaker and
 * asks the shared speakerManager for a global identifier. createTimedSegments turns each
 * identified speaker's active frames into timed turns. speakerManager keeps its speakers between
 * chunks and between calls, so identifiers carry over; initialize must come before diarization or
 * embedding extraction.
 */
#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string settingText(float value) { return formatFloat(value); }

// Whole seconds × rate as a sample count, or nothing when it has none.
std::optional<int64_t> sampleCount(float seconds, int64_t sampleRate) {
  // NaN and infinite durations have no count; the round, range test and product below then work on
  // a finite value.
  if (!std::isfinite(seconds)) return std::nullopt;
  const double whole = std::round(static_cast<double>(seconds));  // halves away from zero
  const double samples = whole * static_cast<double>(sampleRate);
  // The bound sits just under the int64 maximum (about 9.22e18), so the integer product on the
  // next line cannot overflow.
  if (std::fabs(samples) >= 9.2e18) return std::nullopt;
  // Example: 2.6 s at 16000 Hz rounds to 3 and gives 48000; 0.4 s rounds to 0 and gives 0, which
  // the caller rejects as no samples.
  return static_cast<int64_t>(whole) * sampleRate;
}

// Euclidean norm summed in double; only the segment quality in createTimedSegments uses it.
float norm(std::span<const float> values) {
  double squares = 0;
  for (float v : values) squares += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(squares));
}

}  // namespace

// The speaker database gets 1.2 and 0.8 times clusteringThreshold, plus the two duration settings;
// a threshold of 0.7 gives about 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      logger_("Diarizer"),
      config_(config) {}

// The extractor is built from the embedding model before the set is moved into models_; calling
// again replaces both.
void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  embeddingExtractor = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

// Null before initialize and after cleanup.
std::shared_ptr<platform::Model> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

// isAvailable now fails, so both entry points throw notInitialized until initialize runs again,
// even though embeddingExtractor is still set.
void DiarizerManager::cleanup() {
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
  speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
  // After isAvailable passes, models_ is engaged and holds both models, so the dereferences below
  // are valid.
  if (!embeddingExtractor || !isAvailable()) throw DiarizerError(DiarizerError::Code::notInitialized);
  requireFiniteSamples(samples, 16000.0);
  // The mask width is dimension 1 of the segmentation model's "segments" output. An absent output,
  // a non-multiarray type or a shape without a positive second dimension cannot give it.
  const auto* output = models_->segmentationModel->modelDescription().output("segments");
  const auto& shape = output ? output->multiArrayConstraint.shapeConstraint.shape : std::vector<int64_t>{};
  if (!output || output->type != platform::FeatureType::multiArray || shape.size() <= 1 || shape[1] < 1) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  // A clip that covers no mask frame leaves the model an empty mask, whose output is no voice.
  if (EmbeddingExtractor::coveredFrames(shape[1], static_cast<int64_t>(samples.size())) < 1)
    throw DiarizerError(DiarizerError::Code::invalidAudioData);
  // A single mask row of all ones, so the clip's weight is the frame count. If that count is below
  // clipMinimumWeight (10), getEmbeddings returns an all-zero vector, not an error.
  FrameRows mask(1, shape[1]);
  std::fill(mask.values.begin(), mask.values.end(), 1.0f);
  auto embeddings = embeddingExtractor->getEmbeddings(samples, mask, clipMinimumWeight);
  if (embeddings.empty()) throw DiarizerError(DiarizerError::Code::embeddingExtractionFailed);
  return std::move(embeddings.front());
}

// Transposes the frame-major segments (a row per frame, a column per local speaker) into
// speaker-major masks (a row per speaker, a column per frame), the layout getEmbeddings reads.
FrameRows DiarizerManager::speakerMasks(const FrameRows& segments) {
  FrameRows masks(segments.width, segments.rows);
  for (int64_t f = 0; f < segments.rows; ++f) {
    const auto frame = segments.row(f);
    // Example: a frame of [1, 1, 0] sums to 2 and is kept out of every speaker's mask, so each
    // embedding draws only on single-speaker frames.
    if (std::accumulate(frame.begin(), frame.end(), 0.0f) >= 2) continue;  // overlap: left out
    for (int64_t i = 0; i < segments.width; ++i) masks.row(i)[static_cast<std::size_t>(f)] = frame[static_cast<std::size_t>(i)];
  }
  return masks;
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
  // The audio is checked first, as at every entry point: a rate the library serves (1 kHz to
  // 1 MHz), then finite samples.
  if (sampleRate < 1) throw DiarizerError::processingFailed("sampleRate " + std::to_string(sampleRate) + " is below 1");
  requireSupportedSampleRate(static_cast<double>(sampleRate));
  requireFiniteSamples(samples, static_cast<double>(sampleRate));
  if (!isAvailable()) throw DiarizerError(DiarizerError::Code::notInitialized);
  // The whole recording runs on the models it started with: a progress handler that loads
  // others or drops them affects the next call, never the chunks still to come.
  const DiarizerModels models = *models_;
  // The extractor is held by its own shared_ptr, so a handler that replaces embeddingExtractor
  // does not destroy the one in use.
  const std::shared_ptr<EmbeddingExtractor> extractor = embeddingExtractor;
  if (!extractor) throw DiarizerError(DiarizerError::Code::notInitialized);
  // 10 s at 16000 Hz gives 160000 samples per chunk.
  const auto chunkSize = sampleCount(config_.chunkDuration, sampleRate);
  if (!chunkSize) {
    throw DiarizerError::processingFailed("chunkDuration " + settingText(config_.chunkDuration) + " has no sample count");
  }
  if (*chunkSize < 1) {
    throw DiarizerError::processingFailed("chunkDuration " + settingText(config_.chunkDuration) + " gives no samples");
  }
  const auto overlap = sampleCount(config_.chunkOverlap, sampleRate);
  if (!overlap) {
    throw DiarizerError::processingFailed("chunkOverlap " + settingText(config_.chunkOverlap) + " has no sample count");
  }
  // Example: a 10 s chunk with a 2 s overlap at 16000 Hz steps 128000 samples; an overlap of 10 s
  // or more leaves no step and is rejected.
  const int64_t step = *chunkSize - *overlap;
  if (step <= 0) {
    throw DiarizerError::processingFailed("chunkOverlap " + settingText(config_.chunkOverlap) +
                                          " leaves no step after chunkDuration " + settingText(config_.chunkDuration));
  }

  const int64_t total = static_cast<int64_t>(samples.size());
  // One chunk-sized buffer is reused for every chunk; processChunkWithSpeakerTracking zeroes and
  // refills it each time.
  std::vector<float> buffer(static_cast<std::size_t>(std::max<int64_t>(*chunkSize, 1)), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings sums;
  // Trace with 300000 samples, chunk 160000, step 128000: starts at 0, then 128000 (both full
  // chunks), then 256000 with 44000 samples. Since 44000 <= step, the loop then breaks. Empty
  // samples skip the loop entirely.
  for (int64_t start = 0; start < total; start += step) {
    const auto length = std::min(total - start, *chunkSize);
    const auto chunk = samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
    // Seconds of the chunk's first sample, shifted by atTime.
    const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
    ChunkTimings timings;
    auto chunkSegments = processChunkWithSpeakerTracking(chunk, offset, *chunkSize, models, *extractor, buffer, timings);
    segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                    std::make_move_iterator(chunkSegments.end()));
    if (progressHandler) {
      // Reports the fraction of samples up to the next chunk start: 128000/300000 ≈ 0.43 after the
      // first chunk in the trace above, and 1.0 after the last.
      progressHandler(static_cast<double>(std::min(start + step, total)) / static_cast<double>(total));
    }
    sums.segmentation += timings.segmentation;
    sums.embedding += timings.embedding;
    sums.assignment += timings.assignment;
    if (total - start <= step) break;  // the next start would pass the end (and must not overflow)
  }
  // Always sent, even for empty samples, where the loop never runs and no division by a zero total
  // happens.
  if (progressHandler) progressHandler(1.0);
  const auto postStart = Clock::now();
  const auto postEnd = Clock::now();

  DiarizationResult result;
  result.segments = std::move(segments);
  // The speaker database and timings are filled only in debugMode; the database maps each listed
  // speaker's id to its current embedding, and the stage times are sums over all chunks.
  if (config_.debugMode) {
    std::unordered_map<std::string, std::vector<float>> database;
    for (const auto& speaker : speakerManager.getSpeakerList()) database[speaker.id()] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models.compilationDuration, 0, sums.segmentation, sums.embedding,
                                     sums.assignment, secondsBetween(postStart, postEnd));
  }
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                                  double chunkOffset, int64_t chunkSize,
                                                                                  const DiarizerModels& models,
                                                                                  EmbeddingExtractor& extractor,
                                                                                  std::vector<float>& buffer,
                                                                                  ChunkTimings& timings) {
  const auto started = Clock::now();
  // Reallocates only when the size differs. Zeroing then pads a short last chunk with silence:
  // 44000 samples followed by 116000 zeros.
  if (static_cast<int64_t>(buffer.size()) != chunkSize) buffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
  std::fill(buffer.begin(), buffer.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());
  // The models always see a full chunk of samples, whatever the chunk's real length.
  const std::span<const float> audio(buffer.data(), static_cast<std::size_t>(chunkSize));

  const auto segmentation = segmentationProcessor_.getSegments(audio, *models.segmentationModel, segmentationSamples);
  const auto& frames = segmentation.segments;
  const auto segmented = Clock::now();
  timings.segmentation = secondsBetween(started, segmented);

  const auto masks = speakerMasks(frames);
  // Masks whose weight is below minActiveFramesCount get all-zero embeddings.
  const auto embeddings = extractor.getEmbeddings(audio, masks, config_.minActiveFramesCount);
  const auto embedded = Clock::now();
  timings.embedding = secondsBetween(segmented, embedded);

  // Activity counts every frame, including the overlapped ones that the masks leave out.
  std::vector<float> activities(static_cast<std::size_t>(frames.width), 0.0f);
  for (int64_t f = 0; f < frames.rows; ++f) {
    const auto row = frames.row(f);
    for (std::size_t i = 0; i < activities.size(); ++i) activities[i] += row[i];
  }
  std::vector<std::string> speakerIds(activities.size());
  for (std::size_t i = 0; i < activities.size(); ++i) {
    // A local speaker reaches the database only if its activity strictly exceeds
    // minActiveFramesCount, it has an embedding, and that embedding passes the norm test, which
    // all-zero embeddings fail. It is passed activity × frameStep seconds, e.g. 100 frames give
    // 1.6875 s.
    if (activities[i] > config_.minActiveFramesCount && i < embeddings.size() &&
        AudioValidation::validateEmbedding(embeddings[i])) {
      const auto speaker =
          speakerManager.assignSpeaker(embeddings[i], activities[i] * static_cast<float>(frameStep));
      // Speakers left without an id keep an empty string, which createTimedSegments skips.
      if (speaker) speakerIds[i] = speaker->id();
    }
  }
  timings.assignment = secondsBetween(embedded, Clock::now());
  // Only the start is set; the window keeps the default step, so frame k is at chunkOffset +
  // 0.016875 × k seconds.
  return createTimedSegments(frames, SlidingWindow{chunkOffset}, embeddings, speakerIds, activities);
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const FrameRows& segments,
                                                                      const SlidingWindow& window,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
  std::vector<TimedSpeakerSegment> result;
  const int64_t frames = segments.rows;
  // Closes the turn [first, end) of one speaker. Quality is the speaker's whole-chunk activity
  // over the turn's frame count, times its norm over 10 capped at 1. Example: activity 50 over a
  // 100-frame turn with norm 5 gives 0.5 × 0.5 = 0.25.
  const auto emit = [&](std::size_t speaker, int64_t first, int64_t end) {
    if (speaker >= speakerIds.size() || speakerIds[speaker].empty() || speaker >= embeddings.size()) return;
    const float start = static_cast<float>(window.time(first));
    const float stop = static_cast<float>(window.time(end));
    // The length is taken in double before the cast; 20 frames last 0.3375 s, so with a minimum of
    // 0.5 s that turn is dropped.
    if (static_cast<float>(window.time(end) - window.time(first)) < config_.minSpeechDuration) return;
    const auto& embedding = embeddings[speaker];
    const float quality = (activities[speaker] / static_cast<float>(end - first)) * std::min(norm(embedding) / 10.0f, 1.0f);
    result.emplace_back(speakerIds[speaker], embedding, start, stop, quality);
  };
  for (int64_t i = 0; i < segments.width; ++i) {
    const auto speaker = static_cast<std::size_t>(i);
    // An activity exactly equal to the minimum passes here, but such a speaker got no id above, so
    // emit drops its turns.
    if (speaker >= activities.size() || activities[speaker] < config_.minActiveFramesCount) continue;
    bool open = false;
    int64_t first = 0;
    for (int64_t j = 0; j < frames; ++j) {
      const auto row = segments.row(j);
      const float value = row[speaker];
      // A NaN frame neither opens nor closes a turn.
      if (std::isnan(value)) continue;
      bool othersLoud = false;
      for (int64_t k = 0; k < segments.width; ++k) {
        if (k != i && row[static_cast<std::size_t>(k)] > 0.3f) othersLoud = true;
      }
      // When another speaker exceeds 0.3 in the frame, this speaker counts as active above 0.15
      // instead of 0.3. Example: in the row [0.2, 0.5, 0], speaker 0 is active.
      const bool active = othersLoud ? value > 0.15f : value > 0.3f;
      if (active && !open) {
        open = true;
        first = j;
      } else if (!active && open) {
        open = false;
        emit(speaker, first, j);
      }
    }
    // A turn still open after the last frame ends at window.time(frames).
    if (open) emit(speaker, first, frames);
  }
  // Stable, so turns with equal starts stay in speaker order.
  std::stable_sort(result.begin(), result.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  return result;
}

}  // namespace sonalith
