/*
 * Answers device queries from Qt's current audio inputs and turns Qt's device identifiers into
 * numbers through QtAudioDevices. Listeners added with addListener are called when the input list
 * or the default input changes. Such a change is noticed either by Qt's signal or by a one-second
 * poll, and both lead to inputsChanged. inputsChanged records the new state, so a poll does not
 * report a change again after the signal already did.
 */
#include "Platform/Audio/QtAudioDeviceSystem.hpp"

#include <QMediaDevices>
#include <QTimer>

#include "Platform/Audio/QtAudioDevices.hpp"

namespace platform {

QtAudioDeviceSystem::QtAudioDeviceSystem() {
  // Parented to this object, so it lives as long as the connection that uses it.
  devices_ = new QMediaDevices(this);
  // Baseline against which inputsChanged decides whether the default moved.
  lastDefault_ = QMediaDevices::defaultAudioInput().id();
  connect(devices_, &QMediaDevices::audioInputsChanged, this, &QtAudioDeviceSystem::inputsChanged);
  // Qt 6.4 does not announce every change of the sound server's sources (a removed source goes
  // unreported), so the list is also compared once a second.
  lastInputs_ = inputIDs();
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, [this] {
    // The ID lists are compared in order, so a reordering alone also counts as a change.
    if (inputIDs() != lastInputs_ || QMediaDevices::defaultAudioInput().id() != lastDefault_) inputsChanged();
  });
  poll->start(1000);
}

QList<QByteArray> QtAudioDeviceSystem::inputIDs() {
  QList<QByteArray> ids;
  for (const auto& device : QMediaDevices::audioInputs()) ids.append(device.id());
  return ids;
}

QtAudioDeviceSystem::~QtAudioDeviceSystem() = default;

std::optional<std::vector<uint32_t>> QtAudioDeviceSystem::deviceIDs() {
  std::vector<uint32_t> ids;
  // numberFor gives a number to any device seen for the first time, so listing also registers new
  // devices.
  for (const auto& device : QMediaDevices::audioInputs()) ids.push_back(QtAudioDevices::numberFor(device.id()));
  return ids;
}

std::optional<uint32_t> QtAudioDeviceSystem::inputStreamCount(uint32_t device) {
  // A number that was never given or whose device is gone yields 0.
  return QtAudioDevices::input(device) ? 1u : 0u;
}

std::optional<std::string> QtAudioDeviceSystem::deviceUID(uint32_t device) {
  auto d = QtAudioDevices::input(device);
  // A device with an empty identifier is reported as having no UID.
  if (!d || d->id().isEmpty()) return std::nullopt;
  return d->id().toStdString();
}

std::optional<std::string> QtAudioDeviceSystem::deviceName(uint32_t device) {
  auto d = QtAudioDevices::input(device);
  if (!d) return std::nullopt;
  return d->description().toStdString();
}

std::optional<uint32_t> QtAudioDeviceSystem::defaultInputDevice() {
  const QAudioDevice device = QMediaDevices::defaultAudioInput();
  // 0 stands for no default, since device numbers start at 1.
  if (device.isNull()) return 0u;
  return QtAudioDevices::numberFor(device.id());
}

std::optional<bool> QtAudioDeviceSystem::isAlive(uint32_t device) {
  // Numbers outlive their devices, so a device is alive only while Qt lists it as an input.
  return QtAudioDevices::input(device).has_value();
}

void QtAudioDeviceSystem::addListener(AudioSystemProperty property, std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  // Several listeners may share one property, and none are ever removed.
  listeners_.emplace(property, std::move(listener));
}

void QtAudioDeviceSystem::inputsChanged() {
  // Qt reports list and default changes with one signal; tell the default's listeners only when
  // the default really moved.
  const QByteArray current = QMediaDevices::defaultAudioInput().id();
  const bool defaultMoved = current != lastDefault_;
  lastDefault_ = current;
  lastInputs_ = inputIDs();
  // Listeners are copied out and called after the lock is released, so a listener that calls
  // addListener does not deadlock.
  std::vector<std::function<void()>> toCall;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [property, listener] : listeners_)
      if (property == AudioSystemProperty::devices || defaultMoved) toCall.push_back(listener);
  }
  for (auto& f : toCall) f();
}

}  // namespace platform
