#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Parlune/Permissions/Grants.hpp"
#include "Parlune/Insertion/DictationTarget.hpp"
#include "Parlune/Insertion/TextInserter.hpp"
#include "Platform/Desktop/Workspace.hpp"

// What the dictation controller needs of the components on its road, each as the small face the
// controller calls. The application fills them with the real components; tests with scripted ones.
// Every callback is made on the main thread.
namespace parlune::dictation {

// State of a model that may have to be downloaded and loaded first.
struct ModelState {
  enum class Kind { idle, downloading, loading, ready, failed };
  Kind kind = Kind::idle;
  std::optional<double> fraction;  // downloading
  std::string message;             // failed

  static ModelState idle() { return {}; }
  static ModelState downloading(std::optional<double> f = std::nullopt) { return {Kind::downloading, f, {}}; }
  static ModelState loading() { return {Kind::loading, std::nullopt, {}}; }
  static ModelState ready() { return {Kind::ready, std::nullopt, {}}; }
  static ModelState failed(std::string m) { return {Kind::failed, std::nullopt, std::move(m)}; }
  bool operator==(const ModelState&) const = default;
};

// The on-device speech model.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual ModelState state() const = 0;
  virtual std::optional<double> downloadProgress() const = 0;
  // A download was asked for and has not finished yet.
  virtual bool isDownloadPending() const = 0;
  // Loads the model, downloading it first when it is not on disk.
  virtual void prepare() = 0;
  // Gives up a preparation under way, for quitting; nothing to give up by default.
  virtual void cancel() {}
  // Whether the models are on disk already (then preparing downloads nothing).
  virtual bool modelsExist() const = 0;
  // 16 kHz mono samples in; the text, or an error description.
  using TranscribeDone = std::function<void(std::optional<std::string> text, std::string error)>;
  virtual void transcribe(std::vector<float> samples, TranscribeDone done) = 0;

  std::function<void()> onDownloadStarted;
  // The argument tells whether the model was just downloaded.
  std::function<void(bool)> onReady;
  std::function<void()> onStateChanged;
};

// A recording's chunks as they arrive.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Blocks until a chunk arrives; nothing once the recording ended.
  virtual std::optional<std::vector<float>> next() = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // No device: the system default input. `done` gets the chunks or an error description.
  using StartDone = std::function<void(std::shared_ptr<ChunkSource> chunks, std::optional<std::string> error)>;
  virtual void start(std::optional<uint32_t> deviceID, int chunkSize, StartDone done) = 0;
  // Everything captured since the start, 16 kHz mono.
  virtual void stop(std::function<void(std::vector<float>)> done) = 0;
  virtual void cancel(std::function<void()> done) = 0;

  std::function<void(float)> onLevel;
  std::function<void()> onFirstAudio;
  std::function<void()> onInterrupted;
};

struct InputDevice {
  uint32_t id = 0;
  std::string uid;
  std::string name;
};

class Devices {
 public:
  virtual ~Devices() = default;
  struct Resolution {
    enum class Kind { device, systemDefault, noInput };
    Kind kind = Kind::noInput;
    uint32_t deviceID = 0;
    bool fellBackToDefault = false;
  };
  virtual void refresh() = 0;
  // Refreshes and installs the device listeners unless they are already there.
  virtual void startListening() = 0;
  virtual Resolution resolveInputDevice() = 0;
  virtual std::vector<InputDevice> inputDevices() const = 0;
  virtual std::optional<InputDevice> defaultInputDevice() const = 0;
  virtual std::optional<std::string> selectedDeviceUID() const = 0;
  virtual void setSelectedDeviceUID(std::optional<std::string> uid) = 0;

  // The device list, the default device or the selection changed.
  std::function<void()> onChanged;
};

// Follows a recording's speech probabilities and reports trailing silence.
class SpeechTracker {
 public:
  virtual ~SpeechTracker() = default;
  // The speech probability of every chunk, or nothing when none could be computed.
  virtual void finish(std::function<void(std::optional<std::vector<float>>)> done) = 0;
};

class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  virtual bool isLoaded() const = 0;
  virtual void prepare() = 0;
  // Gives up a load under way, for quitting; nothing to give up by default.
  virtual void cancel() {}
  // `onSilence` gets the seconds of trailing silence after every chunk.
  virtual std::unique_ptr<SpeechTracker> track(std::shared_ptr<ChunkSource> chunks,
                                               std::function<void(double)> onSilence) = 0;
  // The samples to keep; nothing when no chunk reached the speech threshold.
  virtual std::optional<std::pair<size_t, size_t>> trimRange(const std::vector<float>& probabilities,
                                                             size_t sampleCount) const = 0;
};

class Inserter {
 public:
  virtual ~Inserter() = default;
  virtual void insert(const std::string& text, std::optional<platform::RunningApplication> into,
                      std::function<void(TextInserter::Outcome)> done) = 0;
};

class TargetLookup {
 public:
  virtual ~TargetLookup() = default;
  virtual void current(bool askConsent, std::function<void(std::optional<DictationTarget>)> done) = 0;
  virtual void detect(std::optional<std::string> bundleID, int32_t processID,
                      std::function<void(DictationTarget)> done) = 0;
};

class EditWatch {
 public:
  virtual ~EditWatch() = default;
  virtual void watch(const std::string& inserted, std::optional<int32_t> processID,
                     std::function<void(std::string)> onEdited) = 0;
  virtual void cancel() = 0;
};

using parlune::Grants;

}  // namespace parlune::dictation
