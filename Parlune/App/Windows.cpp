#include "Parlune/App/Windows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

namespace parlune {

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
