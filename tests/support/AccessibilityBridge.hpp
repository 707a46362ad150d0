#pragma once

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

#include <memory>
#include <utility>
#include <vector>

namespace parlune::testing {

// Stands in for the desktop's accessibility bridge, an application event filter of its own: it
// keeps every key the window system delivers from its window and hands the window a plain copy
// once its registry answered (handOver), or never when the registry took the key (drop). Made
// before a key monitor, it runs after it, as the bridge does for a monitor made later.
class AccessibilityBridge final : public QObject {
 public:
  AccessibilityBridge() { QCoreApplication::instance()->installEventFilter(this); }
  ~AccessibilityBridge() override { QCoreApplication::instance()->removeEventFilter(this); }

  void handOver() {
    auto kept = std::exchange(kept_, {});
    for (auto& [window, copy] : kept)
      if (window) QCoreApplication::sendEvent(window, copy.get());
  }
  void drop() { kept_.clear(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!event->spontaneous() || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
      return false;
    const auto& key = static_cast<const QKeyEvent&>(*event);
    kept_.emplace_back(watched, std::make_unique<QKeyEvent>(key.type(), key.key(), key.modifiers(), key.text(),
                                                            key.isAutoRepeat(), key.count()));
    return true;
  }

 private:
  std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QKeyEvent>>> kept_;
};

}  // namespace parlune::testing
