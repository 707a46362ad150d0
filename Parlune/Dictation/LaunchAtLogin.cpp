#include "Parlune/Dictation/LaunchAtLogin.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/Environment.hpp"

namespace parlune {

LaunchAtLogin::LaunchAtLogin(std::unique_ptr<Service> service) : service_(std::move(service)) {
  if (service_) status_ = service_->status();
}

void LaunchAtLogin::setEnabled(bool enabled) {
  if (service_) {
    auto failure = enabled ? service_->registerApp() : service_->unregisterApp();
    if (failure && failure != error_) {
      error_ = std::move(failure);
      if (onChanged) onChanged();
    }
  }
  refresh();
}

void LaunchAtLogin::refresh() {
  if (!service_) return;
  const Status now = service_->status();
  if (now == status_) return;
  status_ = now;
  if (onChanged) onChanged();
}

XdgAutostartService::XdgAutostartService(std::filesystem::path autostartFolder, std::filesystem::path executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartService::defaultFolder() {
  if (auto config = sonalith::Environment::get("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
    return std::filesystem::path(*config) / "autostart";
  auto home = sonalith::Environment::get("HOME").value_or("");
  return std::filesystem::path(home) / ".config" / "autostart";
}

namespace {

// Exec values quote with double quotes; these four are escaped inside them.
std::string quotedExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string XdgAutostartService::entry() const {
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Parlune\n"
       << "Comment=On-device dictation\n"
       << "Exec=" << quotedExec(executable_.string()) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return text.str();
}

LaunchAtLogin::Status XdgAutostartService::status() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(entryPath(), ec)) return LaunchAtLogin::Status::notRegistered;
  std::ifstream in(entryPath());
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return LaunchAtLogin::Status::notRegistered;
  }
  return LaunchAtLogin::Status::enabled;
}

std::optional<std::string> XdgAutostartService::registerApp() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return "Couldn't create " + folder_.string() + ": " + ec.message();
  try {
    sonalith::writeFileAtomically(entryPath(), entry());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> XdgAutostartService::unregisterApp() {
  std::error_code ec;
  std::filesystem::remove(entryPath(), ec);
  if (ec) return "Couldn't remove " + entryPath().string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace parlune
