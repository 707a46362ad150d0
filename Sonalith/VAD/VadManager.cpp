/*
 * Wraps a recurrent voice-activity model that scores one 4096-sample chunk of 16 kHz audio at a
 * time. The factories fetch and load the model through ModelHub. processChunk packs the chunk, the
 * previous 64 context samples and the hidden and cell state into pooled arrays, then evaluates the
 * model under a mutex. It returns a probability and the state for the next chunk.
 * processAudioSamples chains processChunk over consecutive chunks, passing each result's state
 * into the next call, and the process overloads resample files or buffers first.
 * processStreamingChunk adds a speech-start and speech-end event machine whose state lives only in
 * the caller's VadStreamState.
 */
#include "Sonalith/VAD/VadManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AsciiText.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Uses the steady clock, so timings are not disturbed by wall-clock changes.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exact names first, then the first output (in the provider's order) whose lowercased name
// contains a lowercased candidate.
std::optional<MultiArray> findOutput(const platform::FeatureProvider& outputs, const std::vector<std::string>& candidates) {
  for (const auto& name : candidates) {
    // An exact name counts only when its value is a multi-array; the returned array is a copy held
    // in the optional.
    if (auto value = outputs.featureValue(name); value && value->multiArrayValue()) return *value->multiArrayValue();
  }
  const auto names = outputs.featureNames();
  for (const auto& candidate : candidates) {
    const auto needle = ascii::lowercased(candidate);
    for (const auto& name : names) {
      if (ascii::lowercased(name).find(needle) == std::string::npos) continue;
      if (auto value = outputs.featureValue(name); value && value->multiArrayValue()) return *value->multiArrayValue();
      break;  // the first matching name decides for this candidate
    }
  }
  return std::nullopt;
}

// Always returns exactly `count` values: a 100-element array read with count 128 yields 100 values
// then 28 zeros, and elements past `count` are dropped.
std::vector<float> firstFloats(const MultiArray& array, int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(count), 0.0f);
  const int64_t n = std::min(count, array.count());
  for (int64_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  return values;
}

}  // namespace

// Leaves vadModel_ null, so isAvailable is false and processChunk throws notInitialized until a
// model is assigned.
VadManager::VadManager(const VadConfig& config, Unloaded) : logger_("VadManager"), config_(config) {}

VadManager::VadManager(const VadConfig& config, std::shared_ptr<platform::Model> vadModel)
    : VadManager(config, Unloaded{}) {
  vadModel_ = std::move(vadModel);
  logger_.info("VAD initialized with provided model");
}

std::shared_ptr<VadManager> VadManager::create(const VadConfig& config, const DownloadProgressHandler& progressHandler,
                                               std::stop_token stop) {
  auto root = MLModelConfigurationUtils::modelsRoot();
  // No Application Support folder: there is no place for the model.
  if (!root) throw VadError::modelLoadingFailed();
  return load(config, *root, progressHandler, std::move(stop));
}

std::shared_ptr<VadManager> VadManager::create(const VadConfig& config, const std::filesystem::path& modelDirectory,
                                               const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // For example a directory "/data" loads from "/data/Models".
  return load(config, modelDirectory / "Models", progressHandler, std::move(stop));
}

std::shared_ptr<VadManager> VadManager::load(const VadConfig& config, const std::filesystem::path& modelsDirectory,
                                             const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // Built with new rather than make_shared because the Unloaded constructor is private.
  std::shared_ptr<VadManager> manager(new VadManager(config, Unloaded{}));
  const auto started = Clock::now();

  // The whole required list goes to the hub, but only the Silero file is taken from the result;
  // any other loaded model is ignored here.
  const auto& required = ModelNames::VAD::requiredModels();
  const std::string fileName(ModelNames::VAD::sileroVadFile);
  ModelHub::LoadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // The hub downloads what is missing, and on a first failure that is neither offline, a
  // cancellation nor a transient error repairs the folder once and loads again.
  auto models = ModelHub::loadModels(Repo::vad, std::vector<std::string>(required.begin(), required.end()),
                                     modelsDirectory, config.computeUnits, options);

  auto it = models.find(fileName);
  // A missing entry and a null model are treated alike as a loading failure.
  if (it == models.end() || !it->second) {
    manager->logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  manager->vadModel_ = it->second;
  manager->logger_.info("VAD model loaded successfully");
  char elapsed[64];
  // Two decimals, so 1.234 s is logged as "1.23".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(started));
  manager->logger_.info(std::string("VAD system initialized in ") + elapsed + "s");
  return manager;
}

VadResult VadManager::processChunk(std::span<const float> samples, const std::optional<VadState>& inputState) {
  // The model check comes first, so an unloaded manager reports notInitialized even for invalid
  // samples.
  if (!vadModel_) throw VadError::notInitialized();
  requireFiniteSamples(samples, sampleRate);
  const auto started = Clock::now();
  const VadState state = inputState ? *inputState : VadState::initial();

  // Exactly 4096 samples: cut, or extended with the last sample (zeros when empty).
  std::vector<float> chunk(samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), chunkSize));
  chunk.resize(static_cast<std::size_t>(chunkSize), chunk.empty() ? 0.0f : chunk.back());
  // Taken from the padded chunk, so a 1000-sample input makes the next context 64 copies of its
  // last sample.
  std::vector<float> nextContext(chunk.end() - VadState::contextLength, chunk.end());

  // Held until return, covering both the pooled arrays and the prediction; chunk shaping above
  // runs outside the lock.
  std::lock_guard lock(evaluationMutex_);
  try {
    // The audio input is 64 + 4096 = 4160 floats: the previous context first, then this chunk.
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, chunkSize + VadState::contextLength},
                                                  MultiArrayDataType::Float32);
    auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateLength},
                                                   MultiArrayDataType::Float32);
    auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateLength},
                                                 MultiArrayDataType::Float32);
    // Copies at most `limit` values starting at `offset`, so an oversized state vector is
    // truncated instead of overrunning the array.
    auto fill = [&](MultiArray& array, std::span<const float> values, int64_t offset, int64_t limit) {
      memoryOptimizer_.optimizedCopy(values.first(std::min<std::size_t>(values.size(), limit)), array, offset, false);
    };
    // Pooled buffers keep data from the previous call; zeroing first makes a short state vector
    // leave zeros, not stale values, in the remainder.
    resetData(audio, 0.0);
    fill(audio, state.context, 0, VadState::contextLength);
    fill(audio, chunk, VadState::contextLength, chunkSize);
    resetData(hidden, 0.0);
    fill(hidden, state.hiddenState, 0, VadState::stateLength);
    resetData(cell, 0.0);
    fill(cell, state.cellState, 0, VadState::stateLength);

    platform::DictionaryFeatureProvider input;
    input.set("audio_input", audio);
    input.set("hidden_state", hidden);
    input.set("cell_state", cell);
    const auto outputs = vadModel_->prediction(input);

    // Only element 0 of the output is read as the probability.
    auto probability = findOutput(outputs, {"vad_output"});
    if (!probability || probability->count() < 1) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    auto newHidden = findOutput(outputs, {"new_hidden_state"});
    if (!newHidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    auto newCell = findOutput(outputs, {"new_cell_state"});
    if (!newCell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    VadResult result;
    result.probability = static_cast<float>(probability->value(0));
    // Inclusive: with the default 0.85, a probability of exactly 0.85 counts as voice.
    result.isVoiceActive = result.probability >= config_.defaultThreshold;
    // Both recurrent vectors are forced to 128 values whatever the model returns, so the next
    // call's inputs always fit.
    result.outputState = VadState{firstFloats(*newHidden, VadState::stateLength),
                                  firstFloats(*newCell, VadState::stateLength), std::move(nextContext)};
    // Timing starts before the lock, so it includes any wait for another thread's evaluation.
    result.processingTime = secondsSince(started);
    return result;
  } catch (const VadError& error) {
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw;
  } catch (const std::exception& error) {
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw VadError::modelProcessingFailed(error.what());
  }
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  // Empty input returns before the model check, so an unloaded manager gives an empty list here.
  if (samples.empty()) return results;
  requireFiniteSamples(samples, sampleRate);
  // Ceiling division: 10000 samples give 3 chunks of 4096, 4096 and 1808, and processChunk pads
  // the last one.
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  std::optional<VadState> state;
  for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
    auto slice = samples.subspan(offset, std::min<std::size_t>(chunkSize, samples.size() - offset));
    results.push_back(processChunk(slice, state));
    // Each chunk starts from the previous chunk's output state; the first uses the zeroed initial
    // state.
    state = results.back().outputState;
  }
  return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
  return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

double VadManager::roundedSeconds(int64_t sampleIndex, int timeResolution) {
  const double scale = std::pow(10.0, timeResolution);
  // For example index 12345 at resolution 1: 12345 / 16000 = 0.7715625, times 10 rounds to 8,
  // giving 0.8.
  return std::round(static_cast<double>(sampleIndex) / sampleRate * scale) / scale;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> samples, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  const auto n = static_cast<int64_t>(samples.size());
  // Any failure is thrown here, before the copy below, so the caller's state is untouched.
  const VadResult evaluated = processChunk(samples, state.modelState);
  const float p = evaluated.probability;

  VadStreamResult result;
  result.state = state;
  result.state.modelState = evaluated.outputState;
  result.probability = p;
  // Counts the samples actually passed, not the 4096 the model saw, so short chunks keep positions
  // exact.
  const int64_t cur = state.processedSamples + n;
  result.state.processedSamples = cur;

  const float speech = config.speechThreshold(config_.defaultThreshold);
  const float silence = config.effectiveNegativeThreshold(speech);
  const int64_t pad = vadSecondsToSamples(config.speechPadding);
  const int64_t minSilence = vadSecondsToSamples(config.minSilenceDuration);

  auto& s = result.state;
  // In the band between the silence and speech thresholds neither branch runs, so a pending
  // silence start survives.
  if (p >= speech) {
    s.tempEndSample.reset();
    if (!s.triggered) {
      s.triggered = true;
      // Start of this chunk minus padding, clamped at 0: with pad 1600, a first 4096-sample chunk
      // gives 0, and a second gives 8192 - 1600 - 4096 = 2496.
      result.event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, cur - pad - n), {}};
    }
  } else if (p < silence && s.triggered) {
    // Silence is measured from the end of the first silent chunk. With minSilence 12000 and
    // 4096-sample chunks, the end fires three chunks later, when 12288 samples have elapsed.
    if (!s.tempEndSample) s.tempEndSample = cur;
    if (cur - *s.tempEndSample >= minSilence) {
      result.event =
          VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<int64_t>(0, *s.tempEndSample + pad - n), {}};
      s.triggered = false;
      s.tempEndSample.reset();
    }
  }
  // Time is filled only on request; sampleIndex is always set.
  if (result.event && returnSeconds) result.event->time = roundedSeconds(result.event->sampleIndex, timeResolution);
  return result;
}

}  // namespace sonalith
