#pragma once

#include <QAudioDevice>
#include <QByteArray>

#include <cstdint>
#include <optional>

namespace platform {

// Numbers for Qt's audio devices, which Qt names only by an identifier (the sound server's
// source name). A number is given on first sight and kept for the life of the process, so a
// device that comes back gets its old number. Safe from any thread.
struct QtAudioDevices {
  static uint32_t numberFor(const QByteArray& id);
  // The connected input with this number, if any.
  static std::optional<QAudioDevice> input(uint32_t number);
};

}  // namespace platform
