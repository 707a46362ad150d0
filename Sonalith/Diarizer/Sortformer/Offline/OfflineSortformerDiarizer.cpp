/*
 * Loads a Sortformer model and runs it over a whole recording in overlapping windows to build one
 * speaker-activity timeline. OfflineSortformerModels owns the model and two input arrays, and
 * refills them on each runOffline call. OfflineSortformerDiarizer accepts models only when they
 * match its window geometry. processComplete then resamples the audio, computes time-major mel
 * features and slides windows over them. It realigns each window's speaker columns to the running
 * result over the overlap and averages frames that overlap. A mutex guards the models and the last
 * window count, so processComplete calls run one at a time.
 */
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Sonalith/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerFormat.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerMel.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;
using platform::MultiArrayDataType;

// A function-local static gives the static loading functions one logger, created on first use.
const AppLogger& modelsLogger() {
  static const AppLogger l("OfflineSortformerModels");
  return l;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }


std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  // Example: {1, 2, 3} prints as "[1, 2, 3]".
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<platform::Model> main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Throws before any array is made, so an object never holds a null model.
  if (!mainModel_) throw SortformerError::modelLoadFailed("no model");
  // Both input arrays are allocated once, the mel array feature-major as 1 × melFeatures ×
  // windowMelFrames, and each call overwrites them.
  melArray_ =
      memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()}, MultiArrayDataType::Float32);
  melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::Int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::ComputeUnits computeUnits) {
  const auto start = Clock::now();
  // A path that already ends in .mlmodelc is used as it is; any other path is compiled first.
  const auto compiled = modelPath.extension() == ".mlmodelc" ? modelPath : platform::Model::compileModel(modelPath);
  platform::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto model = ModelHub::loadModel(compiled, configuration);
  // The reported duration covers compilation and loading together.
  const double duration = secondsSince(start);
  modelsLogger().info("Loaded offline Sortformer model in " + fixedDecimals(duration, 2) + "s " + "(computeUnits=" +
                      std::to_string(platform::rawValue(computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(model), duration);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     std::optional<std::filesystem::path> cacheDirectory,
                                                                     platform::ComputeUnits computeUnits,
                                                                     DownloadProgressHandler progressHandler,
                                                                     std::stop_token stop) {
  const auto start = Clock::now();
  // Without a cache directory, the default models directory is used.
  const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
  modelsLogger().info("Downloading offline Sortformer model: " + bundle + "...");
  ModelHub::LoadOptions options;
  options.variant = bundle;
  options.progressHandler = std::move(progressHandler);
  options.stop = stop;
  // The bundle name depends on the configured precision. It serves as the variant and as the key
  // looked up in the result.
  auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, options);
  const auto found = models.find(bundle);
  // A missing entry and a null model both count as a failed load.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
  }
  const double duration = secondsSince(start);
  modelsLogger().info("Offline Sortformer model loaded from HuggingFace in " + fixedDecimals(duration, 2) + "s");
  return OfflineSortformerModels(config, found->second, duration);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       int64_t validMelFrames) const {
  const int64_t T = config_.windowMelFrames();
  const int64_t C = config_.melFeatures;
  // At most one window of frames is copied, and shorter input is zero-padded.
  const int64_t n = std::min(T, validMelFrames);
  float* mel = melArray_.data<float>();
  for (int64_t i = 0; i < n; ++i) {
    // Transposes time-major input, with frame i and feature j at i × C + j, into the model's
    // feature-major layout at j × T + i.
    for (int64_t j = 0; j < C; ++j) mel[j * T + i] = melTimeMajor[static_cast<size_t>(i * C + j)];
  }
  // Zeroes the tail of each feature row when the input is shorter than the window, so frames left
  // from an earlier call never reach the model.
  for (int64_t j = 0; j < C && n < T; ++j) std::fill(mel + j * T + n, mel + (j + 1) * T, 0.0f);
  // The valid length tells the model how many leading frames are real.
  melLengthArray_.data<int32_t>()[0] = static_cast<int32_t>(n);
  const platform::DictionaryFeatureProvider inputs({{"mel", melArray_}, {"mel_length", melLengthArray_}});
  const auto outputs = mainModel_->prediction(inputs);
  auto preds = readFloatOutput(outputs, "speaker_preds");
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds");
  return std::move(*preds);
}

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaults(config.numSpeakers, config.frameDurationSeconds())),
      melSpectrogram_(sortformerMelOptions()) {}

bool OfflineSortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

int64_t OfflineSortformerDiarizer::lastWindowCount() const {
  std::lock_guard guard(lock_);
  return lastWindowCount_;
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, platform::ComputeUnits computeUnits) {
  initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::ComputeUnits computeUnits,
                                                          DownloadProgressHandler progressHandler,
                                                          std::optional<std::filesystem::path> cacheDirectory,
                                                          std::stop_token stop) {
  initialize(OfflineSortformerModels::loadFromHuggingFace(config_, std::move(cacheDirectory), computeUnits,
                                                          std::move(progressHandler), stop));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
  // The windows are cut with this diarizer's geometry; models of another window would misread them.
  const auto& theirs = models.config();
  // The model's mel input must accept 1 × melFeatures × windowMelFrames of this diarizer's config.
  const std::vector<int64_t> expected{1, config_.melFeatures, config_.windowMelFrames()};
  std::optional<std::vector<int64_t>> declared;
  bool accepts = false;
  // If several inputs are named mel, the last one decides. With none, accepts stays false and the
  // models are refused.
  for (const auto& input : models.mainModel()->modelDescription().inputs) {
    if (input.name != "mel") continue;
    declared = input.multiArrayConstraint.shapeConstraint.shape;
    accepts = input.multiArrayConstraint.shapeConstraint.allows(expected);
  }
  // Window length, subsampling, speaker count and feature count must also agree with the models'
  // own config.
  const bool sameGeometry = theirs.windowOutputFrames == config_.windowOutputFrames &&
                            theirs.subsamplingFactor == config_.subsamplingFactor &&
                            theirs.numSpeakers == config_.numSpeakers && theirs.melFeatures == config_.melFeatures;
  if (!sameGeometry || !accepts) {
    throw SortformerError::configurationError(
        "offline diarizer windows " + shapeText(expected) + " of " + std::to_string(config_.numSpeakers) +
        " speakers, models take " + (declared ? shapeText(*declared) : shapeText({1, theirs.melFeatures, theirs.windowMelFrames()})) +
        " of " + std::to_string(theirs.numSpeakers) + " speakers");
  }
  // The check runs before the lock is taken, and the lock is held only to install the models.
  // Calling initialize again replaces the earlier models.
  std::lock_guard guard(lock_);
  models_.emplace(std::move(models));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
  // The audio is checked before the lock is taken.
  requireUsableAudio(samples, sourceSampleRate, static_cast<double>(config_.sampleRate));
  std::lock_guard guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  std::vector<float> converted;
  // Resampling happens only for a known, different rate and non-empty input. converted keeps the
  // resampled buffer alive while samples views it.
  if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate) && !samples.empty()) {
    converted = AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
    samples = converted;
  }
  // Reset before the early returns, so an empty input reports zero windows.
  lastWindowCount_ = 0;
  if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  const auto flat = melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const int64_t M = flat.melLength;
  // With no mel frames, the timeline is empty.
  if (M < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

  const int64_t W = config_.windowOutputFrames;
  const int64_t S = config_.subsamplingFactor;
  const int64_t T = W * S;
  const int64_t N = config_.numSpeakers;
  const int64_t C = config_.melFeatures;
  // Clamping the overlap to [0, W − 1] keeps the stride at S mel frames or more, so the loop
  // always advances. Example: W 100, S 8 and overlap 20 give T = 800 mel frames per window and a
  // stride of 640.
  const int64_t overlap = std::clamp<int64_t>(config_.overlapOutputFrames, 0, W - 1);
  const int64_t stride = S * (W - overlap);
  // Output frames for the whole recording, rounded up: 1601 mel frames at S 8 give 201.
  const int64_t total = (M + S - 1) / S;
  std::vector<float> global(static_cast<size_t>(total * N), 0.0f);
  std::vector<bool> filled(static_cast<size_t>(total), false);
  // map[s] is the global speaker column that window speaker s writes into; it is reset to the
  // identity for each window.
  std::vector<int64_t> map(static_cast<size_t>(N));
  int64_t windows = 0;
  for (int64_t F = 0; F < M; F += stride) {
    const int64_t remaining = M - F;
    const int64_t valid = std::min(remaining, T);
    // The span starts at mel frame F, and only valid frames of it are copied.
    const auto window = models_->runOffline(std::span(flat.mel).subspan(static_cast<size_t>(F * C)), valid);
    // The output frames backed by real input, rounded up and capped at W.
    const int64_t validOut = std::min((valid + S - 1) / S, W);
    if (static_cast<int64_t>(window.size()) < validOut * N) {
      throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(window.size()) +
                                             " values, fewer than " + std::to_string(validOut) + " frames of " +
                                             std::to_string(N) + " speakers");
    }
    const int64_t start = F / S;
    for (int64_t s = 0; s < N; ++s) map[static_cast<size_t>(s)] = s;
    if (windows > 0 && overlap > 0) {
      // The stitched overlap is further limited by the output frames left in the recording and by
      // this window's valid output.
      const int64_t K = std::min({total - start, validOut, overlap});
      if (K >= 1) {
        // Matches this window's first K frames against the global frames they overlap, which
        // already hold earlier windows' values.
        map = SortformerSpeakerStitcher::alignment(std::span(global).subspan(static_cast<size_t>(start * N),
                                                                             static_cast<size_t>(K * N)),
                                                   std::span(window).first(static_cast<size_t>(K * N)), K, N);
      }
    }
    for (int64_t i = 0; i < validOut && start + i < total; ++i) {
      const int64_t g = start + i;
      for (int64_t s = 0; s < N; ++s) {
        float& cell = global[static_cast<size_t>(g * N + map[static_cast<size_t>(s)])];
        const float value = window[static_cast<size_t>(i * N + s)];
        // A frame already filled takes the mean of its stored value and this window's value,
        // otherwise just this window's value. Example: 0.8 then 0.4 give 0.6.
        cell = filled[static_cast<size_t>(g)] ? (cell + value) * 0.5f : value;
      }
      filled[static_cast<size_t>(g)] = true;
    }
    ++windows;
    // A window that reached the end of the input is the last one; otherwise the loop also ends
    // once F passes M.
    if (remaining < T) break;
  }
  lastWindowCount_ = windows;
  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(total) + " frames");
  // The timeline is built from the averaged predictions, with an empty span as its second
  // argument.
  return std::make_shared<DiarizerTimeline>(global, std::span<const float>{}, timelineConfig_, true);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFile) {
  // The file is decoded and resampled to the configured rate here, so the sample overload receives
  // no source rate and resamples nothing.
  const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt);
}

}  // namespace sonalith
