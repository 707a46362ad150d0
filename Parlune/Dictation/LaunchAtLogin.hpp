#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune {

// Starting the application when the user logs in. Main thread.
class LaunchAtLogin {
 public:
  enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

  // The desktop's login-item service.
  class Service {
   public:
    virtual ~Service() = default;
    virtual Status status() const = 0;
    // Both answer an error description on failure.
    virtual std::optional<std::string> registerApp() = 0;
    virtual std::optional<std::string> unregisterApp() = 0;
  };

  explicit LaunchAtLogin(std::unique_ptr<Service> service);

  Status status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  void clearError() { error_.reset(); }
  void setEnabled(bool enabled);
  void refresh();
  // The settings toggle reads as on for these.
  bool isOn() const { return status_ == Status::enabled || status_ == Status::requiresApproval; }

  std::function<void()> onChanged;

 private:
  std::unique_ptr<Service> service_;
  Status status_ = Status::notRegistered;
  std::optional<std::string> error_;
};

// The XDG autostart entry "parlune.desktop" in ${XDG_CONFIG_HOME:-~/.config}/autostart. The
// desktop can turn a registered entry off without removing it: its startup settings write
// Hidden=true or X-GNOME-Autostart-enabled=false into the user's entry, or a system-wide entry of
// the same name (an autostart folder of ${XDG_CONFIG_DIRS:-/etc/xdg}) says so. The status is then
// requiresApproval, for which the settings ask the user to allow Parlune again.
class XdgAutostartService final : public LaunchAtLogin::Service {
 public:
  // `executable` is written quoted into the Exec line; `systemFolders` are the system-wide
  // autostart folders looked at (none unless given).
  XdgAutostartService(std::filesystem::path autostartFolder, std::filesystem::path executable,
                      std::vector<std::filesystem::path> systemFolders = {});
  static std::filesystem::path defaultFolder();
  // "autostart" in each absolute folder of ${XDG_CONFIG_DIRS:-/etc/xdg}, in that order.
  static std::vector<std::filesystem::path> defaultSystemFolders();

  LaunchAtLogin::Status status() const override;
  std::optional<std::string> registerApp() override;
  std::optional<std::string> unregisterApp() override;
  std::filesystem::path entryPath() const { return folder_ / entryName; }
  // The entry's text.
  std::string entry() const;
  // Whether a desktop entry's text turns it off: Hidden=true or X-GNOME-Autostart-enabled=false
  // in its [Desktop Entry] group.
  static bool turnsOff(std::string_view text);

  static constexpr const char* entryName = "parlune.desktop";

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::vector<std::filesystem::path> systemFolders_;
};

}  // namespace parlune
