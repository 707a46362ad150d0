#include "Parlune/Audio/AudioDeviceManager.hpp"

#include <QCollator>
#include <QString>

#include <algorithm>

namespace parlune {

AudioDeviceManager::AudioDeviceManager(platform::AudioDeviceSystem& system, Settings& settings, QObject* parent)
    : QObject(parent), system_(system), settings_(settings), selectedDeviceUID_(settings.string(selectedDeviceKey)) {}

void AudioDeviceManager::setSelectedDeviceUID(std::optional<std::string> uid) {
  const bool changed = uid != selectedDeviceUID_;
  selectedDeviceUID_ = std::move(uid);
  if (selectedDeviceUID_) settings_.setString(selectedDeviceKey, *selectedDeviceUID_);
  else settings_.remove(selectedDeviceKey);
  if (changed) emit selectedDeviceUIDChanged();
}

bool AudioDeviceManager::nameLess(const std::string& a, const std::string& b) {
  static const QCollator collator = [] {
    QCollator c;
    c.setNumericMode(true);
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
}

void AudioDeviceManager::refresh() {
  std::vector<AudioInputDevice> devices;
  if (auto ids = system_.deviceIDs()) {
    for (uint32_t id : *ids) {
      auto streams = system_.inputStreamCount(id);
      if (!streams || *streams == 0) continue;
      auto uid = system_.deviceUID(id);
      auto name = system_.deviceName(id);
      if (!uid || uid->empty() || !name || name->empty()) continue;
      devices.push_back({id, *uid, *name});
    }
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const AudioInputDevice& a, const AudioInputDevice& b) { return nameLess(a.name, b.name); });
  if (devices != inputDevices_) {
    inputDevices_ = std::move(devices);
    emit inputDevicesChanged();
  }

  std::optional<AudioInputDevice> defaultDevice;
  if (auto id = system_.defaultInputDevice(); id && *id != 0) {
    auto uid = system_.deviceUID(*id);
    auto name = system_.deviceName(*id);
    if (uid && !uid->empty() && name && !name->empty()) defaultDevice = AudioInputDevice{*id, *uid, *name};
  }
  if (defaultDevice != defaultInputDevice_) {
    defaultInputDevice_ = std::move(defaultDevice);
    emit defaultInputDeviceChanged();
  }
}

void AudioDeviceManager::addSystemListener(platform::AudioSystemProperty property) {
  std::weak_ptr<char> alive = alive_;
  system_.addListener(property, [this, alive] {
    if (alive.lock()) refresh();
  });
}

void AudioDeviceManager::startListening() {
  refresh();
  if (listening_) return;
  listening_ = true;
  addSystemListener(platform::AudioSystemProperty::devices);
  addSystemListener(platform::AudioSystemProperty::defaultInputDevice);
}

AudioDeviceManager::Resolved AudioDeviceManager::resolveInputDevice() {
  refresh();
  const bool hasDefault = defaultInputDevice_.has_value();
  const auto fallback = hasDefault ? InputResolution::systemDefault() : InputResolution::noInput();
  if (!selectedDeviceUID_) return {fallback, false};
  auto it = std::find_if(inputDevices_.begin(), inputDevices_.end(),
                         [&](const AudioInputDevice& d) { return d.uid == *selectedDeviceUID_; });
  if (it == inputDevices_.end()) return {fallback, true};
  if (hasDefault && it->id == defaultInputDevice_->id) return {InputResolution::systemDefault(), false};
  return {InputResolution::device(it->id), false};
}

}  // namespace parlune
