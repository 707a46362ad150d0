/*
 * Builds the process-wide set of real desktop backends once, and tells whether the focused widget
 * in our own Qt windows accepts typed text. The backends are function-local statics, so they are
 * made on the first call to `live()` and kept until exit. The returned struct only points at them.
 */
#include "Parlune/Insertion/InsertionServices.hpp"

#include <unistd.h>

#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QWindow>

#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/QtClipboard.hpp"
#include "Platform/Desktop/X11Workspace.hpp"

namespace parlune {
namespace {

// Our own focused widget takes text when it accepts input-method text (line edits, text areas,
// text inputs in QML alike).
bool qtFocusTakesText() {
  // With no focused window of ours, no widget of ours can hold keyboard focus, so the answer is
  // false before any focus object is asked.
  if (!QGuiApplication::focusWindow()) return false;
  QObject* focus = QGuiApplication::focusObject();
  if (!focus) return false;
  // The focus object is asked through an input-method query. A widget that does not answer leaves
  // the value invalid, and `toBool` reads that as false.
  QInputMethodQueryEvent query(Qt::ImEnabled);
  QCoreApplication::sendEvent(focus, &query);
  return query.value(Qt::ImEnabled).toBool();
}

}  // namespace

InsertionServices& InsertionServices::live() {
  // The lambda runs once under C++ static-initialisation rules. `postPaste` reaches the key
  // synthesizer as a static, without capturing it, so the callback stays valid after this lambda
  // returns.
  static InsertionServices services = [] {
    static platform::X11Workspace workspace;
    static platform::QtClipboard clipboard;
    static platform::AtspiAccessibility accessibility;
    static platform::UnavailableBrowserScripting scripting;
    static platform::X11KeySynthesizer keys;
    InsertionServices s;
    s.workspace = &workspace;
    s.clipboard = &clipboard;
    s.accessibility = &accessibility;
    s.scripting = &scripting;
    s.scheduler = &QtScheduler::main();
    s.postPaste = [] { keys.sendPaste(); };
    s.ownProcessID = static_cast<std::int32_t>(getpid());
    s.ownFocusTakesText = qtFocusTakesText;
    return s;
  }();
  return services;
}

}  // namespace parlune
