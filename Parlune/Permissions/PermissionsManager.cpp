#include "Parlune/Permissions/PermissionsManager.hpp"

#include <chrono>

#include "Parlune/Shared/Log.hpp"

namespace parlune {

PermissionsManager::PermissionsManager(Reader reader, Scheduler& scheduler)
    : reader_(std::move(reader)), scheduler_(scheduler) {}

void PermissionsManager::refresh() {
  const Grants now = reader_ ? reader_() : Grants{};
  if (now == grants_) return;
  grants_ = now;
  if (onChange) onChange();
}

void PermissionsManager::startMonitoring() {
  poll_.cancel();
  poll_ = scheduler_.scheduleRepeating(std::chrono::seconds(1), [this] { refresh(); });
}

void PermissionsManager::requestMicrophone() {
  ++requests_;
  refresh();
}

void PermissionsManager::openSettings(const std::string& pane) {
  ++requests_;
  Logger("Permissions").notice("No settings pane for " + pane + " on this desktop");
}

}  // namespace parlune
