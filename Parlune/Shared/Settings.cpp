#include "Parlune/Shared/Settings.hpp"

#include <system_error>

#include "Parlune/Shared/Log.hpp"
#include "Sonalith/Shared/Base64.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "Sonalith/Shared/JsonFile.hpp"

namespace parlune {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDataMember = "$data";

const Logger& log() {
  static const Logger logger("Settings");
  return logger;
}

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

Settings::Settings(fs::path file) : file_(std::move(file)) { load(); }

fs::path Settings::defaultPath() {
  fs::path base;
  if (auto xdg = sonalith::Environment::get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else {
    base = fs::path(sonalith::Environment::get("HOME").value_or(".")) / ".config";
  }
  return base / "Parlune" / "settings.json";
}

Settings& Settings::standard() {
  std::lock_guard lock(standardMutex());
  if (auto& o = standardOverride()) return *o;
  static Settings* instance = new Settings(defaultPath());  // lives until the process ends
  return *instance;
}

void Settings::setStandardForTesting(std::shared_ptr<Settings> settings) {
  std::lock_guard lock(standardMutex());
  standardOverride() = std::move(settings);
}

void Settings::load() {
  values_ = nlohmann::json::object();
  keepAsideBeforeWrite_ = false;
  try {
    auto read = sonalith::readJsonFile(file_);
    if (!read) return;
    if (!read->is_object()) throw std::runtime_error("not a JSON object");
    values_ = std::move(*read);
  } catch (const std::exception&) {
    // The file's content is not logged: it may hold the user's own words.
    log().error("Settings file is unreadable; using defaults and keeping it aside at the next change");
    keepAsideBeforeWrite_ = true;
  }
}

void Settings::reload() {
  std::lock_guard lock(mutex_);
  load();
}

const nlohmann::json* Settings::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

bool Settings::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return find(key) != nullptr;
}

std::optional<bool> Settings::boolValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> Settings::integer(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

std::optional<double> Settings::doubleValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> Settings::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> Settings::data(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !isData(*v) || !(*v)[kDataMember].is_string()) return std::nullopt;
  return sonalith::base64Decode((*v)[kDataMember].get<std::string>());
}

std::optional<nlohmann::json> Settings::json(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto* v = find(key);
  if (!v || !(v->is_array() || v->is_object()) || isData(*v)) return std::nullopt;
  return *v;
}

void Settings::setBool(std::string_view key, bool value) { store(key, value); }
void Settings::setInteger(std::string_view key, int64_t value) { store(key, value); }
void Settings::setDouble(std::string_view key, double value) { store(key, value); }
void Settings::setString(std::string_view key, std::string_view value) { store(key, std::string(value)); }
void Settings::setData(std::string_view key, std::string_view bytes) {
  store(key, nlohmann::json{{kDataMember, sonalith::base64Encode(bytes)}});
}
void Settings::setJson(std::string_view key, const nlohmann::json& value) { store(key, value); }

void Settings::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) {
    values_.erase(it);
    write();
  }
}

void Settings::store(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  write();
}

void Settings::write() {
  if (keepAsideBeforeWrite_) {
    std::error_code ec;
    fs::path aside = file_;
    aside += ".unreadable";
    fs::rename(file_, aside, ec);
    if (ec && fs::exists(file_)) {
      log().error("Could not keep the unreadable settings file aside; not overwriting it");
      throw fs::filesystem_error("cannot keep unreadable settings aside", file_, aside, ec);
    }
    keepAsideBeforeWrite_ = false;
  }
  sonalith::writeJsonFile(file_, values_, 2, {.fileMode = 0600, .folderMode = 0700, .createFolders = true});
}

}  // namespace parlune
