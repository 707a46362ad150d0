#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

#include "Parlune/HUD/HUDModel.hpp"
#include "Parlune/Shared/Scheduler.hpp"

namespace parlune {

// What the HUD view draws in its row beyond the model's plain fields: the phase's icon and
// colour, whether the waveform, the clock and the tag show, and the clock's text, which it
// refreshes every whole second counted from the start of hands-free recording while the clock
// shows. Also the motion the panel asked for the next change of `expanded`. Every property
// signals only on change. Main thread; the model and the scheduler must outlive it.
class HUDPresenter final : public QObject {
  Q_OBJECT
  // A symbol name; empty while a progress indicator stands in its place.
  Q_PROPERTY(QString icon READ icon NOTIFY rowChanged)
  // The name of a Style colour ("secondary", "red", ...); "primary" by default.
  Q_PROPERTY(QString iconColor READ iconColor NOTIFY rowChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY rowChanged)
  Q_PROPERTY(bool showsWaveform READ showsWaveform NOTIFY rowChanged)
  Q_PROPERTY(bool waveformActive READ waveformActive NOTIFY rowChanged)
  // The phase's text, shown in place of the waveform.
  Q_PROPERTY(QString text READ text NOTIFY rowChanged)
  Q_PROPERTY(bool showsElapsed READ showsElapsed NOTIFY rowChanged)
  Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedTextChanged)
  Q_PROPERTY(bool showsTag READ showsTag NOTIFY rowChanged)
  // "none", "open" or "close".
  Q_PROPERTY(QString expandAnimation READ expandAnimation NOTIFY expandAnimationChanged)

 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  HUDPresenter(HUDModel& model, Scheduler& scheduler, WallClock now = std::chrono::system_clock::now,
               QObject* parent = nullptr);
  ~HUDPresenter() override;

  const QString& icon() const { return row_.icon; }
  const QString& iconColor() const { return row_.iconColor; }
  bool busy() const { return row_.busy; }
  bool showsWaveform() const { return row_.showsWaveform; }
  bool waveformActive() const { return row_.waveformActive; }
  const QString& text() const { return row_.text; }
  bool showsElapsed() const { return row_.showsElapsed; }
  const QString& elapsedText() const { return elapsedText_; }
  bool showsTag() const { return row_.showsTag; }
  const QString& expandAnimation() const { return expandAnimation_; }
  void setExpandAnimation(HUDAnimation animation);

  // "%d:%02d" of the whole seconds from `since` to `now`, never below 0:00.
  static QString elapsed(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now);

 signals:
  void rowChanged();
  void elapsedTextChanged();
  void expandAnimationChanged();

 private:
  struct Row {
    QString icon;
    QString iconColor;
    bool busy = false;
    bool showsWaveform = false;
    bool waveformActive = false;
    QString text;
    bool showsElapsed = false;
    bool showsTag = false;
    bool operator==(const Row&) const = default;
  };
  Row rowFor() const;
  void refresh();
  void tick();

  HUDModel& model_;
  Scheduler& scheduler_;
  WallClock now_;
  Row row_;
  QString elapsedText_;
  QString expandAnimation_ = QStringLiteral("none");
  Scheduler::Handle clock_;
};

}  // namespace parlune
