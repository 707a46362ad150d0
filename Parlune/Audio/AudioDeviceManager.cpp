/*
 * Builds the device list and the default device from the platform audio system, announces changes
 * through Qt signals and maps the saved device UID to what a recording opens. refresh is the only
 * place the lists change. It runs from startListening, from resolveInputDevice and from each
 * system listener callback. The selected UID lives in memory and is written to the settings on
 * each assignment.
 */
#include "Parlune/Audio/AudioDeviceManager.hpp"

#include <QString>

#include <algorithm>

namespace parlune {

AudioDeviceManager::AudioDeviceManager(platform::AudioDeviceSystem& system, Settings& settings, QObject* parent)
    : QObject(parent), system_(system), settings_(settings), selectedDeviceUID_(settings.get(settingKeys::selectedInputDeviceUID)) {}

void AudioDeviceManager::setSelectedDeviceUID(std::optional<std::string> uid) {
  // Compared before the move overwrites the member; the save below runs even when nothing changed.
  const bool changed = uid != selectedDeviceUID_;
  selectedDeviceUID_ = std::move(uid);
  settings_.set(settingKeys::selectedInputDeviceUID, selectedDeviceUID_);
  if (changed) emit selectedDeviceUIDChanged();
}

bool AudioDeviceManager::nameLess(const std::string& a, const std::string& b) {
  // Our own comparison rather than the locale's collation: under the C locale (services, CI)
  // collation would neither ignore case nor read numbers.
  const QString x = QString::fromStdString(a).toCaseFolded();
  const QString y = QString::fromStdString(b).toCaseFolded();
  // Example: "Mic 10" vs "mic 2" fold to "mic 10" and "mic 2"; at the digit runs the lengths are 2
  // and 1, so "mic 2" sorts first.
  qsizetype i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (x[i].isDigit() && y[j].isDigit()) {
      qsizetype i2 = i, j2 = j;
      while (i2 < x.size() && x[i2].isDigit()) ++i2;
      while (j2 < y.size() && y[j2].isDigit()) ++j2;
      // Compare the runs as numbers: without leading zeros, the longer one is larger.
      qsizetype ia = i, jb = j;
      while (ia + 1 < i2 && x[ia].digitValue() == 0) ++ia;
      while (jb + 1 < j2 && y[jb].digitValue() == 0) ++jb;
      // Leading zeros are skipped but one digit is kept, so "007" and "7" compare equal and the
      // scan moves past both.
      if (i2 - ia != j2 - jb) return i2 - ia < j2 - jb;
      for (; ia < i2; ++ia, ++jb)
        if (x[ia].digitValue() != y[jb].digitValue()) return x[ia].digitValue() < y[jb].digitValue();
      i = i2;
      j = j2;
      continue;
    }
    if (x[i] != y[j]) return x[i] < y[j];
    ++i;
    ++j;
  }
  // When one side runs out, the side with fewer characters left is less: "mic" sorts before "mic
  // 2", and equal strings give false.
  return x.size() - i < y.size() - j;
}

void AudioDeviceManager::refresh() {
  std::vector<AudioInputDevice> devices;
  if (auto ids = system_.deviceIDs()) {
    for (uint32_t id : *ids) {
      auto streams = system_.inputStreamCount(id);
      // Devices with no input streams, a failed query, or an empty uid or name are left out.
      if (!streams || *streams == 0) continue;
      auto uid = system_.deviceUID(id);
      auto name = system_.deviceName(id);
      if (!uid || uid->empty() || !name || name->empty()) continue;
      devices.push_back({id, *uid, *name});
    }
  }
  // Stable, so names nameLess treats as equal keep the system's order and the comparison below
  // sees no change when nothing changed.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const AudioInputDevice& a, const AudioInputDevice& b) { return nameLess(a.name, b.name); });
  if (devices != inputDevices_) {
    inputDevices_ = std::move(devices);
    emit inputDevicesChanged();
  }

  std::optional<AudioInputDevice> defaultDevice;
  // An id of 0 counts as no default device.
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
  // A callback that outlives the manager finds alive_ gone and skips refresh instead of touching a
  // destroyed object.
  std::weak_ptr<char> alive = alive_;
  system_.addListener(property, [this, alive] {
    if (alive.lock()) refresh();
  });
}

void AudioDeviceManager::startListening() {
  refresh();
  // refresh runs on every call; the listeners are added only once.
  if (listening_) return;
  listening_ = true;
  addSystemListener(platform::AudioSystemProperty::devices);
  addSystemListener(platform::AudioSystemProperty::defaultInputDevice);
}

AudioDeviceManager::Resolved AudioDeviceManager::resolveInputDevice() {
  refresh();
  const bool hasDefault = defaultInputDevice_.has_value();
  const auto fallback = hasDefault ? InputResolution::systemDefault() : InputResolution::noInput();
  // No saved choice: the system default if there is one, else noInput, and no fallback is
  // reported.
  if (!selectedDeviceUID_) return {fallback, false};
  auto it = std::find_if(inputDevices_.begin(), inputDevices_.end(),
                         [&](const AudioInputDevice& d) { return d.uid == *selectedDeviceUID_; });
  // The saved device is not connected, so the fallback is used and reported, even when the
  // fallback is noInput.
  if (it == inputDevices_.end()) return {fallback, true};
  // A chosen device that is also the default opens as systemDefault: a selected UID on id 5 with
  // default id 5 gives systemDefault.
  if (hasDefault && it->id == defaultInputDevice_->id) return {InputResolution::systemDefault(), false};
  return {InputResolution::device(it->id), false};
}

}  // namespace parlune
