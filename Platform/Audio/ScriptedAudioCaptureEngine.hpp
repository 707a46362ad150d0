#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "Platform/Audio/AudioCaptureEngine.hpp"

namespace platform {

// Engines of unit tests. The factory hands out engines that record what their owner did, fail
// their starts or device choices as scripted, and let the test feed buffers and announce
// configuration changes as the engine's thread would.
class ScriptedAudioCaptureEngineFactory final : public AudioCaptureEngineFactory,
                                                public std::enable_shared_from_this<ScriptedAudioCaptureEngineFactory> {
 public:
  class Engine;

  std::unique_ptr<AudioCaptureEngine> makeEngine() override;

  // The next starts fail with these messages, one per start, in order.
  void failNextStarts(std::vector<std::string> messages);
  // Device choices answer this status from now on (0: success).
  void setSelectionStatus(int32_t status);
  void setHasInputUnit(bool has);

  // The engine started most recently and not yet stopped or destroyed, if any.
  bool hasRunningEngine() const;
  // Feeds the running engine's tap; false when nothing runs.
  bool feed(const sonalith::PcmBuffer& buffer);
  // Announces a configuration change of the running engine; false when nothing runs.
  bool announceConfigurationChange();
  // The next `count` engines announce a change while they start, as a device that goes away at
  // that moment does.
  void announceChangesDuringNextStarts(int count);
  // Keeps the running engine's handler so a test can call it after the engine was replaced.
  std::function<void()> currentChangeHandler() const;

  int enginesMade() const;
  int startsAttempted() const;
  std::vector<uint32_t> selectedDevices() const;
  uint32_t lastTapFrames() const;

 private:
  friend class Engine;
  mutable std::mutex mutex_;
  std::deque<std::string> failures_;
  int32_t selectionStatus_ = 0;
  int changesDuringStarts_ = 0;
  bool hasInputUnit_ = true;
  Engine* running_ = nullptr;
  int made_ = 0;
  int starts_ = 0;
  std::vector<uint32_t> selected_;
  uint32_t tapFrames_ = 0;
};

}  // namespace platform
