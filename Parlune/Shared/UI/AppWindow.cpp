#include "Parlune/Shared/UI/AppWindow.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>

#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/ViewRelease.hpp"

namespace parlune {

AppWindow::AppWindow() { installQmlGround(*engine()); }

// Quitting, or an owner letting go of its window: the view is released before it goes.
AppWindow::~AppWindow() { releaseView(rootObject()); }

void AppWindow::load(const QUrl& url, const QString& property, QObject* model) {
  setInitialProperties({{property, QVariant::fromValue(model)}});
  setSource(url);
  for (const auto& error : errors()) qWarning("%s", qPrintable(error.toString()));
}

void AppWindow::centre(QSize size) {
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
    setPosition(s->availableGeometry().center() - QPoint(size.width() / 2, size.height() / 2));
}

void AppWindow::bringToFront() {
  show();
  raise();
  requestActivate();
}

void AppWindow::closeEvent(QCloseEvent* event) {
  QQuickView::closeEvent(event);
  if (!event->isAccepted()) return;
  // Whatever the view shows, it is released before the window goes, whichever road closed it.
  releaseView(rootObject());
  if (willClose) willClose();
}

}  // namespace parlune
