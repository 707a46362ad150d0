#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QThread>

#include <mutex>
#include <optional>

#include "Platform/Audio/AudioCaptureEngine.hpp"

class QAudioSource;
class QIODevice;
class QMediaDevices;

namespace platform {

// Capture over Qt Multimedia's audio source, which runs on a thread of its own with an event
// loop. The source records in the device's preferred rate and channel count, as 32-bit float
// when the device takes it (else 16-bit), and every `framesPerBuffer` frames go to the tap.
class QtAudioCaptureEngine final : public AudioCaptureEngine {
 public:
  QtAudioCaptureEngine();
  ~QtAudioCaptureEngine() override;

  int32_t selectInputDevice(uint32_t device) override;
  void installTap(uint32_t framesPerBuffer, Tap tap) override;
  void removeTap() override;
  void start() override;
  void stop() override;
  void setConfigurationChangeHandler(std::function<void()> handler) override;

  // Status of selectInputDevice for a number that names no connected input.
  static constexpr int32_t deviceNotFound = -10851;

 private:
  class Worker;
  void notifyConfigurationChange();
  void deliver(const sonalith::PcmBuffer& buffer);

  QThread thread_;
  Worker* worker_ = nullptr;
  std::optional<QAudioDevice> selected_;
  uint32_t framesPerBuffer_ = 1024;
  std::mutex mutex_;
  Tap tap_;
  std::function<void()> onChange_;
};

class QtAudioCaptureEngineFactory final : public AudioCaptureEngineFactory {
 public:
  std::unique_ptr<AudioCaptureEngine> makeEngine() override { return std::make_unique<QtAudioCaptureEngine>(); }
};

}  // namespace platform
