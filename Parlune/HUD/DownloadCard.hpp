#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace parlune {

struct ModelDownload {
  struct Model {
    enum class Kind { speech, cleanup };
    Kind kind = Kind::speech;
    std::string name;  // cleanup engine's display name
    bool operator==(const Model&) const = default;
  };
  Model model;
  std::optional<double> progress;
  std::optional<int64_t> size;
  std::optional<std::string> failure;
  bool operator==(const ModelDownload&) const = default;
};

class DownloadCardPanel {
 public:
  virtual ~DownloadCardPanel() = default;
  virtual void show(const std::optional<ModelDownload>& download) = 0;
  virtual void nudge() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
  std::function<void()> onUseRawTranscripts;
  std::function<void()> onRetry;
};

// The floating model-download card.
class DownloadCard {
 public:
  enum class Reason { started, hotkeyPressed };
  using PanelFactory = std::function<std::unique_ptr<DownloadCardPanel>()>;
  DownloadCard(std::function<std::optional<ModelDownload>()> download, PanelFactory makePanel);

  void show(Reason reason);
  void hide();
  // Redraws the card with the current download while it shows.
  void refresh();
  bool isVisible() const { return panel_ && panel_->isVisible(); }
  int nudges() const { return nudges_; }

  std::function<void()> onUseRawTranscripts;
  std::function<void()> onRetry;

 private:
  std::function<std::optional<ModelDownload>()> download_;
  PanelFactory makePanel_;
  std::unique_ptr<DownloadCardPanel> panel_;
  int nudges_ = 0;
};

}  // namespace parlune
