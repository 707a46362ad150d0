#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Audio/AudioInputDevice.hpp"
#include "Platform/Audio/AudioDeviceSystem.hpp"

namespace parlune {

// Keeps the list of input devices and the system default up to date, remembers the device the
// user chose (settingKeys::selectedInputDeviceUID) and decides, at the start of a dictation, which device
// to record from. Main thread only; each change signal fires only when the value changed.
class AudioDeviceManager : public QObject {
  Q_OBJECT
 public:
  // Which device a recording opens.
  struct InputResolution {
    enum class Kind { device, systemDefault, noInput };
    Kind kind = Kind::noInput;
    uint32_t deviceID = 0;  // for `device`

    static InputResolution device(uint32_t id) { return {Kind::device, id}; }
    static InputResolution systemDefault() { return {Kind::systemDefault, 0}; }
    static InputResolution noInput() { return {Kind::noInput, 0}; }
    bool operator==(const InputResolution&) const = default;
  };
  struct Resolved {
    InputResolution resolution;
    bool fellBackToDefault = false;
    bool operator==(const Resolved&) const = default;
  };


  // The system and the settings must outlive the manager.
  explicit AudioDeviceManager(platform::AudioDeviceSystem& system, Settings& settings = Settings::standard(),
                              QObject* parent = nullptr);

  const std::vector<AudioInputDevice>& inputDevices() const { return inputDevices_; }
  const std::optional<AudioInputDevice>& defaultInputDevice() const { return defaultInputDevice_; }
  const std::optional<std::string>& selectedDeviceUID() const { return selectedDeviceUID_; }
  // Saved on every assignment; nothing removes the key.
  void setSelectedDeviceUID(std::optional<std::string> uid);
  bool listening() const { return listening_; }

  void refresh();
  // Refreshes on every change of the property, on the main thread, while the manager exists.
  void addSystemListener(platform::AudioSystemProperty property);
  // Refreshes and installs both listeners unless they are already there.
  void startListening();
  Resolved resolveInputDevice();

  // Natural order of names: case-insensitive, digits compared as numbers.
  static bool nameLess(const std::string& a, const std::string& b);

 signals:
  void inputDevicesChanged();
  void defaultInputDeviceChanged();
  void selectedDeviceUIDChanged();

 private:
  platform::AudioDeviceSystem& system_;
  Settings& settings_;
  std::vector<AudioInputDevice> inputDevices_;
  std::optional<AudioInputDevice> defaultInputDevice_;
  std::optional<std::string> selectedDeviceUID_;
  bool listening_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
