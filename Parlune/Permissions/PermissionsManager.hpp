#pragma once

#include <QObject>

#include <functional>
#include <set>
#include <string>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Permissions/Grants.hpp"

namespace parlune {

// The microphone and accessibility grants as observable flags (each signals only on change).
// This desktop has no permission prompts and no privacy settings: the grants come from a reader
// (the microphone is open to the session; accessibility means the global keyboard tap can be
// installed on an X server), a request reads them again, and a privacy pane that would be opened
// is only logged, once per pane. Main thread.
class PermissionsManager final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY microphoneGrantedChanged)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)

 public:
  using Reader = std::function<Grants()>;
  // Reads the grants once; onChange is not set yet, so nobody hears of it.
  PermissionsManager(Reader reader, Scheduler& scheduler, QObject* parent = nullptr);
  ~PermissionsManager() override;

  bool microphoneGranted() const { return grants_.microphone; }
  bool accessibilityGranted() const { return grants_.accessibility; }
  // Runs once after a refresh in which either flag changed.
  std::function<void()> onChange;

  void refresh();
  // Refreshes every second, replacing an earlier poll; the first comes a second from now.
  void startMonitoring();
  // Reads the grants again; the microphone pane would follow, as no prompt exists here.
  Q_INVOKABLE void requestMicrophone();
  // Reads the grants again and, while there is no trust, the accessibility pane would follow.
  Q_INVOKABLE void requestAccessibility();
  // Requests made so far.
  int requestCount() const { return requests_; }

 signals:
  void microphoneGrantedChanged();
  void accessibilityGrantedChanged();

 private:
  void openSettings(const std::string& pane);

  Reader reader_;
  Scheduler& scheduler_;
  Grants grants_;
  Scheduler::Handle poll_;
  int requests_ = 0;
  std::set<std::string> panesLogged_;
};

}  // namespace parlune
