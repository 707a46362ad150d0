#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Parlune/Onboarding/ModelRow.hpp"
#include "Parlune/Onboarding/OnboardingStep.hpp"

namespace parlune {

class DictationController;
class Formatters;
class DictationModelRows;
class ModelRowPresenter;
class PracticeStepModel;

// The guide's root as OnboardingView.qml draws it: the current page, the footer's dots, Back and
// primary button, and what the pages read of the controller (hotkey, grants, the two model rows).
// Everything is read again whenever the controller, its permissions or its cleaner change, so
// the primary button's title follows a grant or a starting download while its page shows. The
// practice page's model hears `shown()` when its page becomes current and `hidden()` when it
// stops being current or the window closes. Main thread; the controller must outlive it.
class OnboardingFlow final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int step READ stepNumber NOTIFY stepChanged)
  Q_PROPERTY(int stepCount READ stepCount CONSTANT)
  Q_PROPERTY(bool showsBack READ showsBack NOTIFY stepChanged)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  // The hotkey's caps for the welcome page, none of them lit.
  Q_PROPERTY(QVariantList welcomeKeycaps READ welcomeKeycaps NOTIFY changed)
  Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY changed)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY changed)
  Q_PROPERTY(QString accessibilityDetail READ accessibilityDetail NOTIFY changed)
  Q_PROPERTY(QObject* speechRow READ speechRow CONSTANT)
  Q_PROPERTY(QObject* cleanupRow READ cleanupRow CONSTANT)
  Q_PROPERTY(QObject* practice READ practice CONSTANT)
  // The line under the models page's rows, for one model to download or two.
  Q_PROPERTY(QString modelsNote READ modelsNote NOTIFY changed)
  // The welcome page's line on where Parlune runs, with or without a tray to find it in.
  Q_PROPERTY(QString backgroundNote READ backgroundNote NOTIFY changed)
  Q_PROPERTY(bool trayShown READ trayShown NOTIFY changed)

 public:
  enum class Action { next, finish };
  struct Primary {
    std::string title;
    Action action = Action::next;
    bool operator==(const Primary&) const = default;
  };
  // The primary button of a page: "Skip for Now" while something there is left undone.
  // `speechIdle`: the speech model's preparation has not started.
  static Primary primaryButton(OnboardingStep step, bool microphoneGranted, bool accessibilityGranted,
                               bool speechIdle);

  static std::string accessibilityDetail(const std::string& hotkeySymbols);
  static std::string cleanupDetail(const std::string& engineName);
  static std::string backgroundNote(bool trayShown);
  // Only the speech model downloads when the cleanup model is built in or this build cannot get it.
  static std::string modelsNote(const ModelRow::Status& cleanup);

  // `finish` closes the guide; "Done" calls it. Byte counts through `formatters` when given.
  OnboardingFlow(DictationController& controller, std::function<void()> finish,
                 const Formatters* formatters = nullptr, QObject* parent = nullptr);
  ~OnboardingFlow() override;

  OnboardingStep step() const { return step_; }
  int stepNumber() const { return static_cast<int>(step_); }
  static int stepCount() { return kOnboardingStepCount; }
  bool showsBack() const { return step_ != OnboardingStep::welcome; }
  const Primary& primary() const { return primary_; }
  QString primaryTitle() const { return QString::fromStdString(primary_.title); }
  const QVariantList& welcomeKeycaps() const { return welcomeKeycaps_; }
  bool microphoneGranted() const { return microphoneGranted_; }
  bool accessibilityGranted() const { return accessibilityGranted_; }
  QString accessibilityDetail() const { return QString::fromStdString(accessibilityDetail_); }
  ModelRowPresenter& speechModelRow() const;
  ModelRowPresenter& cleanupModelRow() const;
  QObject* speechRow() const;
  QObject* cleanupRow() const;
  QObject* practice() const;
  PracticeStepModel& practiceModel() { return *practice_; }
  bool trayShown() const { return trayShown_; }
  QString backgroundNote() const { return QString::fromStdString(backgroundNote(trayShown_)); }
  QString modelsNote() const { return QString::fromStdString(modelsNote_); }
  // Whether the start-up put an icon in a system tray; taken as yes until told.
  void setTrayShown(bool shown);

  // To the page `by` steps away; nothing beyond the first or the last page.
  Q_INVOKABLE void move(int by);
  Q_INVOKABLE void back() { move(-1); }
  // The primary button's action as it reads now.
  Q_INVOKABLE void runPrimary();
  Q_INVOKABLE void requestMicrophone();
  Q_INVOKABLE void requestAccessibility();

  // The window is closing: the practice page, if current, is hidden; nothing is shown after.
  void windowClosed();
  // Reads the controller again; the listeners call it.
  void refresh();

 signals:
  void stepChanged();
  void changed();

 private:
  DictationController& controller_;
  // Removed when this goes, so no closure of it stays behind in the controller.
  std::uint64_t observer_ = 0;
  std::function<void()> finish_;
  OnboardingStep step_ = OnboardingStep::welcome;
  bool closed_ = false;
  bool trayShown_ = true;
  Primary primary_;
  QVariantList welcomeKeycaps_;
  bool microphoneGranted_ = false;
  bool accessibilityGranted_ = false;
  std::string accessibilityDetail_;
  std::string modelsNote_;
  std::unique_ptr<DictationModelRows> rows_;
  std::unique_ptr<PracticeStepModel> practice_;
};

}  // namespace parlune
