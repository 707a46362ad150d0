/*
 * Engines keep their state in the factory that made them and reach it through a shared owner
 * pointer under the factory's single mutex. The factory points to the engine that started last;
 * that engine clears the pointer when it stops or is destroyed. feed and
 * announceConfigurationChange copy the tap or handler under the lock and call it after the lock is
 * released, so a callback may call back into the engine or the factory.
 */
#include "Platform/Audio/ScriptedAudioCaptureEngine.hpp"

namespace platform {

class ScriptedAudioCaptureEngineFactory::Engine final : public AudioCaptureEngine {
 public:
  // Shared ownership keeps the factory alive for as long as any of its engines exists.
  explicit Engine(std::shared_ptr<ScriptedAudioCaptureEngineFactory> owner) : owner_(std::move(owner)) {}
  // Going through stop clears the factory's running pointer, so it never points to a destroyed
  // engine.
  ~Engine() override { stop(); }

  bool hasInputUnit() const override {
    std::lock_guard lock(owner_->mutex_);
    return owner_->hasInputUnit_;
  }
  int32_t selectInputDevice(uint32_t device) override {
    std::lock_guard lock(owner_->mutex_);
    // Each choice is recorded, including ones that answer a failing status.
    owner_->selected_.push_back(device);
    return owner_->selectionStatus_;
  }
  void installTap(uint32_t frames, Tap tap) override {
    std::lock_guard lock(owner_->mutex_);
    owner_->tapFrames_ = frames;
    tap_ = std::move(tap);
  }
  void removeTap() override {
    std::lock_guard lock(owner_->mutex_);
    tap_ = nullptr;
  }
  void start() override {
    std::function<void()> announce;
    {
      std::lock_guard lock(owner_->mutex_);
      // Counted before the failure check, so failed starts are counted as well.
      ++owner_->starts_;
      // Scripted failures are used up first in, first out. A failing start throws before it
      // becomes the running engine, so whichever engine ran before stays running.
      if (!owner_->failures_.empty()) {
        std::string message = owner_->failures_.front();
        owner_->failures_.pop_front();
        throw AudioEngineError(message);
      }
      owner_->running_ = this;
      if (owner_->changesDuringStarts_ > 0) {
        --owner_->changesDuringStarts_;
        // The handler is copied under the lock and called only after the lock is released.
        announce = onChange_;
      }
    }
    // As the engine's thread would, while the owner is still inside start().
    if (announce) announce();
  }
  void stop() override {
    std::lock_guard lock(owner_->mutex_);
    // Stopping an engine that has already been replaced leaves the newer running engine in place.
    if (owner_->running_ == this) owner_->running_ = nullptr;
  }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    std::lock_guard lock(owner_->mutex_);
    onChange_ = std::move(handler);
  }

  Tap tap_;
  std::function<void()> onChange_;

 private:
  std::shared_ptr<ScriptedAudioCaptureEngineFactory> owner_;
};

std::unique_ptr<AudioCaptureEngine> ScriptedAudioCaptureEngineFactory::makeEngine() {
  std::lock_guard lock(mutex_);
  ++made_;
  // shared_from_this requires that the factory itself is owned by a std::shared_ptr.
  return std::make_unique<Engine>(shared_from_this());
}

void ScriptedAudioCaptureEngineFactory::failNextStarts(std::vector<std::string> messages) {
  std::lock_guard lock(mutex_);
  for (auto& m : messages) failures_.push_back(std::move(m));
}

void ScriptedAudioCaptureEngineFactory::announceChangesDuringNextStarts(int count) {
  std::lock_guard lock(mutex_);
  // Counts add up: two calls of 1 script the next two starts.
  changesDuringStarts_ += count;
}

void ScriptedAudioCaptureEngineFactory::setSelectionStatus(int32_t status) {
  std::lock_guard lock(mutex_);
  selectionStatus_ = status;
}

void ScriptedAudioCaptureEngineFactory::setHasInputUnit(bool has) {
  std::lock_guard lock(mutex_);
  hasInputUnit_ = has;
}

bool ScriptedAudioCaptureEngineFactory::hasRunningEngine() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

bool ScriptedAudioCaptureEngineFactory::feed(const sonalith::PcmBuffer& buffer) {
  AudioCaptureEngine::Tap tap;
  {
    std::lock_guard lock(mutex_);
    // Fails both when nothing runs and when the running engine has no tap installed.
    if (!running_ || !running_->tap_) return false;
    tap = running_->tap_;
  }
  tap(buffer);
  return true;
}

bool ScriptedAudioCaptureEngineFactory::announceConfigurationChange() {
  std::function<void()> handler = currentChangeHandler();
  if (!handler) return false;
  handler();
  return true;
}

std::function<void()> ScriptedAudioCaptureEngineFactory::currentChangeHandler() const {
  std::lock_guard lock(mutex_);
  // An empty function when nothing runs, which announceConfigurationChange reports as false.
  return running_ ? running_->onChange_ : nullptr;
}

int ScriptedAudioCaptureEngineFactory::enginesMade() const {
  std::lock_guard lock(mutex_);
  return made_;
}

int ScriptedAudioCaptureEngineFactory::startsAttempted() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<uint32_t> ScriptedAudioCaptureEngineFactory::selectedDevices() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

uint32_t ScriptedAudioCaptureEngineFactory::lastTapFrames() const {
  std::lock_guard lock(mutex_);
  return tapFrames_;
}

}  // namespace platform
