#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/Desktop/BrowserScripting.hpp"

namespace platform {

// Scripting whose permission and result tests set; it records what it was asked. Thread-safe,
// since lookups run off the main thread.
class FakeBrowserScripting final : public BrowserScripting {
 public:
  struct PermissionQuery {
    std::string applicationID;
    bool askUserIfNeeded;
  };

  bool available = true;
  int status = allowed;
  Result result;

  bool isAvailable() const override { return available; }
  int permissionStatus(const std::string& applicationID, bool askUserIfNeeded) override {
    std::lock_guard lock(mutex_);
    queries_.push_back({applicationID, askUserIfNeeded});
    return status;
  }
  Result run(const std::string& script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    return result;
  }

  std::vector<PermissionQuery> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PermissionQuery> queries_;
  std::vector<std::string> scripts_;
};

}  // namespace platform
