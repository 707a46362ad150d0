#include "Parlune/App/Windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

namespace parlune {

HUDWindow::HUDWindow(HUDModel& model)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint),
      model_(model) {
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
  for (auto changed : {&HUDModel::phaseChanged, &HUDModel::noticeChanged, &HUDModel::tagChanged,
                       &HUDModel::handsFreeChanged})
    connect(&model, changed, this, [this] { refresh(); });
  refresh();
}

QString HUDWindow::phaseText(const HUDModel& model) {
  using K = HUDModel::Phase::Kind;
  switch (model.phase().kind) {
    case K::waitingForAudio: return QStringLiteral("Waiting for audio…");
    case K::listening: return model.handsFree() ? QStringLiteral("Listening (hands-free)") : QStringLiteral("Listening…");
    default: return QString::fromStdString(model.phase().text);
  }
}

void HUDWindow::refresh() {
  main_->setText(phaseText(model_));
  notice_->setText(QString::fromStdString(model_.notice().value_or("")));
  notice_->setVisible(model_.notice().has_value());
  tag_->setText(QString::fromStdString(model_.tag().value_or("")));
  tag_->setVisible(model_.tag().has_value());
}

DownloadCardWindow::DownloadCardWindow()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setWindowTitle("Parlune");
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel;
  label_->setWordWrap(true);
  layout->addWidget(label_);
  auto* buttons = new QHBoxLayout;
  auto* raw = new QPushButton("Use Raw Transcripts");
  auto* retry = new QPushButton("Retry");
  buttons->addWidget(raw);
  buttons->addWidget(retry);
  layout->addLayout(buttons);
  connect(raw, &QPushButton::clicked, this, [this] { if (onUseRawTranscripts) onUseRawTranscripts(); });
  connect(retry, &QPushButton::clicked, this, [this] { if (onRetry) onRetry(); });
}

QString DownloadCardWindow::text(const std::optional<ModelDownload>& download) {
  if (!download) return QStringLiteral("Models are ready");
  const std::string name =
      download->model.kind == ModelDownload::Model::Kind::speech ? std::string("speech model") : download->model.name;
  if (download->failure) return QString::fromStdString("Downloading the " + name + " failed: " + *download->failure);
  if (download->progress)
    return QString::fromStdString("Downloading the " + name + "… " +
                                  std::to_string(static_cast<int>(*download->progress * 100)) + "%");
  return QString::fromStdString("Getting the " + name + " ready…");
}

void DownloadCardWindow::show(const std::optional<ModelDownload>& download) {
  label_->setText(text(download));
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  QWidget::show();
}

void DownloadCardWindow::nudge() { raise(); }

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
