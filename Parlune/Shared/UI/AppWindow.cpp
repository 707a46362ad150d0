#include "Parlune/Shared/UI/AppWindow.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QScreen>

#include "Parlune/Shared/UI/QmlGround.hpp"

namespace parlune {

AppWindow::AppWindow() { installQmlGround(*engine()); }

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
  if (event->isAccepted() && willClose) willClose();
}

}  // namespace parlune
