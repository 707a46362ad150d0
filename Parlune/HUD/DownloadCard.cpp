#include "Parlune/HUD/DownloadCard.hpp"

namespace parlune {

DownloadCard::DownloadCard(std::function<std::optional<ModelDownload>()> download, PanelFactory makePanel)
    : download_(std::move(download)), makePanel_(std::move(makePanel)) {}

void DownloadCard::show(Reason reason) {
  if (isVisible() && reason == Reason::hotkeyPressed) {
    ++nudges_;
    panel_->nudge();
    return;
  }
  if (!panel_ && makePanel_) {
    panel_ = makePanel_();
    if (panel_) {
      panel_->onUseRawTranscripts = [this] { if (onUseRawTranscripts) onUseRawTranscripts(); };
      panel_->onRetry = [this] { if (onRetry) onRetry(); };
    }
  }
  if (panel_) panel_->show(download_ ? download_() : std::nullopt);
}

void DownloadCard::hide() {
  if (panel_) panel_->hide();
}

void DownloadCard::refresh() {
  if (isVisible()) panel_->show(download_ ? download_() : std::nullopt);
}

}  // namespace parlune
