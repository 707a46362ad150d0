#pragma once

#include <map>
#include <mutex>

#include "Platform/Audio/AudioDeviceSystem.hpp"

namespace platform {

// The device system of unit tests: devices and failures are set by hand, and listeners run when
// the test announces a change (synchronously, on the test's thread).
class FakeAudioDeviceSystem final : public AudioDeviceSystem {
 public:
  struct Device {
    uint32_t id = 0;
    std::optional<std::string> uid;   // nothing: the read fails
    std::optional<std::string> name;  // nothing: the read fails
    std::optional<uint32_t> inputStreams = 1;  // nothing: the read fails
    bool alive = true;
  };

  std::optional<std::vector<uint32_t>> deviceIDs() override;
  std::optional<uint32_t> inputStreamCount(uint32_t device) override;
  std::optional<std::string> deviceUID(uint32_t device) override;
  std::optional<std::string> deviceName(uint32_t device) override;
  std::optional<uint32_t> defaultInputDevice() override;
  std::optional<bool> isAlive(uint32_t device) override;
  void addListener(AudioSystemProperty property, std::function<void()> listener) override;

  // Replaces or adds the device with this number.
  void setDevice(Device device);
  void removeDevice(uint32_t id);
  void setDevices(std::vector<Device> devices);
  // Nothing makes the read fail.
  void setDefaultInput(std::optional<uint32_t> id);
  void setDeviceListReadable(bool readable);
  // Runs the listeners of the property, as the system does after a change.
  void announce(AudioSystemProperty property);
  size_t listenerCount(AudioSystemProperty property) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::optional<uint32_t> defaultInput_ = 0;
  bool listReadable_ = true;
  std::multimap<AudioSystemProperty, std::function<void()>> listeners_;
};

}  // namespace platform
