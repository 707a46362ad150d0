/*
 * Keeps a cached copy of the two grants and rereads them through the reader on construction, on
 * each request and on each poll tick. It emits the matching flag signal and then `onChange` only
 * when a reading differs from the cache. Privacy panes cannot be opened here, so each is logged
 * once instead.
 */
#include "Parlune/Permissions/PermissionsManager.hpp"

#include <chrono>

#include "Parlune/Shared/Log.hpp"

namespace parlune {

namespace {

constexpr const char* microphonePane = "Privacy_Microphone";
constexpr const char* accessibilityPane = "Privacy_Accessibility";

}  // namespace

PermissionsManager::PermissionsManager(Reader reader, Scheduler& scheduler, QObject* parent)
    : QObject(parent), reader_(std::move(reader)), scheduler_(scheduler) {
  refresh();
}

PermissionsManager::~PermissionsManager() { poll_.cancel(); }

void PermissionsManager::refresh() {
  // With no reader, both grants read as denied.
  const Grants now = reader_ ? reader_() : Grants{};
  // An unchanged reading emits nothing and does not call `onChange`.
  if (now == grants_) return;
  // Microphone first, each flag announced as it is stored; onChange once for both.
  if (now.microphone != grants_.microphone) {
    grants_.microphone = now.microphone;
    emit microphoneGrantedChanged();
  }
  if (now.accessibility != grants_.accessibility) {
    grants_.accessibility = now.accessibility;
    emit accessibilityGrantedChanged();
  }
  if (onChange) onChange();
}

void PermissionsManager::startMonitoring() {
  // Cancelling first keeps a single repeating poll even if this is called again.
  poll_.cancel();
  poll_ = scheduler_.scheduleRepeating(std::chrono::seconds(1), [this] { refresh(); });
}

void PermissionsManager::requestMicrophone() {
  ++requests_;
  refresh();
  // Without a prompt the user has always "been asked": the pane is what remains.
  openSettings(microphonePane);
}

void PermissionsManager::requestAccessibility() {
  ++requests_;
  refresh();
  // Checked after the reread, so a grant that has just arrived logs nothing.
  if (!grants_.accessibility) openSettings(accessibilityPane);
}

void PermissionsManager::openSettings(const std::string& pane) {
  // `insert` reports false for a pane already logged, so each pane is noted at most once per
  // manager.
  if (!panesLogged_.insert(pane).second) return;
  // Any pane other than the microphone's gets the accessibility explanation.
  const std::string what = pane == microphonePane
                               ? "microphone access is the sound server's to give"
                               : "the hotkey and pasting need an X11 session";
  Logger("Permissions").notice("No privacy settings to open on this desktop (" + pane + "): " + what);
}

}  // namespace parlune
