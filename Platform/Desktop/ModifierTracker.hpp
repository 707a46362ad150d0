#pragma once

#include <array>
#include <cstdint>

namespace platform {

// Turns presses and releases of modifier keys (X keysyms) into the layer's modifier flags.
// Counts each side separately, so two keys with the same keysym (or a lost release on the
// other side) do not clear a key that is still down.
class ModifierTracker {
 public:
  // True when the keysym is a modifier key the hotkey can use.
  static bool isModifier(unsigned long keysym);

  // Apply one press or release; answers whether the flags changed.
  bool press(unsigned long keysym) { return update(keysym, +1); }
  bool release(unsigned long keysym) { return update(keysym, -1); }
  void clear() { counts_.fill(0); }

  uint64_t flags() const;

 private:
  bool update(unsigned long keysym, int delta);
  // One slot per device bit: control, shift, command and option, left and right.
  std::array<int, 8> counts_{};
};

// The layer's key code of a non-modifier key, from its keysym and X key code.
int64_t keyCodeFor(unsigned long keysym, unsigned int xKeyCode);

}  // namespace platform
