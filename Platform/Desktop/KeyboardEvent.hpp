#pragma once

#include <cstdint>

namespace platform {

// What the keyboard layer reports. The flag bits and key codes are the ones the hotkey code
// was written against: device-independent bits per modifier, plus device bits that tell the
// left-hand key of a pair from the right-hand one.
enum class KeyboardEventType : uint32_t {
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  // The tap stopped delivering and has to be re-enabled.
  tapDisabledByTimeout = 0xFFFFFFFE,
  tapDisabledByUserInput = 0xFFFFFFFF,
};

namespace modifierFlags {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;  // Alt
inline constexpr uint64_t command = 0x100000;  // Super
// No X11 keyboard reports an fn key (the keyboard handles it itself); the bit is never set here.
inline constexpr uint64_t function = 0x800000;

inline constexpr uint64_t leftControl = 0x1;
inline constexpr uint64_t leftShift = 0x2;
inline constexpr uint64_t rightShift = 0x4;
inline constexpr uint64_t leftCommand = 0x8;
inline constexpr uint64_t rightCommand = 0x10;
inline constexpr uint64_t leftOption = 0x20;
inline constexpr uint64_t rightOption = 0x40;
inline constexpr uint64_t rightControl = 0x2000;
}  // namespace modifierFlags

namespace keyCodes {
inline constexpr int64_t returnKey = 36;
inline constexpr int64_t escape = 53;
// Every other key is reported as this base plus the X key code, so it never collides with the
// two above. Nothing outside the layer reads these numbers.
inline constexpr int64_t otherBase = 0x10000;
}  // namespace keyCodes

struct KeyboardEvent {
  KeyboardEventType type = KeyboardEventType::keyDown;
  uint64_t flags = 0;   // the modifier flags at the time of the event
  int64_t keyCode = 0;  // for keyDown and keyUp
};

}  // namespace platform
