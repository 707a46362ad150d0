/*
 * Keeps one Parlune per user with two things in a private folder: an advisory flock on
 * "instance.lock" and a QLocalServer on "instance.socket". runtimeFolder chooses the folder and
 * privateFolder checks it. claim runs first. The process that wins the lock becomes primary and
 * starts listening. A process that loses it connects to the socket, writes its message as one
 * newline-ended line and closes its lock descriptor. The primary reads each whole line from each
 * connection and passes it to onMessage.
 */
#include "Parlune/App/SingleInstance.hpp"

#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Parlune/Shared/Log.hpp"
#include "Base/Environment.hpp"

namespace parlune {
namespace {

const Logger& logger() {
  static const Logger instance("App");
  return instance;
}

// A message is one short line; anything longer is not ours.
constexpr qint64 maxLine = 256;

// The folder exists (made 0700 when missing), is a real folder of this user, and nobody else can
// enter it.
bool privateFolder(const std::filesystem::path& path) {
  // An existing path (EEXIST) is accepted here and checked below like a new one; any other mkdir
  // error fails.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat rather than stat, so a symlink at the path fails S_ISDIR instead of being followed; a
  // folder owned by another uid fails too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Group or other bits are removed with chmod. For example, mode 0755 gives 0755 & 077 = 055, so
  // chmod to 0700 runs and its result decides.
  return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstance::runtimeFolder() {
  // The XDG folder is tried first; a relative path or a folder that fails the checks drops through
  // to the temporary folder.
  if (auto runtime = sonalith::Environment::get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    const std::filesystem::path folder = std::filesystem::path(*runtime) / "Parlune";
    if (folder.is_absolute() && privateFolder(folder)) return folder;
  }
  auto temporary = sonalith::Environment::get("TMPDIR");
  // An unset, empty or relative TMPDIR is replaced by "/tmp".
  if (!temporary || temporary->empty() || !std::filesystem::path(*temporary).is_absolute()) temporary = "/tmp";
  // The uid keeps users apart: uid 1000 gives "/tmp/parlune-1000".
  const std::filesystem::path folder = std::filesystem::path(*temporary) / ("parlune-" + std::to_string(::getuid()));
  if (privateFolder(folder)) return folder;
  return std::nullopt;
}

SingleInstance::SingleInstance(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  // The socket goes first, so that a launch that takes the lock next never loses its own.
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::filesystem::path SingleInstance::socketPath() const {
  // Without a folder the path is empty; claim returns unguarded before it is used.
  return folder_ ? *folder_ / "instance.socket" : std::filesystem::path();
}

SingleInstance::Claim SingleInstance::claim(const std::string& message, std::chrono::milliseconds patience) {
  // Checked again at claim time, so a folder removed or opened up since construction is made
  // again, tightened or refused.
  if (!folder_ || !privateFolder(*folder_)) {
    logger().warning("No private runtime folder; another Parlune may run beside this one");
    return Claim::unguarded;
  }
  // Opened once and kept across calls; O_NOFOLLOW refuses a symlink at the lock path and O_CLOEXEC
  // keeps it out of child processes.
  if (lockFd_ < 0) {
    lockFd_ = ::open((*folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
      logger().warning("Cannot open the instance lock; another Parlune may run beside this one");
      return Claim::unguarded;
    }
  }
  // patience bounds the whole loop; each round tries the lock, then the socket, then sleeps 100
  // ms.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Winning the lock makes this process primary even when listening fails, so later launches
    // still find the lock taken.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      if (!listen()) logger().warning("Cannot listen on " + socketPath().string() + "; later launches cannot reach this one");
      return Claim::primary;
    }
    // EWOULDBLOCK means another process holds the lock and EINTR is retried; any other error gives
    // up the guard.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      logger().warning("Cannot take the instance lock; another Parlune may run beside this one");
      return Claim::unguarded;
    }
    // Held: hand the message over. The holder may still be on its way to listening.
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath().string()));
    if (socket.waitForConnected(1000)) {
      socket.write(QByteArray::fromStdString(message + "\n"));
      while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
      }
      // Only a message written in full counts as handed over. A failed connect or write falls
      // through to the deadline check and the next round.
      if (socket.bytesToWrite() == 0) {
        socket.disconnectFromServer();
        ::close(lockFd_);
        lockFd_ = -1;
        return Claim::handedOver;
      }
    }
    // With the default 10 s and a holder whose socket never opens, rounds of up to about 1.1 s
    // repeat until the deadline passes.
    if (std::chrono::steady_clock::now() >= deadline) return Claim::notAnswering;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::listen() {
  const QString path = QString::fromStdString(socketPath().string());
  // Whatever socket is there was left by an instance that no longer holds the lock.
  QLocalServer::removeServer(path);
  server_ = std::make_unique<QLocalServer>();
  // UserAccessOption limits who may connect to this user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    // One newConnection may stand for several waiting sockets, so all of them are taken here.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      auto drain = [this, socket] {
        // Only whole lines are handed on; a partial line stays buffered until more data arrives.
        while (socket->canReadLine()) {
          const std::string line = socket->readLine(maxLine).trimmed().toStdString();
          if (!line.empty() && onMessage) onMessage(line);
        }
        // Data that still has no newline after maxLine bytes is cut off instead of being buffered
        // without end.
        if (socket->bytesAvailable() >= maxLine) socket->abort();
      };
      QObject::connect(socket, &QLocalSocket::readyRead, socket, drain);
      // Lines that arrived together with the close are still read; deleteLater keeps the socket
      // alive while its signal is handled.
      QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, drain] {
        drain();
        socket->deleteLater();
      });
      // Reads bytes that arrived before readyRead was connected.
      drain();
    }
  });
  return true;
}

}  // namespace parlune
