/*
 * Every read is answered from a device list, a default input and a readability flag kept under one
 * mutex; tests change these through the setters. Listeners are stored per property and run only
 * when announce is called, never when a setter changes data.
 */
#include "Platform/Audio/FakeAudioDeviceSystem.hpp"

#include <algorithm>

namespace platform {

std::optional<std::vector<uint32_t>> FakeAudioDeviceSystem::deviceIDs() {
  std::lock_guard lock(mutex_);
  // Only the list read has a failure switch. Per-device reads fail through an empty field or an
  // unknown number.
  if (!listReadable_) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& d : devices_) ids.push_back(d.id);
  return ids;
}

std::optional<uint32_t> FakeAudioDeviceSystem::inputStreamCount(uint32_t device) {
  std::lock_guard lock(mutex_);
  // The stored value may itself be empty, which makes the read fail just as an unknown number
  // does.
  for (const auto& d : devices_)
    if (d.id == device) return d.inputStreams;
  return std::nullopt;
}

std::optional<std::string> FakeAudioDeviceSystem::deviceUID(uint32_t device) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == device) return d.uid;
  return std::nullopt;
}

std::optional<std::string> FakeAudioDeviceSystem::deviceName(uint32_t device) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == device) return d.name;
  return std::nullopt;
}

std::optional<uint32_t> FakeAudioDeviceSystem::defaultInputDevice() {
  std::lock_guard lock(mutex_);
  // Starts at 0, which the interface reads as "no default input"; an empty value makes the read
  // fail.
  return defaultInput_;
}

std::optional<bool> FakeAudioDeviceSystem::isAlive(uint32_t device) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_)
    if (d.id == device) return d.alive;
  return std::nullopt;
}

void FakeAudioDeviceSystem::addListener(AudioSystemProperty property, std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  // The multimap keeps every listener, duplicates included, in insertion order within a property.
  listeners_.emplace(property, std::move(listener));
}

void FakeAudioDeviceSystem::setDevice(Device device) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device.id; });
  // Replacing a device keeps its place, so deviceIDs returns numbers in the same order.
  if (it != devices_.end()) *it = std::move(device);
  else devices_.push_back(std::move(device));
}

void FakeAudioDeviceSystem::removeDevice(uint32_t id) {
  std::lock_guard lock(mutex_);
  // Removing an unknown number does nothing.
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void FakeAudioDeviceSystem::setDevices(std::vector<Device> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeAudioDeviceSystem::setDefaultInput(std::optional<uint32_t> id) {
  std::lock_guard lock(mutex_);
  defaultInput_ = id;
}

void FakeAudioDeviceSystem::setDeviceListReadable(bool readable) {
  std::lock_guard lock(mutex_);
  listReadable_ = readable;
}

void FakeAudioDeviceSystem::announce(AudioSystemProperty property) {
  // Listeners are copied under the lock and called after it is released. A listener can therefore
  // read or add listeners without deadlocking on the non-recursive mutex. Listeners added during a
  // call wait for the next announce.
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(mutex_);
    auto [from, to] = listeners_.equal_range(property);
    for (auto it = from; it != to; ++it) toCall.push_back(it->second);
  }
  for (auto& f : toCall) f();
}

size_t FakeAudioDeviceSystem::listenerCount(AudioSystemProperty property) const {
  std::lock_guard lock(mutex_);
  // Counts registrations, so the same listener added twice counts twice.
  return listeners_.count(property);
}

}  // namespace platform
