#pragma once

#include <QObject>

#include <functional>

namespace parlune {

// Whether the fn warning shows: the system's own use of the fn key, read when the warning is
// made and again whenever the application becomes active, so coming back from the keyboard
// settings with the key's action turned off hides it. Main thread.
class GlobeKeyWarning final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool systemActs READ systemActs NOTIFY systemActsChanged)

 public:
  using Reader = std::function<bool()>;
  // `systemUsesFunctionKey` defaults to the hotkey's own reading.
  explicit GlobeKeyWarning(Reader systemUsesFunctionKey = {}, QObject* parent = nullptr);

  bool systemActs() const { return systemActs_; }
  // Reads the system's setting again; the application's activation calls it.
  void reread();
  Q_INVOKABLE void openKeyboardSettings();

 signals:
  void systemActsChanged();

 private:
  Reader read_;
  bool systemActs_ = true;
};

}  // namespace parlune
