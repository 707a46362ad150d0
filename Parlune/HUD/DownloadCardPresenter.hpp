#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/HUD/DownloadCard.hpp"

namespace parlune {

class Formatters;

// What the download card view draws, as the QML object `card`: texts, buttons and the progress
// for the download the supplier returns, read again at every `refresh()` and whenever the card's
// reason changes, and the sideways shake when the nudges grow. `changed` fires only when
// something drawn differs. Main thread.
class DownloadCardPresenter final : public QObject {
  Q_OBJECT
  // False while the supplier returns nothing: the view then draws no card.
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  // A bar without a value is full and pulses.
  Q_PROPERTY(bool measurable READ measurable NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString amount READ amount NOTIFY changed)
  Q_PROPERTY(QString percent READ percent NOTIFY changed)
  // [{text, action ("useRaw", "retry" or "close"), isDefault}], left to right.
  Q_PROPERTY(QVariantList buttons READ buttonList NOTIFY changed)
  // Horizontal offset of the whole card, moved by the shake.
  Q_PROPERTY(double nudgeOffset READ nudgeOffset NOTIFY nudgeOffsetChanged)

 public:
  struct Actions {
    std::function<void()> useRaw, retry, close, resized;
  };
  enum class Action { useRaw, retry, close };
  struct Button {
    std::string text;
    Action action = Action::close;
    bool isDefault = false;
    bool operator==(const Button&) const = default;
  };
  struct Content {
    bool shown = false;
    bool failed = false;
    std::string symbol;
    std::string title;
    std::string subtitle;
    std::optional<double> progress;  // clamped to 0…1
    std::string amount;
    std::string percent;
    std::vector<Button> buttons;
    bool operator==(const Content&) const = default;
  };

  static constexpr double shakeOffsets[] = {-6, 6, -4, 3, 0};
  static constexpr auto shakeStep = std::chrono::milliseconds(60);

  DownloadCardPresenter(DownloadCardModel& model, DownloadCard::Supplier download, Scheduler& scheduler,
                        Actions actions, QObject* parent = nullptr);
  ~DownloadCardPresenter() override;

  // What the view shows for `download` and `reason`; byte counts through `formatters`.
  static Content content(const std::optional<ModelDownload>& download, DownloadCardModel::Reason reason,
                         const Formatters& formatters);

  // Reads the supplier again.
  void refresh();
  const Content& current() const { return content_; }

  bool shown() const { return content_.shown; }
  bool failed() const { return content_.failed; }
  QString symbol() const { return QString::fromStdString(content_.symbol); }
  QString title() const { return QString::fromStdString(content_.title); }
  QString subtitle() const { return QString::fromStdString(content_.subtitle); }
  bool measurable() const { return content_.progress.has_value(); }
  double progress() const { return content_.progress.value_or(1); }
  QString amount() const { return QString::fromStdString(content_.amount); }
  QString percent() const { return QString::fromStdString(content_.percent); }
  QVariantList buttonList() const;
  double nudgeOffset() const { return nudgeOffset_; }

  Q_INVOKABLE void useRaw();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void close();
  // The view's size changed.
  Q_INVOKABLE void resized();

 signals:
  void changed();
  void nudgeOffsetChanged();

 private:
  void shake(size_t step);
  void setNudgeOffset(double offset);

  DownloadCardModel& model_;
  DownloadCard::Supplier download_;
  Scheduler& scheduler_;
  Actions actions_;
  std::unique_ptr<Formatters> formatters_;
  Content content_;
  double nudgeOffset_ = 0;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
