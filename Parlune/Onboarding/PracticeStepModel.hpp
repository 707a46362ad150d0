#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <memory>

namespace platform {
class ApplicationKeyMonitor;
}

namespace parlune {

class DictationController;

// The guide's practice page (PracticeStep.qml draws it): the hotkey's caps lit while their keys
// are held in the guide, a status line saying what stands in the way or what the dictation is
// doing, and a success header once a dictation completes during the current visit. The page
// drives nothing; the dictation runs through the global hotkey and the controller, which this
// model follows live. Main thread.
class PracticeStepModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool success READ success NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY changed)
  // "orange", "red", "green" or "secondary": the Style colour the line is drawn in.
  Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
  // {symbol, text} per tip line, in order.
  Q_PROPERTY(QVariantList tips READ tips NOTIFY changed)
  // {symbol, name, pressed} per cap of the hotkey (keycapList()).
  Q_PROPERTY(QVariantList caps READ caps NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)

 public:
  enum class Tone { secondary, orange, red, green };
  struct Status {
    QString text;
    QString symbol;
    Tone tone = Tone::secondary;
    bool operator==(const Status&) const = default;
  };

  static constexpr const char* kTryTitle = "Try it";
  static constexpr const char* kSuccessTitle = "You're all set \U0001F389";
  static constexpr const char* kSuccessSubtitle = "That's all there is to it. Dictate into any app the same way.";

  explicit PracticeStepModel(DictationController& controller, QObject* parent = nullptr);
  ~PracticeStepModel() override;

  // The page came on screen: a new visit counts from the dictations completed so far, the box
  // takes the focus so a dictation pastes into it, and the keys held in the application light
  // the caps. Calling it again starts a new visit.
  Q_INVOKABLE void shown();
  // The page went away (another page, or the window closed).
  Q_INVOKABLE void hidden();

  QString title() const;
  QString subtitle() const;
  bool success() const;
  Status status() const;
  QString statusText() const { return status().text; }
  QString statusSymbol() const { return status().symbol; }
  QString statusTone() const;
  QVariantList tips() const;
  QVariantList caps() const;
  bool active() const { return monitor_ != nullptr; }

  int startingCount() const { return startingCount_; }
  uint64_t heldFlags() const { return heldFlags_; }

 signals:
  void changed();
  // The view empties its box and gives it the keyboard focus.
  void boxFocusRequested();

 private:
  struct Snapshot;
  Snapshot snapshot() const;
  void refresh();

  DictationController& controller_;
  // Removed when this goes, so no closure of it stays behind in the controller.
  std::uint64_t observer_ = 0;
  int startingCount_ = 0;
  uint64_t heldFlags_ = 0;
  // Owned as a child while the page shows.
  platform::ApplicationKeyMonitor* monitor_ = nullptr;
  std::unique_ptr<Snapshot> last_;
};

}  // namespace parlune
