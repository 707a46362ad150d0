#pragma once

#include <QObject>
#include <QString>

namespace parlune {

class DictationController;

// The Privacy tab: the two grants, the history switch and the stats reset, each deletion asked
// first, and an alert when a store could not delete its file. Main thread; the controller must
// outlive it.
class PrivacySettingsPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY changed)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY changed)
  Q_PROPERTY(QString permissionsFooter READ permissionsFooter NOTIFY changed)
  Q_PROPERTY(bool historyEnabled READ historyEnabled NOTIFY changed)
  Q_PROPERTY(bool canResetStats READ canResetStats NOTIFY changed)
  Q_PROPERTY(bool confirmingHistoryOff READ confirmingHistoryOff NOTIFY changed)
  Q_PROPERTY(QString historyOffMessage READ historyOffMessage NOTIFY changed)
  Q_PROPERTY(bool confirmingStatsReset READ confirmingStatsReset NOTIFY changed)
  // A failed deletion: its title and the error's description.
  Q_PROPERTY(QString alertTitle READ alertTitle NOTIFY changed)
  Q_PROPERTY(QString alertMessage READ alertMessage NOTIFY changed)

 public:
  static constexpr const char* kHistoryNote =
      "Earlier dictations and your fixes to them, kept on this computer only and never sent. Turning this off "
      "deletes them.";
  static constexpr const char* kDataFooter = "Your voice is transcribed on this computer, and nothing leaves it.";
  static constexpr const char* kHistoryFailed = "Couldn't delete saved dictations";
  static constexpr const char* kStatsFailed = "Couldn't reset activity stats";

  explicit PrivacySettingsPresenter(DictationController& controller, QObject* parent = nullptr);

  bool microphoneGranted() const;
  bool accessibilityGranted() const;
  QString permissionsFooter() const;
  bool historyEnabled() const;
  bool canResetStats() const;
  bool confirmingHistoryOff() const { return confirmingHistoryOff_; }
  QString historyOffMessage() const;
  bool confirmingStatsReset() const { return confirmingStatsReset_; }
  QString alertTitle() const { return alertTitle_; }
  QString alertMessage() const { return alertMessage_; }

  Q_INVOKABLE void requestMicrophone();
  Q_INVOKABLE void requestAccessibility();
  // The switch: off with saved dictations asks first and leaves the history on.
  Q_INVOKABLE void setHistoryEnabled(bool enabled);
  Q_INVOKABLE void confirmHistoryOff();
  Q_INVOKABLE void askStatsReset();
  Q_INVOKABLE void confirmStatsReset();
  // A confirmation closed without its button: nothing changes.
  Q_INVOKABLE void dismissConfirmation();
  Q_INVOKABLE void dismissAlert();

 signals:
  void changed();

 private:
  void turnHistoryOff();
  void alert(const char* title, const std::string& description);

  DictationController& controller_;
  bool confirmingHistoryOff_ = false;
  bool confirmingStatsReset_ = false;
  QString alertTitle_;
  QString alertMessage_;
};

}  // namespace parlune
