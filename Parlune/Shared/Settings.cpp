/*
 * A store of settings backed by a JSON file: one object in values_ mirrors the file, every public
 * reader and writer takes mutex_, and each change is followed by a save of the whole file through
 * JsonStoreFile. A typed reader returns nothing when the stored value has another JSON type, and
 * the header's templates then use the key's default. The process-wide instance can be swapped for
 * tests under its own mutex.
 */
#include "Parlune/Shared/Settings.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "Parlune/Shared/Log.hpp"
#include "Base/Base64.hpp"
#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {
namespace fs = std::filesystem;

namespace {

const Logger& log() {
  static const Logger logger("Settings");
  return logger;
}

constexpr const char* kDataMember = "$data";

// An object with any member besides $data does not count as data.
bool isData(const nlohmann::json& v) { return v.is_object() && v.size() == 1 && v.contains(kDataMember); }

std::mutex& standardMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Settings>& standardOverride() {
  static std::shared_ptr<Settings> s;
  return s;
}

}  // namespace

Settings::Settings(fs::path file)
    : file_(std::move(file), sonalith::AppLogger(std::string(Logger::subsystem), "Settings")),
      values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {
  // load() runs without mutex_ here, while the object is still being built.
  load();
}

Settings::~Settings() = default;

fs::path Settings::defaultPath() {
  fs::path base;
  // An unset or empty XDG_CONFIG_HOME falls back to HOME/.config, and to ./.config when HOME is
  // unset. For example, HOME=/home/u gives /home/u/.config/Parlune/settings.json.
  if (auto xdg = sonalith::Environment::get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else {
    base = fs::path(sonalith::Environment::get("HOME").value_or(".")) / ".config";
  }
  return base / "Parlune" / "settings.json";
}

Settings& Settings::standard() {
  std::lock_guard lock(standardMutex());
  // An override set for tests takes precedence; the default instance is created only when it is
  // first asked for with no override in place, and it is never destroyed.
  if (auto& o = standardOverride()) return *o;
  static Settings* instance = new Settings(defaultPath());  // lives until the process ends
  return *instance;
}

void Settings::setStandardForTesting(std::shared_ptr<Settings> settings) {
  std::lock_guard lock(standardMutex());
  standardOverride() = std::move(settings);
}

// The caller holds mutex_, or is the constructor. Emptying the values first means any failed read
// leaves every key at its default.
void Settings::load() {
  *values_ = nlohmann::json::object();
  // A fresh file forgets a set-aside planned for what was there before. Its messages never
  // hold the file's content, which may be the user's own words.
  file_ = sonalith::JsonStoreFile(file_.path(), file_.logger());
  auto read = file_.load();
  // When the file gives nothing, the store stays empty.
  if (!read) return;
  if (!read->is_object()) {
    // A root that is not an object, such as an array, is marked unreadable, and the store stays
    // empty.
    file_.markUnreadable("does not hold an object");
    return;
  }
  *values_ = std::move(*read);
}

void Settings::reload() {
  std::lock_guard lock(mutex_);
  load();
}

const nlohmann::json* Settings::find(std::string_view name) const {
  auto it = values_->find(name);
  // The pointer points into values_ and is used only while mutex_ is held.
  return it == values_->end() ? nullptr : &*it;
}

bool Settings::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return find(name) != nullptr;
}

std::optional<bool> Settings::storedBool(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> Settings::storedInteger(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(name);
  if (!v) return std::nullopt;
  return sonalith::jsonInteger(*v);
}

std::optional<double> Settings::storedDouble(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> Settings::storedString(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<SettingsData> Settings::storedData(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(name);
  // A $data value that is not a string, or that does not decode, reads as no value, so the default
  // applies.
  if (!v || !isData(*v) || !(*v)[kDataMember].is_string()) return std::nullopt;
  auto bytes = sonalith::base64Decode((*v)[kDataMember].get<std::string>());
  if (!bytes) return std::nullopt;
  return SettingsData{std::move(*bytes)};
}

void Settings::store(std::string_view name, bool value) { storeJson(name, value); }
void Settings::store(std::string_view name, int64_t value) { storeJson(name, value); }
void Settings::store(std::string_view name, double value) { storeJson(name, value); }
void Settings::store(std::string_view name, const std::string& value) { storeJson(name, value); }
void Settings::store(std::string_view name, const SettingsData& value) {
  storeJson(name, nlohmann::json{{kDataMember, sonalith::base64Encode(value.bytes)}});
}

void Settings::storeJson(std::string_view name, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  (*values_)[std::string(name)] = std::move(value);
  writeFile();
}

void Settings::erase(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Erasing a key that is not there writes nothing.
  if (auto it = values_->find(name); it != values_->end()) {
    values_->erase(it);
    writeFile();
  }
}

void Settings::writeFile() {
  try {
    file_.save(*values_);
  } catch (const std::exception& e) {
    // Only the first failure in a run of failures is logged, and the first success after such a
    // run logs a notice.
    if (!writeFailing_) {
      log().error(std::string("Could not save the settings; changes stay until a save succeeds: ") + e.what());
    }
    writeFailing_ = true;
    return;
  }
  if (writeFailing_) log().notice("Settings saved again");
  writeFailing_ = false;
}

}  // namespace parlune
