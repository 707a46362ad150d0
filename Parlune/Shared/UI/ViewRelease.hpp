#pragma once

#include <QObject>

namespace parlune {

// Readies a view that is about to go: every popup under it closes and every picker (ComboBox)
// under it lets go of its list, while the whole view is still there. A picker's list items outlive
// the popup they are drawn in when the view is simply destroyed: on their way out they turn visible
// again, and the accessibility bridge, told so while a screen reader listens, reads the half-torn
// picker and the application crashes. Released first, nothing of the view is left to announce.
// Views need not know they are leaving: ViewSlot.qml releases the view it swaps out, AppWindow the
// view of a window that closes or goes. Safe on a null view and twice over. Main thread.
void releaseView(QObject* view);

// releaseView() for QML, as the singleton `Views`.
class Views final : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void release(QObject* view) const { releaseView(view); }
};

}  // namespace parlune
