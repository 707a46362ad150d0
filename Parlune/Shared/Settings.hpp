#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/JsonStore.hpp"

namespace parlune {

// The application's settings (its "user defaults"): a typed key/value store kept in one JSON
// file, written whole and atomically after every change. Types are kept: a Bool stays a Bool,
// an integer an integer, and data (bytes) is stored as {"$data": "<base64>"} so it never
// reads back as text; a getter answers nothing when the stored value has another type, so
// callers fall back to their default. A file that cannot be read leaves the store empty
// (defaults everywhere) and is set aside as "<name>.unreadable-<UTC time>" before the first
// write, as the record stores do, so nothing is lost. Safe to use from any thread.
class Settings {
 public:
  // A store over `file`, read at once.
  explicit Settings(std::filesystem::path file);

  // ${XDG_CONFIG_HOME:-~/.config}/Parlune/settings.json
  static std::filesystem::path defaultPath();
  // The process-wide store, created over defaultPath() on first use.
  static Settings& standard();
  // Replaces the process-wide store (tests); nullptr goes back to the default one.
  static void setStandardForTesting(std::shared_ptr<Settings> settings);

  const std::filesystem::path& path() const { return file_.path(); }

  bool contains(std::string_view key) const;
  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  // Integers read as doubles too, as a number typed by hand would be.
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::string> data(std::string_view key) const;
  // Arrays and objects (other than data) as they are stored.
  std::optional<nlohmann::json> json(std::string_view key) const;

  // Each setter stores and writes the file; a failed write throws
  // std::filesystem::filesystem_error and leaves the file as it was (the value stays set in memory).
  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, int64_t value);
  void setDouble(std::string_view key, double value);
  void setString(std::string_view key, std::string_view value);
  void setData(std::string_view key, std::string_view bytes);
  void setJson(std::string_view key, const nlohmann::json& value);
  void remove(std::string_view key);

  // Reads the file again (another process or a test changed it).
  void reload();

 private:
  void load();
  void store(std::string_view key, nlohmann::json value);
  void write();
  const nlohmann::json* find(std::string_view key) const;

  sonalith::JsonStoreFile file_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace parlune
