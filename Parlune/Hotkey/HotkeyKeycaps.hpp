#pragma once

#include <QVariantList>

#include <cstdint>

#include "Parlune/Hotkey/Hotkey.hpp"

namespace parlune {

// What HotkeyKeycaps.qml draws: one map {symbol, name, pressed} per cap of `hotkey`, in display
// order, lit when its key is down in the raw event flags `heldFlags` (0 lights none).
QVariantList keycapList(const Hotkey& hotkey, uint64_t heldFlags);

}  // namespace parlune
