/*
 * Reports whether the system itself claims the fn key, so the settings view can warn about it, and
 * opens the keyboard settings. The reader comes from the caller or defaults to Hotkey's reading;
 * it runs once at construction and again on each activation, and reread signals only when the
 * value flips.
 */
#include "Parlune/MainWindow/Settings/GlobeKeyWarning.hpp"

#include <QGuiApplication>

#include "Parlune/Hotkey/Hotkey.hpp"

namespace parlune {

GlobeKeyWarning::GlobeKeyWarning(Reader systemUsesFunctionKey, QObject* parent)
    : QObject(parent),
      read_(systemUsesFunctionKey ? std::move(systemUsesFunctionKey) : Reader([] { return Hotkey::systemUsesFunctionKey(); })),
      systemActs_(read_()) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) reread();
    });
  }
}

void GlobeKeyWarning::reread() {
  const bool now = read_();
  if (now == systemActs_) return;
  systemActs_ = now;
  emit systemActsChanged();
}

void GlobeKeyWarning::openKeyboardSettings() { Hotkey::openKeyboardSettings(); }

}  // namespace parlune
