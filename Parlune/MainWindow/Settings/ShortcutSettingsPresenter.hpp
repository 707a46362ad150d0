#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Parlune/Hotkey/Hotkey.hpp"

namespace parlune {

class DictationController;
class GlobeKeyWarning;
class HotkeyRecorderView;

// The Shortcut tab: the hotkey with its recorder, hands-free tapping and the silence stop. While
// the recorder is open the global hotkey monitor is suspended; closing the recorder, the tab
// going away (`disappeared()`, or the presenter's end) resumes it. Main thread; the controller
// must outlive it.
class ShortcutSettingsPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString hotkeySymbols READ hotkeySymbols NOTIFY changed)
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  // The recorder while `recording`, else null.
  Q_PROPERTY(QObject* recorder READ recorder NOTIFY changed)
  // A hotkey of fn alone; the warning's own `systemActs` decides whether it draws anything.
  Q_PROPERTY(bool showsGlobeWarning READ showsGlobeWarning NOTIFY changed)
  Q_PROPERTY(QObject* globeWarning READ globeWarning CONSTANT)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)
  Q_PROPERTY(bool handsFreeEnabled READ handsFreeEnabled NOTIFY changed)
  Q_PROPERTY(QStringList silenceTitles READ silenceTitles CONSTANT)
  // -1 when the stored value is none of the choices.
  Q_PROPERTY(int silenceIndex READ silenceIndex NOTIFY changed)

 public:
  static constexpr std::array<int64_t, 5> silenceChoices{0, 5, 10, 20, 30};
  static QString silenceTitle(int64_t seconds);

  explicit ShortcutSettingsPresenter(DictationController& controller, QObject* parent = nullptr,
                                     GlobeKeyWarning* warning = nullptr);
  ~ShortcutSettingsPresenter() override;

  QString hotkeySymbols() const;
  bool recording() const { return recorder_ != nullptr; }
  QObject* recorder() const;
  HotkeyRecorderView* recorderView() const { return recorder_.get(); }
  bool showsGlobeWarning() const;
  QObject* globeWarning() const;
  QString footer() const;
  bool handsFreeEnabled() const;
  QStringList silenceTitles() const;
  int silenceIndex() const;

  // "Change…": the recorder opens and the monitor is suspended.
  Q_INVOKABLE void change();
  Q_INVOKABLE void setHandsFreeEnabled(bool enabled);
  Q_INVOKABLE void chooseSilence(int index);
  // The tab was left or its window closed: the recorder closes, the hotkey stays.
  Q_INVOKABLE void disappeared();

  // The recorder's answer: a hotkey to store, or nothing for a cancel.
  void finish(std::optional<Hotkey> hotkey);

 signals:
  void changed();

 private:
  void stopRecording();

  DictationController& controller_;
  std::unique_ptr<HotkeyRecorderView> recorder_;
  GlobeKeyWarning* warning_;
};

}  // namespace parlune
