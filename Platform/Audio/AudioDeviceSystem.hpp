#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The two properties of the audio system that callers watch.
enum class AudioSystemProperty { devices, defaultInputDevice };

// The machine's audio devices, read property by property so that a caller decides what an
// unreadable property means. Devices are numbered; a number is valid while its device is
// connected and is never reused for another device within the process. Reads are safe from any
// thread.
class AudioDeviceSystem {
 public:
  virtual ~AudioDeviceSystem() = default;

  // Every device number, or nothing when the list cannot be read.
  virtual std::optional<std::vector<uint32_t>> deviceIDs() = 0;
  // How many input streams the device has, or nothing when that cannot be read.
  virtual std::optional<uint32_t> inputStreamCount(uint32_t device) = 0;
  // The persistent identifier and the display name, or nothing when unreadable.
  virtual std::optional<std::string> deviceUID(uint32_t device) = 0;
  virtual std::optional<std::string> deviceName(uint32_t device) = 0;
  // The default input's number (0: none), or nothing when it cannot be read.
  virtual std::optional<uint32_t> defaultInputDevice() = 0;
  // Whether the device is still connected, or nothing when that cannot be read.
  virtual std::optional<bool> isAlive(uint32_t device) = 0;

  // Calls `listener` on the main thread after every change of the property. Listeners stay
  // for the life of the system object.
  virtual void addListener(AudioSystemProperty property, std::function<void()> listener) = 0;
};

}  // namespace platform
