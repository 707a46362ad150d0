/*
 * A welcome window with a wrapped greeting and a Get Started button; each close, by the button or
 * by the window frame, accepts the event and then runs onClose.
 */
#include "Parlune/App/Windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

namespace parlune {


WelcomeWindow::WelcomeWindow() {
  setWindowTitle("Welcome to Parlune");
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(
      "Parlune turns your speech into text in any application, on this computer.\n"
      "Hold the hotkey, speak, and let go.");
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* start = new QPushButton("Get Started");
  layout->addWidget(start);
  // The button goes through close(), so it takes the same closeEvent path as the window's own
  // close control.
  connect(start, &QPushButton::clicked, this, [this] { close(); });
}

void WelcomeWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClose) onClose();
}

}  // namespace parlune
