#pragma once

#include <optional>
#include <string>

namespace platform {

// Sending a script to a browser to read its current page. Permission answers use the status numbers
// the callers know: 0 allowed, -1743 refused by the user, -1744 the user has not been asked yet.
class BrowserScripting {
 public:
  static constexpr int allowed = 0;
  static constexpr int notPermitted = -1743;
  static constexpr int awaitingConsent = -1744;

  struct Result {
    bool ran = false;                        // false when the script could not be compiled
    std::optional<std::string> stringValue;  // the result as text, when it has one
    bool hasResult = false;                  // the script returned something
    std::optional<int> errorNumber;          // the error's number, when it failed with one
  };

  virtual ~BrowserScripting() = default;
  // False where the desktop has no way to script a browser; callers then take their roads without it.
  virtual bool isAvailable() const = 0;
  // Whether this process may script the application; with askUserIfNeeded the user is asked.
  virtual int permissionStatus(const std::string& applicationID, bool askUserIfNeeded) = 0;
  virtual Result run(const std::string& script) = 0;
};

// This desktop offers no scripting of browsers.
class UnavailableBrowserScripting final : public BrowserScripting {
 public:
  bool isAvailable() const override { return false; }
  int permissionStatus(const std::string&, bool) override { return notPermitted; }
  Result run(const std::string&) override { return {}; }
};

}  // namespace platform
