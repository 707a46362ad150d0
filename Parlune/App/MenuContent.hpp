#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;

namespace parlune {

// The tray menu as a list of items built from the controller's state; `populate` turns it into
// native menu entries. Built again whenever the menu opens or the state changes.
struct MenuItem {
  enum class Kind { text, button, toggle, separator, submenu };
  Kind kind = Kind::text;
  std::string title;
  bool enabled = true;
  bool checked = false;
  std::string shortcut;
  std::function<void()> action;
  std::function<void(bool)> toggled;
  std::vector<MenuItem> children;
};

class MenuContent {
 public:
  MenuContent(DictationController& controller, std::function<void()> openMainWindow,
              std::function<void()> quit, std::function<void(const std::string&)> copyText);

  std::vector<MenuItem> items() const;
  void populate(QMenu& menu) const;
  // The line under the cleanup toggle, or nothing.
  std::optional<std::string> cleanupNote() const;
  std::string systemDefaultLabel() const;

 private:
  DictationController& controller_;
  std::function<void()> openMainWindow_;
  std::function<void()> quit_;
  std::function<void(const std::string&)> copyText_;
};

}  // namespace parlune
