#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "Parlune/Shared/SettingsKeys.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {

// The application's settings (its "user defaults"): the keys of settingKeys, kept in one JSON
// file, written whole and atomically after every change. Types are kept: a Bool stays a Bool,
// an integer an integer, and data (bytes) is stored as {"$data": "<base64>"} so it never
// reads back as text; a value stored with another type reads as the key's default. A file that
// cannot be read leaves the store empty (defaults everywhere) and is set aside as
// "<name>.unreadable-<UTC time>" before the first write, as the record stores do, so nothing is
// lost. A write that fails (a full disk, a read-only folder) never ends the application: it is
// logged once, the value stays set in memory and every later change tries to write the whole
// file again. Safe to use from any thread.
class Settings {
 public:
  // A store over `file`, read at once.
  explicit Settings(std::filesystem::path file);
  ~Settings();

  // ${XDG_CONFIG_HOME:-~/.config}/Parlune/settings.json
  static std::filesystem::path defaultPath();
  // The process-wide store, created over defaultPath() on first use.
  static Settings& standard();
  // Replaces the process-wide store (tests); nullptr goes back to the default one.
  static void setStandardForTesting(std::shared_ptr<Settings> settings);

  const std::filesystem::path& path() const { return file_.path(); }

  // The stored value, or the key's default (nothing for an optional key).
  template <class T>
  T get(const Key<T>& key) const {
    return read<T>(key.name, key.fallback);
  }
  template <class T>
  T get(const KeyFamily<T>& family, std::string_view member) const {
    return read<T>(std::string(family.prefix) + std::string(member), family.fallback);
  }
  // Stores the value and writes the file; nothing for an optional key removes it. A failed write
  // leaves the file as it was and the value set in memory.
  template <class T>
  void set(const Key<T>& key, const std::type_identity_t<T>& value) {
    write(key.name, value);
  }
  template <class T>
  void set(const KeyFamily<T>& family, std::string_view member, const std::type_identity_t<T>& value) {
    write(std::string(family.prefix) + std::string(member), value);
  }
  // Removes the key, whatever type it holds; it reads as its default again.
  template <class T>
  void remove(const Key<T>& key) {
    erase(key.name);
  }
  // Whether the file holds the key, with any type.
  template <class T>
  bool contains(const Key<T>& key) const {
    return has(key.name);
  }

  // Reads the file again (another process or a test changed it).
  void reload();

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  template <class T, class Default>
  T read(std::string_view name, const Default& fallback) const {
    if constexpr (IsOptional<T>::value) {
      return stored<typename T::value_type>(name);
    } else {
      auto value = stored<T>(name);
      return value ? *value : T(fallback);
    }
  }
  template <class T>
  void write(std::string_view name, const T& value) {
    if constexpr (IsOptional<T>::value) {
      if (value) store(name, *value);
      else erase(name);
    } else {
      store(name, value);
    }
  }
  template <class T>
  std::optional<T> stored(std::string_view name) const {
    if constexpr (std::is_same_v<T, bool>) return storedBool(name);
    else if constexpr (std::is_same_v<T, int64_t>) return storedInteger(name);
    else if constexpr (std::is_same_v<T, double>) return storedDouble(name);
    else if constexpr (std::is_same_v<T, std::string>) return storedString(name);
    else if constexpr (std::is_same_v<T, SettingsData>) return storedData(name);
    else static_assert(!sizeof(T), "settings hold Bools, integers, doubles, text and data");
  }

  std::optional<bool> storedBool(std::string_view name) const;
  std::optional<int64_t> storedInteger(std::string_view name) const;
  // Integers read as doubles too, as a number typed by hand would be.
  std::optional<double> storedDouble(std::string_view name) const;
  std::optional<std::string> storedString(std::string_view name) const;
  std::optional<SettingsData> storedData(std::string_view name) const;
  bool has(std::string_view name) const;

  void store(std::string_view name, bool value);
  void store(std::string_view name, int64_t value);
  void store(std::string_view name, double value);
  void store(std::string_view name, const std::string& value);
  void store(std::string_view name, const SettingsData& value);
  void storeJson(std::string_view name, nlohmann::json value);
  void erase(std::string_view name);

  void load();
  void writeFile();
  const nlohmann::json* find(std::string_view name) const;

  sonalith::JsonStoreFile file_;
  mutable std::mutex mutex_;
  std::unique_ptr<nlohmann::json> values_;
  // Until a write succeeds again, further failures are not logged.
  bool writeFailing_ = false;
};

}  // namespace parlune
