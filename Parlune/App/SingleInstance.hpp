#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;

namespace parlune {

// One Parlune per user session. The first launch holds a lock file and listens on a local socket
// in a private runtime folder; a later launch finds the lock taken, hands its message ("reopen")
// to the running one over the socket and exits. The kernel drops the lock of a process that
// crashed, and the socket it left behind is removed by the next launch that takes the lock.
// Main thread.
class SingleInstance {
 public:
  enum class Claim {
    primary,      // this process holds the lock and takes messages
    handedOver,   // another instance runs and has the message
    notAnswering, // another instance holds the lock but its socket takes no message
    unguarded,    // no private folder or lock here: run, without the guard
  };

  static constexpr const char* reopenMessage = "reopen";

  // `folder`: where the lock and the socket live; it is created 0700 when missing.
  explicit SingleInstance(std::optional<std::filesystem::path> folder = runtimeFolder());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock and listens, or hands `message` to the instance that holds it. A running
  // instance that is still starting gets up to `patience` to open its socket.
  Claim claim(const std::string& message = reopenMessage,
              std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Each message a later launch sent, on the main thread (primary only).
  std::function<void(const std::string&)> onMessage;

  // "$XDG_RUNTIME_DIR/Parlune", else "parlune-<uid>" in the temporary folder ($TMPDIR or /tmp).
  // Either must be a real folder of this user that nobody else can enter (a folder of ours is
  // made 0700); nothing when that cannot be had.
  static std::optional<std::filesystem::path> runtimeFolder();
  const std::optional<std::filesystem::path>& folder() const { return folder_; }
  std::filesystem::path socketPath() const;

 private:
  bool listen();

  std::optional<std::filesystem::path> folder_;
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace parlune
