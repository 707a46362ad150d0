#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "Base/AppLogger.hpp"

namespace sonalith {

class SerialQueue;

// The file behind one store of the user's records. Loading never throws: a missing file is
// nothing, an unreadable one is nothing too but is remembered, so that the first save sets it
// aside (renamed with the suffix ".unreadable-<UTC time>") instead of overwriting what the user
// may still want. Saving replaces the file whole and atomically; the file is created 0600 and
// folders made on the way 0700, so the records are never readable by others, not even briefly.
class JsonStoreFile {
 public:
  JsonStoreFile(std::filesystem::path path, LogChannel logger);

  const std::filesystem::path& path() const { return path_; }
  const LogChannel& logger() const { return logger_; }

  // The parsed file, or nothing when it is missing or cannot be read or parsed.
  std::optional<nlohmann::json> load();
  // Called by a store that could decode only some of the file: the file is set aside before
  // the next save, and the reason is logged once.
  void markUnreadable(const std::string& reason);
  bool setAsidePending() const { return setAsidePending_; }

  // Writes `value` pretty-printed (two spaces, keys sorted), setting an unreadable file aside
  // first. Throws std::filesystem::filesystem_error.
  void save(const nlohmann::json& value);

  // Deletes the file, the copies set aside and temporary files of interrupted saves. Returns false
  // (with `error` set) when something that exists could not be deleted.
  bool remove(std::error_code& error);

  // The exact bytes a save writes.
  static std::string encode(const nlohmann::json& value);

 private:
  void setAside();

  std::filesystem::path path_;
  LogChannel logger_;
  bool setAsidePending_ = false;
};

// Records kept by name (a JSON object) rather than in order (a JSON array).
template <class Records>
inline constexpr bool isKeyedRecords = false;
template <class Record>
inline constexpr bool isKeyedRecords<std::map<std::string, Record>> = true;

// The records of one store, kept in one JSON file and saved whole: a list (std::vector<Record>)
// as a JSON array, records by name (std::map<std::string, Record>) as a JSON object. `Codec`
// describes them:
//   using Records = std::vector<Record>;   // or std::map<std::string, Record>
//   static constexpr std::string_view what = "entries";   // "has 2 unreadable entries"
//   static constexpr std::string_view title = "history";  // "Saving history failed: ..."
//   static nlohmann::json encode(const Record&);
//   static std::optional<Record> decode(const nlohmann::json&);  // nothing: unreadable
// Records that cannot be decoded are left out and the file is set aside before the next save.
// Failures are logged, never thrown. The members are defined in JsonStoreImpl.hpp; a store
// instantiates them once in its own source, so its header needs no JSON.
//
// By default every call works on the file at once, on the caller's thread. After writeOn(queue)
// the file is touched only on that queue: save() takes a copy of the records and returns at once
// (encoding and the synced write run there), while load(), remove() and setAsidePending() wait
// for the writes queued before them. Either way the file sees the calls in the order they were
// made, and the store waits for its queued writes when it is destroyed.
template <class Codec>
class JsonRecordStore {
 public:
  using Records = typename Codec::Records;

  JsonRecordStore(std::filesystem::path path, LogChannel logger);
  ~JsonRecordStore();
  JsonRecordStore(const JsonRecordStore&) = delete;
  JsonRecordStore& operator=(const JsonRecordStore&) = delete;

  const std::filesystem::path& path() const { return file_->path(); }
  bool setAsidePending() const;

  // From now on the file is written on `queue` (see above). The store must not be used from the
  // queue's own thread.
  void writeOn(std::shared_ptr<SerialQueue> queue);
  // Returns once every save asked for so far is on disk (or has failed and been logged); at once
  // when the store writes in place.
  void flush() const;

  // The readable records of the file; none when it is missing or unreadable.
  Records load();
  // Replaces the file with the records; false, after logging, when it could not be written. On a
  // queue it answers true at once and a failure is logged when the write runs.
  bool save(const Records& records);
  // Deletes the file with its copies set aside; false, after logging, when one stayed, with the
  // failure's description in `errorDescription` when given.
  bool remove(std::string* errorDescription = nullptr);

  static nlohmann::json encode(const Records& records);

 private:
  static bool write(JsonStoreFile& file, const Records& records);

  // Shared with the writes queued for it.
  std::shared_ptr<JsonStoreFile> file_;
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace sonalith
