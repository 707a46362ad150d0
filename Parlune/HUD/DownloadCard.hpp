#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Shared/Scheduler.hpp"

namespace parlune {

class DownloadCardPresenter;

// The one download the card shows. The card keeps none: its view asks the supplier each time.
struct ModelDownload {
  struct Model {
    enum class Kind { speech, cleanup };
    Kind kind = Kind::speech;
    std::string name;  // cleanup engine's display name
    bool operator==(const Model&) const = default;
  };
  Model model;
  // 0 to 1; absent while the work cannot be measured yet.
  std::optional<double> progress;
  // Total bytes; absent when the owner knows no total.
  std::optional<int64_t> size;
  // Message of a download that failed.
  std::optional<std::string> failure;
  bool operator==(const ModelDownload&) const = default;
};

// Why the card is up and how often the user pressed the hotkey at it. Main thread; each signal
// fires only when its value changed.
class DownloadCardModel final : public QObject {
  Q_OBJECT
 public:
  enum class Reason { started, hotkeyPressed };

  Reason reason() const { return reason_; }
  void setReason(Reason reason);
  // Grows by one per hotkey press at a visible card, each making the card shake; never reset.
  int nudges() const { return nudges_; }
  void setNudges(int nudges);

 signals:
  void reasonChanged();
  void nudgesChanged();

 private:
  Reason reason_ = Reason::started;
  int nudges_ = 0;
};

// The window the card draws in: borderless, above everything, never focused, clickable only on
// the drawn card. The application's is a floating panel with the card view; tests record the calls.
class DownloadCardPanel {
 public:
  virtual ~DownloadCardPanel() = default;
  // Ordered in (also while fading out).
  virtual bool isVisible() const = 0;
  // The size the view asks for, margins included.
  virtual QSizeF fittingSize() const = 0;
  virtual void setFrame(const QRectF& frame) = 0;
  virtual void setAlpha(double alpha) = 0;
  // Fades from the current alpha to `alpha` over `duration`.
  virtual void animateAlpha(double alpha, Scheduler::Duration duration) = 0;
  // In front of every window, without taking focus.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
};

class ScreenProvider;

// The floating card that follows a model download and offers raw pasting: centred on the screen
// under the pointer, faded in and out, nudged by hotkey presses while it is up. It never hides
// because a download ended; only `hide()` and the user's choices take it away. Main thread.
class DownloadCard {
 public:
  using Reason = DownloadCardModel::Reason;
  using Supplier = std::function<std::optional<ModelDownload>()>;
  using PanelFactory = std::function<std::unique_ptr<DownloadCardPanel>(DownloadCardPresenter& view)>;

  static constexpr auto fadeDuration = std::chrono::milliseconds(150);

  // `screens` (the HUD's, outliving the card) may be null: the panel then keeps its frame.
  DownloadCard(Supplier download, Scheduler& scheduler, const ScreenProvider* screens, PanelFactory makePanel);
  ~DownloadCard();
  DownloadCard(const DownloadCard&) = delete;
  DownloadCard& operator=(const DownloadCard&) = delete;

  // Shows the card for `reason`, or nudges it when the user presses the hotkey at it.
  void show(Reason reason);
  // Fades the card out and orders the panel out.
  void hide();
  // The download behind the supplier changed: the view reads it again.
  void refresh();

  bool isVisible() const { return panel_ && panel_->isVisible(); }
  DownloadCardModel& model() { return model_; }
  // The view's state, from the first show on.
  DownloadCardPresenter* view() { return view_.get(); }

  // Run after the card hid itself for "Paste Raw Transcripts for Now".
  std::function<void()> onUseRawTranscripts;
  // Run by "Try Again"; the card stays up.
  std::function<void()> onRetry;

 private:
  void makePanel();
  void place();
  void center();
  // `work` wrapped to do nothing once the card is gone.
  std::function<void()> guarded(std::function<void()> work);

  Supplier download_;
  Scheduler& scheduler_;
  const ScreenProvider* screens_;
  PanelFactory makePanel_;
  DownloadCardModel model_;
  std::unique_ptr<DownloadCardPresenter> view_;
  std::unique_ptr<DownloadCardPanel> panel_;
  // The visible frame of the screen chosen when the card was last shown from hidden.
  std::optional<QRectF> area_;
  std::optional<QRectF> frame_;
  // The alpha the panel was last told to reach.
  double alpha_ = 0;
  Scheduler::Handle orderOutTask_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
