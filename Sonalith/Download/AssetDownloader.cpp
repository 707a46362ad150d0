/*
 * Fetches one remote asset with a single HTTP request and hands it to a caller-chosen handler, or
 * returns a fetched body as bytes. ensure reads the descriptor's transfer mode. A data handler
 * receives the whole body, held in memory up to a cap. A file handler receives a temporary file
 * streamed beside the destination, which a scope guard deletes unless the handler moved it away.
 * Any status outside 2xx becomes Error::invalidResponse before a handler runs. Both default
 * handlers refuse a folder standing at the destination.
 */
#include "Sonalith/Download/AssetDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "Base/AtomicFile.hpp"
#include "Base/WriteAll.hpp"

namespace fs = std::filesystem;

namespace sonalith::AssetDownloader {

namespace {

// Both ends are included, so 200 and 299 pass, while 199 and 304 fail.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Two draws from random_device are joined as decimal text. The result only keeps temporary names
// apart between downloads of the same destination.
std::string randomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// Removes the temporary file unless the handler took it away.
struct TemporaryFile {
  fs::path path;
  // The error_code overload never throws from the destructor. When the handler has already renamed
  // the file away, the remove finds nothing and the error is dropped.
  ~TemporaryFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

Error::Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

// The message is built from description before description is moved into the field. Reordering
// these steps would put an empty description in the message.
Error Error::invalidResponse(std::string description, int statusCode) {
  Error e(Kind::invalidResponse,
          "Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description);
  e.description_ = std::move(description);
  e.statusCode_ = statusCode;
  return e;
}

// destination.string() is read for the message before the path is moved into destination_.
Error Error::destinationIsDirectory(fs::path destination) {
  Error e(Kind::destinationIsDirectory,
          "Cannot put a downloaded file at " + destination.string() + ": a folder is in the way");
  e.destination_ = std::move(destination);
  return e;
}

namespace {
// A symbolic link counts as what it is, not as what it points to.
void refuseDirectory(const fs::path& destination) {
  std::error_code ec;
  // On a stat error, ec is set and the returned status is not a directory, so no exception is
  // thrown and the later write reports the problem instead.
  if (fs::is_directory(fs::symlink_status(destination, ec))) throw Error::destinationIsDirectory(destination);
}
}  // namespace

const DataHandler& defaultDataWriter() {
  // A function-local static is built once, with thread-safe initialisation. The returned reference
  // stays valid for the life of the program.
  static const DataHandler writer = [](const std::string& bytes, const fs::path& destination) {
    refuseDirectory(destination);
    writeFileAtomically(destination, bytes);
  };
  return writer;
}

const FileHandler& defaultFileMover() {
  static const FileHandler mover = [](const fs::path& temporary, const fs::path& destination) {
    refuseDirectory(destination);
    // symlink_status makes an existing symlink count, including a dangling one. The overloads
    // without error_code throw filesystem_error on failure.
    if (fs::exists(fs::symlink_status(destination))) fs::remove(destination);
    fs::rename(temporary, destination);
  };
  return mover;
}

fs::path ensure(const Descriptor& d, const HttpSession& session, const AppLogger& logger, std::stop_token stop) {
  std::error_code ec;
  // A dangling symlink also counts as present. Nothing checks the existing file's content or size.
  if (d.skipIfExists && fs::exists(fs::symlink_status(d.destinationURL, ec))) return d.destinationURL;
  // create_directories throws on failure, before any network traffic.
  fs::create_directories(d.destinationURL.parent_path());
  logger.info("Downloading " + d.description + "\u2026");

  HttpRequest request;
  request.url = d.remoteURL;
  if (auto* dataHandler = std::get_if<DataHandler>(&d.transferMode.handler)) {
    // The in-memory cap is the smaller of the per-asset limit and the global one. For example, a
    // maxBytes of 1 GiB is cut to 256 MiB.
    auto result = session.fetch(request, std::min(d.maxBytes, maxInMemoryBytes), stop);
    if (!isSuccess(result.response.statusCode)) throw Error::invalidResponse(d.description, result.response.statusCode);
    (*dataHandler)(result.body, d.destinationURL);
  } else {
    const auto& fileHandler = std::get<FileHandler>(d.transferMode.handler);
    // Beside the destination, so the move into place is a rename.
    TemporaryFile temp{d.destinationURL.parent_path() /
                       ("." + d.destinationURL.filename().string() + "." + randomSuffix() + ".download")};
    // O_TRUNC empties a leftover file in the unlikely case the random name already exists.
    int fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // temp is already constructed, so its destructor still runs here, and removing a file that was
    // never created is harmless.
    if (fd < 0) throw fs::filesystem_error("Cannot create temporary file", temp.path, std::error_code(errno, std::generic_category()));
    std::exception_ptr writeError;
    HttpTransfer transfer(session.configuration().proxies);
    HttpTransferHandlers handlers;
    int status = 0;
    handlers.onResponse = [&](const HttpResponse& r) {
      status = r.statusCode;
      return true;
    };
    handlers.onData = [&](std::string_view chunk) {
      // The body of a non-2xx response is consumed without being written. Returning true lets the
      // transfer finish so the status can be reported.
      if (!isSuccess(status)) return true;
      if (writeAll(fd, chunk)) return true;
      writeError = std::make_exception_ptr(
          fs::filesystem_error("Cannot write temporary file", temp.path, std::error_code(errno, std::generic_category())));
      // Returning false stops the transfer. The saved error is rethrown only after the descriptor
      // is closed.
      return false;
    };
    try {
      auto [outcome, response] = transfer.perform(request, handlers, stop);
      // The final response's status replaces whatever onResponse recorded.
      status = response.statusCode;
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Closing happens before any error is reported, so the descriptor is closed on every path. A
    // failed close is reported only when there was no write error, because errno may no longer
    // hold the close error after other calls.
    const bool closed = ::close(fd) == 0;
    if (writeError) std::rethrow_exception(writeError);
    if (!closed) throw fs::filesystem_error("Cannot write temporary file", temp.path, std::error_code(errno, std::generic_category()));
    // The status is checked after the local file errors, so a disk failure wins over a bad status.
    if (!isSuccess(status)) throw Error::invalidResponse(d.description, status);
    // If the handler renames the temporary file into place, temp's destructor later finds nothing
    // to delete.
    fileHandler(temp.path, d.destinationURL);
  }
  logger.info("Cached " + d.description + " at " + d.destinationURL.string());
  return d.destinationURL;
}

std::string fetchData(const std::string& address, const std::string& description, const HttpSession& session,
                      const AppLogger& logger, std::stop_token stop, size_t maxBytes) {
  logger.debug("Fetching " + description + " from " + address);
  HttpRequest request;
  request.url = address;
  // The same cap rule applies here: the smaller of maxBytes and maxInMemoryBytes.
  auto result = session.fetch(request, std::min(maxBytes, maxInMemoryBytes), stop);
  if (!isSuccess(result.response.statusCode)) throw Error::invalidResponse(description, result.response.statusCode);
  return std::move(result.body);
}

}  // namespace sonalith::AssetDownloader
