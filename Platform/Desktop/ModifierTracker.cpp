/*
 * Maps X modifier keysyms onto eight counted slots, each pairing a side-neutral modifier bit with
 * a left or right device bit, and builds the flag word from every slot whose count is above zero.
 * keyCodeFor gives non-modifier keys their key codes.
 */
#include "Platform/Desktop/ModifierTracker.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cstddef>

#include "Platform/Desktop/KeyboardEvent.hpp"

namespace platform {
namespace {

struct Slot {
  uint64_t modifier;
  uint64_t device;
};

// Entry order must match the indexes slotFor returns.
constexpr std::array<Slot, 8> kSlots = {{
    {modifierFlags::control, modifierFlags::leftControl},
    {modifierFlags::control, modifierFlags::rightControl},
    {modifierFlags::shift, modifierFlags::leftShift},
    {modifierFlags::shift, modifierFlags::rightShift},
    {modifierFlags::option, modifierFlags::leftOption},
    {modifierFlags::option, modifierFlags::rightOption},
    {modifierFlags::command, modifierFlags::leftCommand},
    {modifierFlags::command, modifierFlags::rightCommand},
}};

int slotFor(unsigned long keysym) {
  switch (keysym) {
    case XK_Control_L: return 0;
    case XK_Control_R: return 1;
    case XK_Shift_L: return 2;
    case XK_Shift_R: return 3;
    // Alt and Meta on the same side share one slot.
    case XK_Alt_L:
    case XK_Meta_L: return 4;
    // Right Alt is AltGr on many layouts; it is still the right-hand option key.
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift: return 5;
    case XK_Super_L:
    case XK_Hyper_L: return 6;
    case XK_Super_R:
    case XK_Hyper_R: return 7;
    default: return -1;
  }
}

}  // namespace

bool ModifierTracker::isModifier(unsigned long keysym) { return slotFor(keysym) >= 0; }

bool ModifierTracker::update(unsigned long keysym, int delta) {
  const int slot = slotFor(keysym);
  if (slot < 0) return false;
  const uint64_t before = flags();
  // Clamped at zero, so a surplus release cannot leave the count negative and hide a later press.
  counts_[slot] = std::max(0, counts_[slot] + delta);
  // A second press on an already held slot changes no flag, so this answers false.
  return flags() != before;
}

uint64_t ModifierTracker::flags() const {
  uint64_t f = 0;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    // Left Control alone gives control | leftControl = 0x40000 | 0x1 = 0x40001.
    if (counts_[i] > 0) f |= kSlots[i].modifier | kSlots[i].device;
  }
  return f;
}

int64_t keyCodeFor(unsigned long keysym, unsigned int xKeyCode) {
  switch (keysym) {
    case XK_Escape: return keyCodes::escape;
    case XK_Return:
    case XK_KP_Enter: return keyCodes::returnKey;
    // An X key code of 38 becomes 0x10000 + 38 = 65574.
    default: return keyCodes::otherBase + xKeyCode;
  }
}

}  // namespace platform
