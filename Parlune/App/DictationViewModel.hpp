#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace parlune {

class DictationController;
class UpdateController;

// What the views read of the dictation controller, the parts it owns that are no QObjects
// (speech model, input devices, login item) and the update controller, as one QObject. Each
// property's signal fires only when its value changed. It listens through the controller's
// observers and by chaining the login item's and the updater's `onChanged`, so whoever set those
// before still hears them. States are their case names ("idle", "recording", "downloading"...).
// Main thread; the controller and the update controller must outlive it.
class DictationViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  // Hotkey.symbols and one {symbol, name} map per key cap.
  Q_PROPERTY(QString hotkeySymbols READ hotkeySymbols NOTIFY hotkeyChanged)
  Q_PROPERTY(QVariantList hotkeyKeycaps READ hotkeyKeycaps NOTIFY hotkeyChanged)
  Q_PROPERTY(bool hotkeyAvailable READ hotkeyAvailable NOTIFY hotkeyAvailableChanged)
  Q_PROPERTY(bool handsFreeEnabled READ handsFreeEnabled WRITE setHandsFreeEnabled NOTIFY handsFreeEnabledChanged)
  Q_PROPERTY(int handsFreeSilenceStop READ handsFreeSilenceStop WRITE setHandsFreeSilenceStop
                 NOTIFY handsFreeSilenceStopChanged)

  Q_PROPERTY(QString speechModelState READ speechModelState NOTIFY speechModelStateChanged)
  // The failure's message while the state is "failed".
  Q_PROPERTY(QString speechModelMessage READ speechModelMessage NOTIFY speechModelStateChanged)
  // 0…1, or undefined before the first progress report of a download.
  Q_PROPERTY(QVariant downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)

  // One {id, uid, name} map per device that can record.
  Q_PROPERTY(QVariantList inputDevices READ inputDevices NOTIFY inputDevicesChanged)
  // Such a map, or undefined.
  Q_PROPERTY(QVariant defaultInputDevice READ defaultInputDevice NOTIFY defaultInputDeviceChanged)
  // Empty for the system default.
  Q_PROPERTY(QString selectedDeviceUID READ selectedDeviceUID WRITE setSelectedDeviceUID
                 NOTIFY selectedDeviceUIDChanged)

  Q_PROPERTY(QString launchAtLoginStatus READ launchAtLoginStatus NOTIFY launchAtLoginChanged)
  // The toggle: on while enabled or waiting for approval; writing it registers or unregisters.
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
  Q_PROPERTY(QString launchAtLoginError READ launchAtLoginError NOTIFY launchAtLoginErrorChanged)

  Q_PROPERTY(QString updateState READ updateState NOTIFY updateStateChanged)
  // The version being downloaded or ready to install.
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateStateChanged)
  // Empty, "upToDate" or "failed".
  Q_PROPERTY(QString lastCheckResult READ lastCheckResult NOTIFY lastCheckResultChanged)
  Q_PROPERTY(QString lastCheckMessage READ lastCheckMessage NOTIFY lastCheckResultChanged)
  Q_PROPERTY(bool updatesAvailable READ updatesAvailable NOTIFY updatesAvailableChanged)
  Q_PROPERTY(bool canInstallNow READ canInstallNow NOTIFY canInstallNowChanged)

 public:
  DictationViewModel(DictationController& controller, UpdateController& updates, QObject* parent = nullptr);
  ~DictationViewModel() override;

  const QString& status() const { return v_.status; }
  const QString& hotkeySymbols() const { return v_.hotkeySymbols; }
  const QVariantList& hotkeyKeycaps() const { return v_.hotkeyKeycaps; }
  bool hotkeyAvailable() const { return v_.hotkeyAvailable; }
  bool handsFreeEnabled() const { return v_.handsFreeEnabled; }
  void setHandsFreeEnabled(bool enabled);
  int handsFreeSilenceStop() const { return v_.handsFreeSilenceStop; }
  void setHandsFreeSilenceStop(int seconds);

  const QString& speechModelState() const { return v_.speechModelState; }
  const QString& speechModelMessage() const { return v_.speechModelMessage; }
  const QVariant& downloadProgress() const { return v_.downloadProgress; }

  const QVariantList& inputDevices() const { return v_.inputDevices; }
  const QVariant& defaultInputDevice() const { return v_.defaultInputDevice; }
  const QString& selectedDeviceUID() const { return v_.selectedDeviceUID; }
  void setSelectedDeviceUID(const QString& uid);

  const QString& launchAtLoginStatus() const { return v_.launchAtLoginStatus; }
  bool launchAtLogin() const { return v_.launchAtLogin; }
  void setLaunchAtLogin(bool enabled);
  const QString& launchAtLoginError() const { return v_.launchAtLoginError; }

  const QString& updateState() const { return v_.updateState; }
  const QString& updateVersion() const { return v_.updateVersion; }
  const QString& lastCheckResult() const { return v_.lastCheckResult; }
  const QString& lastCheckMessage() const { return v_.lastCheckMessage; }
  bool updatesAvailable() const { return v_.updatesAvailable; }
  bool canInstallNow() const { return v_.canInstallNow; }

  // Reads everything again and announces what changed; the listeners call it.
  void refresh();

 signals:
  void statusChanged();
  void hotkeyChanged();
  void hotkeyAvailableChanged();
  void handsFreeEnabledChanged();
  void handsFreeSilenceStopChanged();
  void speechModelStateChanged();
  void downloadProgressChanged();
  void inputDevicesChanged();
  void defaultInputDeviceChanged();
  void selectedDeviceUIDChanged();
  void launchAtLoginChanged();
  void launchAtLoginErrorChanged();
  void updateStateChanged();
  void lastCheckResultChanged();
  void updatesAvailableChanged();
  void canInstallNowChanged();

 private:
  struct Values {
    QString status;
    QString hotkeySymbols;
    QVariantList hotkeyKeycaps;
    bool hotkeyAvailable = false;
    bool handsFreeEnabled = false;
    int handsFreeSilenceStop = 0;
    QString speechModelState, speechModelMessage;
    QVariant downloadProgress;
    QVariantList inputDevices;
    QVariant defaultInputDevice;
    QString selectedDeviceUID;
    QString launchAtLoginStatus;
    bool launchAtLogin = false;
    QString launchAtLoginError;
    QString updateState, updateVersion;
    QString lastCheckResult, lastCheckMessage;
    bool updatesAvailable = false;
    bool canInstallNow = false;
  };
  Values read() const;

  DictationController& controller_;
  UpdateController& updates_;
  Values v_;
};

}  // namespace parlune
