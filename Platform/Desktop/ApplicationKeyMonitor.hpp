#pragma once

#include <QObject>

#include <functional>

#include "Platform/Desktop/KeyboardEvent.hpp"
#include "Platform/Desktop/ModifierTracker.hpp"

namespace platform {

// Watches the key events addressed to the application's own windows (not the desktop's) and
// reports modifier changes and key presses with the same flags and key codes as the global
// tap. The handler may swallow a key press. Lives on the main thread while installed.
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
  Handler handler_;
  ModifierTracker modifiers_;
};

}  // namespace platform
