/*
 * Backs one store's JSON file. load turns a JsonFileError into an empty result and marks the file.
 * The pending flag then makes the next save rename the file aside before writeFileAtomically
 * replaces it. remove deletes the file, its set-aside copies and leftover temporaries, and clears
 * the flag.
 */
#include "Base/JsonStore.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Base/AtomicFile.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSetAsideMarker = ".unreadable-";

// UTC time to the second, zero-padded as year, month, day, 'T', hour, minute, second, 'Z', so
// set-aside names sort by time.
std::string utcStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

JsonStoreFile::JsonStoreFile(fs::path path, LogChannel logger) : path_(std::move(path)), logger_(std::move(logger)) {}

std::optional<nlohmann::json> JsonStoreFile::load() {
  try {
    return readJsonFile(path_);
  } catch (const JsonFileError& e) {
    markUnreadable(e.reason());
    return std::nullopt;
  }
}

void JsonStoreFile::markUnreadable(const std::string& reason) {
  // Logs only when nothing is pending yet, so repeated marks before a save log once.
  if (!setAsidePending_) {
    logger_.error(path_.filename().string() + " " + reason + "; it will be set aside before the next save");
  }
  setAsidePending_ = true;
}

void JsonStoreFile::setAside() {
  std::error_code ec;
  // Nothing left to keep: the flag is cleared and the save simply writes.
  if (!fs::exists(path_, ec)) {
    setAsidePending_ = false;
    return;
  }
  fs::path target = path_;
  target += kSetAsideMarker + utcStamp();
  // Stamps have one-second resolution, so two set-asides within a second would collide; later
  // tries add -2, -3 and so on until a name is free.
  for (int n = 2; fs::exists(target, ec); ++n) {
    target = path_;
    target += kSetAsideMarker + utcStamp() + "-" + std::to_string(n);
  }
  fs::rename(path_, target);  // throws: better no save than a lost file
  // Cleared only after the rename succeeds, so when the rename throws the flag stays set and the
  // next save tries again.
  setAsidePending_ = false;
  logger_.error("Set the unreadable " + path_.filename().string() + " aside as " + target.filename().string());
}

void JsonStoreFile::save(const nlohmann::json& value) {
  // Encoding comes first, so an exception there leaves the old file in place.
  const std::string text = encode(value);
  AtomicWriteOptions options;
  options.fileMode = 0600;
  options.folderMode = 0700;
  if (setAsidePending_) setAside();
  writeFileAtomically(path_, text, options);
}

bool JsonStoreFile::remove(std::error_code& error) {
  error.clear();
  bool ok = true;
  auto removeOne = [&](const fs::path& p) {
    std::error_code ec;
    // A file already gone is not a failure; only the first error is kept in error.
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      if (ok) error = ec;
      ok = false;
    }
  };
  removeOne(path_);
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const std::string name = path_.filename().string();
  const std::string asidePrefix = name + kSetAsideMarker;
  const std::string tempPrefix = "." + name + ".";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Set-aside copies match by prefix; temporaries match ".<name>." followed by exactly six
    // characters, e.g. ".store.json.a1B2c3".
    if (entry.rfind(asidePrefix, 0) == 0 || (entry.rfind(tempPrefix, 0) == 0 && entry.size() == tempPrefix.size() + 6)) {
      removeOne(it->path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    if (ok) error = ec;
    ok = false;
  }
  setAsidePending_ = false;
  return ok;
}

std::string JsonStoreFile::encode(const nlohmann::json& value) {
  // nlohmann's objects are ordered maps, so keys come out sorted.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sonalith
