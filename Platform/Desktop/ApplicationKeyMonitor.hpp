#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Desktop/KeyboardEvent.hpp"
#include "Platform/Desktop/ModifierTracker.hpp"

class QKeyEvent;

namespace platform {

// Watches the key events addressed to the application's own windows (not the desktop's) and
// reports modifier changes and key presses with the same flags and key codes as the global
// tap. The handler may swallow a key press. Lives on the main thread while installed. Each key
// reaches the handler once, as it arrives: also when another application filter is installed
// while it is being filtered (Qt then hands it to the filters after the new one a second time),
// and when a filter after this one keeps it from its window and hands the window a copy later
// (the accessibility bridge does, until its registry answered), so a release frees its key at
// once.
class ApplicationKeyMonitor final : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const KeyboardEvent&)>;

  // Installs itself on the application at once; removed when destroyed.
  explicit ApplicationKeyMonitor(Handler handler, QObject* parent = nullptr);
  ~ApplicationKeyMonitor() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Passed;
  bool handle(QEvent* event);
  // Whether the key is a kept-back key handed over again, which then no longer counts as kept back.
  bool isHandedOver(const QKeyEvent& key);

  Handler handler_;
  ModifierTracker modifiers_;
  // A key event as the window system delivered it.
  struct Key {
    QEvent::Type type;
    int key;
  };
  // The event last let through, until it reaches the filters of its window; the same one before
  // then is the repeat. Told apart by more than its address: the window system makes each of its
  // events where the one before was, and a filter after this one may keep that one back for good.
  struct Passing {
    const QEvent* event = nullptr;
    QEvent::Type type = QEvent::None;
    bool spontaneous = false;
    int key = 0;
    quint32 scanCode = 0;
    quint64 timestamp = 0;
    bool operator==(const Passing&) const = default;
  };
  static Passing passingOf(const QEvent* event);
  std::optional<Passing> passing_;
  // Keys let through that a later filter kept from their window, oldest first: the copies it may
  // hand over later are already counted.
  std::deque<Key> keptBack_;
  // A filter on each window seen, run after the application's filters.
  std::unique_ptr<QObject> passed_;
  std::vector<QPointer<QObject>> windows_;
};

}  // namespace platform
