/*
 * Tracks and changes whether the application starts at login. LaunchAtLogin caches the Status of
 * an injected Service and calls onChanged only when that status or the last error changes.
 * setEnabled asks the service to register or unregister, then reads the status again through
 * refresh. XdgAutostartService implements the service with a desktop entry file: registering
 * writes it atomically into the user's autostart folder, and unregistering deletes it. Its status
 * parses the user's file, and any file of the same name in the system folders, for the keys that
 * turn an entry off.
 */
#include "Parlune/Dictation/LaunchAtLogin.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "Base/AtomicFile.hpp"
#include "Base/Environment.hpp"

namespace parlune {

// Without a service the status stays notRegistered, and setEnabled and refresh leave it there.
LaunchAtLogin::LaunchAtLogin(std::unique_ptr<Service> service) : service_(std::move(service)) {
  if (service_) status_ = service_->status();
}

void LaunchAtLogin::setEnabled(bool enabled) {
  if (service_) {
    auto failure = enabled ? service_->registerApp() : service_->unregisterApp();
    // Only a new error that differs from the stored one is kept and announced. A success leaves
    // any earlier error in place until clearError, so onChanged can fire here and then again in
    // refresh.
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

XdgAutostartService::XdgAutostartService(std::filesystem::path autostartFolder, std::filesystem::path executable,
                                         std::vector<std::filesystem::path> systemFolders)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)), systemFolders_(std::move(systemFolders)) {}

std::filesystem::path XdgAutostartService::defaultFolder() {
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute. Otherwise the folder is
  // $HOME/.config/autostart: HOME=/home/u gives /home/u/.config/autostart, and an unset HOME gives
  // the relative .config/autostart.
  if (auto config = sonalith::Environment::get("XDG_CONFIG_HOME"); config && !config->empty() && config->front() == '/')
    return std::filesystem::path(*config) / "autostart";
  auto home = sonalith::Environment::get("HOME").value_or("");
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::vector<std::filesystem::path> XdgAutostartService::defaultSystemFolders() {
  auto dirs = sonalith::Environment::get("XDG_CONFIG_DIRS").value_or("");
  if (dirs.empty()) dirs = "/etc/xdg";
  std::vector<std::filesystem::path> folders;
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Relative entries are invalid and ignored, as the XDG base directory rules say.
    if (!dir.empty() && dir.front() == '/') folders.push_back(std::filesystem::path(dir) / "autostart");
    // Example: XDG_CONFIG_DIRS="/etc/xdg::rel:/opt/x" yields /etc/xdg/autostart and
    // /opt/x/autostart. The empty and relative entries are skipped, and a trailing colon simply
    // ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return folders;
}

namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines compare like LF ones. An
// all-blank line becomes empty.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The text of a regular file, or nothing.
std::optional<std::string> readEntry(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing. Such a path, and any
  // file that is not regular, reads as absent.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Exec values quote with double quotes; these four are escaped inside them.
std::string quotedExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A literal percent sign is doubled because Exec lines treat % as the start of a field code.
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

bool XdgAutostartService::turnsOff(std::string_view text) {
  // Keys that come before the first group header never count, because this flag starts false.
  bool inMainGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A later header of any other group ends the main group again.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inMainGroup || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    // Values must match exactly, so Hidden=True or X-GNOME-Autostart-enabled=False does not count.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

LaunchAtLogin::Status XdgAutostartService::status() const {
  // The user's own file decides registration: without it the answer is notRegistered, whatever the
  // system folders hold. This service never returns notFound.
  const auto own = readEntry(entryPath());
  if (!own) return LaunchAtLogin::Status::notRegistered;
  if (turnsOff(*own)) return LaunchAtLogin::Status::requiresApproval;
  // System entries are checked only once the user's entry exists and is on. Any one of them that
  // is turned off is enough.
  for (const auto& folder : systemFolders_) {
    const auto shared = readEntry(folder / entryName);
    if (shared && turnsOff(*shared)) return LaunchAtLogin::Status::requiresApproval;
  }
  return LaunchAtLogin::Status::enabled;
}

std::optional<std::string> XdgAutostartService::registerApp() {
  std::error_code ec;
  // Succeeds when the folder already exists. On failure the error text names the folder.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return "Couldn't create " + folder_.string() + ": " + ec.message();
  try {
    // Exceptions from the atomic write become the returned error text instead of propagating.
    sonalith::writeFileAtomically(entryPath(), entry());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> XdgAutostartService::unregisterApp() {
  std::error_code ec;
  // std::filesystem::remove reports no error for a missing file, so unregistering twice succeeds.
  std::filesystem::remove(entryPath(), ec);
  if (ec) return "Couldn't remove " + entryPath().string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace parlune
