#include "Parlune/Shared/Settings.hpp"

#include <system_error>

#include "Parlune/Shared/Log.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "Sonalith/Shared/JsonFile.hpp"
#include "Sonalith/Shared/JsonStore.hpp"

namespace parlune {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDataMember = "$data";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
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

Settings::Settings(fs::path file) : file_(std::move(file), sonalith::AppLogger(std::string(Logger::subsystem), "Settings")) {
  load();
}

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
  // A fresh file forgets a set-aside planned for what was there before. Its messages never
  // hold the file's content, which may be the user's own words.
  file_ = sonalith::JsonStoreFile(file_.path(), file_.logger());
  auto read = file_.load();
  if (!read) return;
  if (!read->is_object()) {
    file_.markUnreadable("does not hold an object");
    return;
  }
  values_ = std::move(*read);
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
  if (!v) return std::nullopt;
  return sonalith::jsonInteger(*v);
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
  return base64Decode((*v)[kDataMember].get<std::string>());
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
  store(key, nlohmann::json{{kDataMember, base64Encode(bytes)}});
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

void Settings::write() { file_.save(values_); }

}  // namespace parlune
