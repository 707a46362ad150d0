#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

#include "Platform/Desktop/KeyboardEvent.hpp"
#include "Platform/Desktop/ModifierTracker.hpp"

namespace platform {

// Watches the key events addressed to the application's own windows (not the desktop's) and
// reports modifier changes and key presses with the same flags and key codes as the global
// tap. The handler may swallow a key press. Lives on the main thread while installed. Each event
// reaches the handler once, even when another application filter is installed while it is being
// filtered (Qt then hands it to the filters after the new one a second time).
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

  Handler handler_;
  ModifierTracker modifiers_;
  // The event last let through that has not yet reached the filters of its window; the same one
  // before then is the repeat.
  const QEvent* passing_ = nullptr;
  QEvent::Type passingType_ = QEvent::None;
  // A filter on each window seen, run after the application's filters.
  std::unique_ptr<QObject> passed_;
  std::vector<QPointer<QObject>> windows_;
};

}  // namespace platform
