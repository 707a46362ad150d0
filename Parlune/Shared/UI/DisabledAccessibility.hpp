#pragma once

namespace parlune {

// Makes disabled Qt Quick items tell assistive technology that they are disabled: Qt 6.4 reports
// every item as enabled and sensitive over AT-SPI, whatever its `enabled`. Installs an accessible
// factory that wraps Qt Quick's own interface of an item and adds the disabled state from the
// item's effective `enabled`; all else is Qt Quick's. Call before the views are built; calling
// again keeps the factory in front of Qt Quick's.
void reportDisabledItems();

}  // namespace parlune
