/*
 * Gives each Qt device identifier a lasting number, using two maps under one mutex: one from
 * identifier to number and one from number to identifier. Both maps are filled in the same step,
 * so each is the inverse of the other.
 */
#include "Platform/Audio/QtAudioDevices.hpp"

#include <QMediaDevices>

#include <map>
#include <mutex>

namespace platform {
namespace {

struct Numbers {
  std::mutex mutex;
  std::map<QByteArray, uint32_t> byID;
  std::map<uint32_t, QByteArray> byNumber;
  uint32_t next = 1;  // 0 means "no device"
};

Numbers& numbers() {
  static Numbers n;
  return n;
}

}  // namespace

uint32_t QtAudioDevices::numberFor(const QByteArray& id) {
  auto& n = numbers();
  std::lock_guard lock(n.mutex);
  // emplace keeps an existing entry, so a known identifier returns its old number, and next
  // advances only on insertion.
  auto [it, inserted] = n.byID.emplace(id, n.next);
  if (inserted) n.byNumber.emplace(n.next++, id);
  return it->second;
}

std::optional<QAudioDevice> QtAudioDevices::input(uint32_t number) {
  QByteArray id;
  {
    auto& n = numbers();
    std::lock_guard lock(n.mutex);
    auto it = n.byNumber.find(number);
    if (it == n.byNumber.end()) return std::nullopt;
    id = it->second;
  }
  // The identifier is copied out first so that Qt is queried without holding the lock.
  for (const auto& device : QMediaDevices::audioInputs())
    if (device.id() == id) return device;
  return std::nullopt;
}

}  // namespace platform
