#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlune/Hotkey/Hotkey.hpp"
#include "Platform/Desktop/KeyboardEvent.hpp"

namespace platform {
class ApplicationKeyMonitor;
}

namespace parlune {

// The state and rules of the panel in which the user records a new hotkey by holding the
// modifier keys and letting go (HotkeyRecorderView.qml draws it). It listens only to keys
// sent to the application's own windows, keeps the largest combination of each press,
// checks it with the hotkey's own rules and hands the choice back through `finish`. The
// host suspends the global hotkey monitor while the panel is shown.
class HotkeyRecorderView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString hint READ hint CONSTANT)
  Q_PROPERTY(QString resetTitle READ resetTitle CONSTANT)
  Q_PROPERTY(QVariantList shownKeycaps READ shownKeycaps NOTIFY changed)
  Q_PROPERTY(QString problemText READ problemText NOTIFY changed)
  Q_PROPERTY(bool showsFunctionKeyWarning READ showsFunctionKeyWarning NOTIFY changed)
  Q_PROPERTY(bool canUseShortcut READ canUseShortcut NOTIFY changed)

 public:
  using Finish = std::function<void(std::optional<Hotkey>)>;

  static constexpr const char* kHeadline = "Hold the keys you want to use, then let go.";
  static constexpr const char* kWaiting = "Waiting for keys\u2026";
  static constexpr const char* kOnlyModifiers = "Only modifier keys can be used. Try holding just Ctrl, Alt, Shift or Super.";

  HotkeyRecorderView(Hotkey current, Finish finish, QObject* parent = nullptr);
  ~HotkeyRecorderView() override;

  // While shown: the application's key events come in through a local monitor.
  Q_INVOKABLE void startMonitoring();
  Q_INVOKABLE void stopMonitoring();
  bool isMonitoring() const { return monitor_ != nullptr; }

  // The three buttons.
  Q_INVOKABLE void resetToDefault();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void useShortcut();
  // The boxed fn warning's button.
  Q_INVOKABLE void openKeyboardSettings() { Hotkey::openKeyboardSettings(); }

  // One key event of the application; true when it is swallowed.
  bool handle(const platform::KeyboardEvent& event);

  // The hotkey the held keys form, else the captured one.
  std::optional<Hotkey> shown() const;
  std::optional<std::string> problem() const;
  bool canUseShortcut() const;
  bool showsFunctionKeyWarning() const;

  const std::optional<Hotkey>& captured() const { return captured_; }
  const std::optional<Hotkey>& peak() const { return peak_; }
  const std::optional<std::string>& message() const { return message_; }
  uint64_t heldFlags() const { return heldFlags_; }

  QString hint() const;
  QString resetTitle() const;
  // One map per cap of shown(): symbol, name, pressed.
  QVariantList shownKeycaps() const;
  QString problemText() const;

 signals:
  void changed();

 private:
  bool keyDown(int64_t keyCode);
  void record(uint64_t flags);

  Hotkey current_;
  Finish finish_;
  uint64_t heldFlags_ = 0;
  std::optional<Hotkey> peak_;
  std::optional<Hotkey> captured_;
  std::optional<std::string> message_;
  std::unique_ptr<platform::ApplicationKeyMonitor> monitor_;
};

}  // namespace parlune
