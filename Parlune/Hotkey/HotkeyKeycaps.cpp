/*
 * Turns each keycap of the hotkey into a QVariantMap for QML, with pressed worked out by
 * Keycap::isPressed against the held flags.
 */
#include "Parlune/Hotkey/HotkeyKeycaps.hpp"

#include <QString>
#include <QVariantMap>

namespace parlune {

QVariantList keycapList(const Hotkey& hotkey, uint64_t heldFlags) {
  QVariantList caps;
  for (const auto& cap : hotkey.keycaps()) {
    caps.append(QVariantMap{{"symbol", QString::fromStdString(cap.symbol)},
                            {"name", QString::fromStdString(cap.name)},
                            {"pressed", cap.isPressed(heldFlags)}});
  }
  return caps;
}

}  // namespace parlune
