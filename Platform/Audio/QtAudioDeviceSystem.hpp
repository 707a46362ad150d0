#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <map>
#include <mutex>

#include "Platform/Audio/AudioDeviceSystem.hpp"

class QMediaDevices;

namespace platform {

// The device system over Qt Multimedia (PulseAudio or PipeWire's PulseAudio service). Qt lists
// only devices that record, so every listed device has one input stream; monitors of outputs are
// not listed. Create it on the main thread: listeners run there.
class QtAudioDeviceSystem final : public QObject, public AudioDeviceSystem {
  Q_OBJECT
 public:
  QtAudioDeviceSystem();
  ~QtAudioDeviceSystem() override;

  std::optional<std::vector<uint32_t>> deviceIDs() override;
  std::optional<uint32_t> inputStreamCount(uint32_t device) override;
  std::optional<std::string> deviceUID(uint32_t device) override;
  std::optional<std::string> deviceName(uint32_t device) override;
  std::optional<uint32_t> defaultInputDevice() override;
  std::optional<bool> isAlive(uint32_t device) override;
  void addListener(AudioSystemProperty property, std::function<void()> listener) override;

 private:
  void inputsChanged();
  static QList<QByteArray> inputIDs();

  QMediaDevices* devices_ = nullptr;
  QByteArray lastDefault_;
  QList<QByteArray> lastInputs_;
  std::mutex mutex_;
  std::multimap<AudioSystemProperty, std::function<void()>> listeners_;
};

}  // namespace platform
