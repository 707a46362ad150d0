#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/AppLogger.hpp"

namespace sonalith {

// The file behind one store of the user's records. Loading never throws: a missing file is
// nothing, an unreadable one is nothing too but is remembered, so that the first save sets it
// aside (renamed with the suffix ".unreadable-<UTC time>") instead of overwriting what the user
// may still want. Saving replaces the file whole and atomically; the file is created 0600 and
// folders made on the way 0700, so the records are never readable by others, not even briefly.
class JsonStoreFile {
 public:
  JsonStoreFile(std::filesystem::path path, LogChannel logger);

  const std::filesystem::path& path() const { return path_; }

  // The parsed file, or nothing when it is missing or cannot be read or parsed.
  std::optional<nlohmann::json> load();
  // Called by a store that could decode only some of the file: the file is set aside before
  // the next save, and the reason is logged once.
  void markUnreadable(const std::string& reason);
  bool setAsidePending() const { return setAsidePending_; }

  // Loads a store that is a list of records. `decode` gives nothing for a record it cannot read;
  // such records are left out and the file is marked unreadable ("has 2 unreadable <what>"), as is
  // a file that holds no list.
  template <class Decode>
  auto loadList(std::string_view what, Decode decode) {
    using Record = typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type;
    std::vector<Record> records;
    auto json = load();
    if (!json) return records;
    if (!json->is_array()) {
      markUnreadable("does not hold a list");
      return records;
    }
    size_t bad = 0;
    for (const auto& item : *json) {
      if (auto record = decode(item)) records.push_back(std::move(*record));
      else ++bad;
    }
    if (bad) markUnreadable("has " + std::to_string(bad) + " unreadable " + std::string(what));
    return records;
  }

  // Writes `value` pretty-printed (two spaces, keys sorted). Throws std::filesystem::filesystem_error.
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

}  // namespace sonalith
