#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The XDG autostart entry "parlune.desktop" in ${XDG_CONFIG_HOME:-~/.config}/autostart.
class XdgAutostartService final : public LaunchAtLogin::Service {
 public:
  // `executable` is written quoted into the Exec line.
  XdgAutostartService(std::filesystem::path autostartFolder, std::filesystem::path executable);
  static std::filesystem::path defaultFolder();

  LaunchAtLogin::Status status() const override;
  std::optional<std::string> registerApp() override;
  std::optional<std::string> unregisterApp() override;
  std::filesystem::path entryPath() const { return folder_ / "parlune.desktop"; }
  // The entry's text.
  std::string entry() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace parlune
