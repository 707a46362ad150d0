#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>
#include <string>

namespace platform {
class Workspace;
}

namespace parlune {

class DictationController;

// The General tab with its Tone section: every control reads the controller's objects (login
// item, cleaner, writing style, devices, theme, HUD position, sound cues) and writes them back,
// which stores the setting. All properties announce `changed` when anything drawn differs.
// Main thread; the controller and the workspace must outlive it.
class GeneralSettingsPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loginOn READ loginOn NOTIFY changed)
  Q_PROPERTY(bool showsApprovalRow READ showsApprovalRow NOTIFY changed)
  Q_PROPERTY(bool showsLoginError READ showsLoginError NOTIFY changed)
  Q_PROPERTY(QString loginError READ loginError NOTIFY changed)
  Q_PROPERTY(bool cleanupEnabled READ cleanupEnabled NOTIFY changed)
  Q_PROPERTY(QStringList engineTitles READ engineTitles CONSTANT)
  Q_PROPERTY(int engineIndex READ engineIndex NOTIFY changed)
  Q_PROPERTY(QString availabilityNote READ availabilityNote NOTIFY changed)
  Q_PROPERTY(bool toneAvailable READ toneAvailable NOTIFY changed)
  // One map per destination: title, apps, formal (bool).
  Q_PROPERTY(QVariantList toneRows READ toneRows NOTIFY changed)
  Q_PROPERTY(QString toneFooter READ toneFooter NOTIFY changed)
  Q_PROPERTY(QStringList microphoneTitles READ microphoneTitles NOTIFY changed)
  // -1 when the stored device is none of the entries.
  Q_PROPERTY(int microphoneIndex READ microphoneIndex NOTIFY changed)
  Q_PROPERTY(QStringList themeTitles READ themeTitles CONSTANT)
  Q_PROPERTY(int themeIndex READ themeIndex NOTIFY changed)
  Q_PROPERTY(QStringList positionTitles READ positionTitles CONSTANT)
  Q_PROPERTY(int positionIndex READ positionIndex NOTIFY changed)
  Q_PROPERTY(bool soundsEnabled READ soundsEnabled NOTIFY changed)
  Q_PROPERTY(QStringList soundThemeTitles READ soundThemeTitles CONSTANT)
  Q_PROPERTY(int soundThemeIndex READ soundThemeIndex NOTIFY changed)

 public:
  static constexpr const char* kPendingSuffix = ". Pasting raw transcripts until it's ready.";
  static constexpr const char* kToneFooterAvailable =
      "Formal fixes grammar and spelling and writes out words like \u201cgonna\u201d, keeping your wording. "
      "Casual keeps the way you talk. Email is also laid out with its greeting and sign-off on their own lines.";
  static constexpr const char* kToneFooterCleanupOff = "Turn on cleanup to set a tone.";
  static constexpr const char* kToneFooterOtherEngine = "Tone works with Tesselor only.";

  static std::string systemDefaultLabel(const std::optional<std::string>& defaultDeviceName);

  GeneralSettingsPresenter(DictationController& controller, platform::Workspace& workspace,
                           QObject* parent = nullptr);
  ~GeneralSettingsPresenter() override;

  bool loginOn() const { return v_.loginOn; }
  bool showsApprovalRow() const { return v_.showsApprovalRow; }
  bool showsLoginError() const { return v_.showsLoginError; }
  QString loginError() const { return v_.loginError; }
  bool cleanupEnabled() const { return v_.cleanupEnabled; }
  QStringList engineTitles() const;
  int engineIndex() const { return v_.engineIndex; }
  QString availabilityNote() const { return v_.availabilityNote; }
  bool toneAvailable() const { return v_.toneAvailable; }
  QVariantList toneRows() const { return v_.toneRows; }
  QString toneFooter() const { return v_.toneFooter; }
  QStringList microphoneTitles() const { return v_.microphoneTitles; }
  int microphoneIndex() const { return v_.microphoneIndex; }
  QStringList themeTitles() const;
  int themeIndex() const { return v_.themeIndex; }
  QStringList positionTitles() const;
  int positionIndex() const { return v_.positionIndex; }
  bool soundsEnabled() const { return v_.soundsEnabled; }
  QStringList soundThemeTitles() const;
  int soundThemeIndex() const { return v_.soundThemeIndex; }

  // The tab came into view, or the application became active: the login item is read again.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void setLoginEnabled(bool enabled);
  // Opens the autostart folder, where the login entry lives.
  Q_INVOKABLE void openLoginItems();
  // The login alert closed, by either button.
  Q_INVOKABLE void dismissLoginError();
  Q_INVOKABLE void setCleanupEnabled(bool enabled);
  Q_INVOKABLE void chooseEngine(int index);
  Q_INVOKABLE void setTone(int destination, bool formal);
  // 0 is the system default; device n is entry n + 1.
  Q_INVOKABLE void chooseMicrophone(int index);
  Q_INVOKABLE void chooseTheme(int index);
  Q_INVOKABLE void choosePosition(int index);
  Q_INVOKABLE void setSoundsEnabled(bool enabled);
  Q_INVOKABLE void chooseSoundTheme(int index);
  Q_INVOKABLE void previewSounds();

  void refresh();

 signals:
  void changed();

 private:
  struct Values {
    bool loginOn = false;
    bool showsApprovalRow = false;
    bool showsLoginError = false;
    QString loginError;
    bool cleanupEnabled = false;
    int engineIndex = 0;
    QString availabilityNote;
    bool toneAvailable = false;
    QVariantList toneRows;
    QString toneFooter;
    QStringList microphoneTitles;
    int microphoneIndex = 0;
    int themeIndex = 0;
    int positionIndex = 0;
    bool soundsEnabled = false;
    int soundThemeIndex = 0;
    bool operator==(const Values&) const = default;
  };
  Values read() const;

  DictationController& controller_;
  platform::Workspace& workspace_;
  Values v_;
};

}  // namespace parlune
