#include "Parlune/App/Windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

namespace parlune {

HUDWindow::HUDWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setObjectName("ParluneHUD");
  setStyleSheet("#ParluneHUD { background: rgba(20,20,22,230); border-radius: 10px; } QLabel { color: white; }");
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  main_ = new QLabel;
  tag_ = new QLabel;
  tag_->setStyleSheet("QLabel { background: rgb(28,158,117); border-radius: 6px; padding: 1px 6px; }");
  top->addWidget(main_, 1);
  top->addWidget(tag_);
  notice_ = new QLabel;
  notice_->setStyleSheet("QLabel { color: rgb(200,200,200); }");
  layout->addLayout(top);
  layout->addWidget(notice_);
}

QString HUDWindow::phaseText(const HUDModel& model) {
  using K = HUDModel::Phase::Kind;
  switch (model.phase.kind) {
    case K::waitingForAudio: return QStringLiteral("Waiting for audio…");
    case K::listening: return model.handsFree ? QStringLiteral("Listening (hands-free)") : QStringLiteral("Listening…");
    default: return QString::fromStdString(model.phase.text);
  }
}

void HUDWindow::show(const HUDModel& model, HUDPosition position) {
  update(model);
  place(position);
  QWidget::show();
  raise();
}

void HUDWindow::update(const HUDModel& model) {
  main_->setText(phaseText(model));
  notice_->setText(QString::fromStdString(model.notice.value_or("")));
  notice_->setVisible(model.notice.has_value());
  tag_->setText(QString::fromStdString(model.tag.value_or("")));
  tag_->setVisible(model.tag.has_value());
  adjustSize();
}

void HUDWindow::place(HUDPosition position) {
  adjustSize();
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const int x = area.center().x() - width() / 2;
  const int y = position == HUDPosition::bottom ? area.bottom() - height() - 48 : area.top() + 24;
  move(x, y);
}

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
  connect(start, &QPushButton::clicked, this, [this] { close(); });
}

void WelcomeWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClose) onClose();
}

}  // namespace parlune
