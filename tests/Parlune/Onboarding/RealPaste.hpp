#pragma once

// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>

#include <functional>
#include <optional>
#include <string>

#include "Parlune/Insertion/TextInserter.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/QtClipboard.hpp"
#include "Platform/Desktop/X11Workspace.hpp"

namespace parlune::testing {

// The real paste on this X server: the clipboard, the Ctrl+V keystroke through XTest and the
// look at the focused element, all owned by the test so that they go before the server does.
struct RealPaste {
  platform::X11Workspace workspace;
  platform::QtClipboard clipboard;
  platform::AtspiAccessibility accessibility;
  platform::UnavailableBrowserScripting scripting;
  platform::X11KeySynthesizer keys;
  InsertionServices services;

  explicit RealPaste(const std::string& display) : keys(display) {
    services.workspace = &workspace;
    services.clipboard = &clipboard;
    services.accessibility = &accessibility;
    services.scripting = &scripting;
    services.scheduler = &QtScheduler::main();
    services.postPaste = [this] { keys.sendPaste(); };
    services.ownProcessID = static_cast<std::int32_t>(QCoreApplication::applicationPid());
    services.ownFocusTakesText = [] {
      QObject* focus = QGuiApplication::focusObject();
      if (!QGuiApplication::focusWindow() || !focus) return false;
      QInputMethodQueryEvent query(Qt::ImEnabled);
      QCoreApplication::sendEvent(focus, &query);
      return query.value(Qt::ImEnabled).toBool();
    };
  }
};

struct PasteInserter final : dictation::Inserter {
  explicit PasteInserter(const InsertionServices& services) : inserter(services) {}
  void insert(const std::string& text, std::optional<platform::RunningApplication> into,
              std::function<void(TextInserter::Outcome)> done) override {
    inserter.insert(text, std::move(into), std::move(done));
  }
  TextInserter inserter;
};

}  // namespace parlune::testing
