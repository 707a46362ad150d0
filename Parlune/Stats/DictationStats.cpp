#include "Parlune/Stats/DictationStats.hpp"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Sonalith/Shared/UnicodeText.hpp"

namespace parlune {
using namespace std::chrono;

namespace {

std::optional<int64_t> integer(const nlohmann::json& j) {
  if (j.is_number_integer() && !(j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)) return j.get<int64_t>();
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<DictationStatsDay> decodeDay(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto dictations = j.find("dictations");
  const auto words = j.find("words");
  const auto seconds = j.find("seconds");
  if (dictations == j.end() || words == j.end() || seconds == j.end() || !seconds->is_number()) return std::nullopt;
  auto d = integer(*dictations);
  auto w = integer(*words);
  if (!d || !w) return std::nullopt;
  return DictationStatsDay{*d, *w, seconds->get<double>()};
}

// Day keys read as Gregorian dates, whatever the store's calendar.
std::optional<sys_days> readKey(const std::string& key) {
  int y = 0;
  unsigned m = 0, d = 0;
  int consumed = 0;
  if (std::sscanf(key.c_str(), "%d-%u-%u%n", &y, &m, &d, &consumed) != 3 || consumed != static_cast<int>(key.size())) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

QDateTime inZone(system_clock::time_point date, const QTimeZone& zone) {
  const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

}  // namespace

DictationStats::DictationStats(std::filesystem::path fileURL, QTimeZone calendar, QObject* parent)
    : QObject(parent),
      calendar_(calendar.isValid() ? std::move(calendar) : QTimeZone::utc()),
      logger_("Stats"),
      file_(std::move(fileURL), logger_.channel()) {
  if (auto json = file_.load()) {
    if (!json->is_object()) {
      file_.markUnreadable("does not hold an object");
      return;
    }
    size_t bad = 0;
    for (const auto& [key, value] : json->items()) {
      if (auto d = decodeDay(value)) days_[key] = *d;
      else ++bad;
    }
    if (bad) file_.markUnreadable("has " + std::to_string(bad) + " unreadable days");
  }
}

void DictationStats::setDays(Days days) {
  if (days == days_) return;
  days_ = std::move(days);
  emit daysChanged();
}

std::string DictationStats::key(Date date) const {
  const QDate d = inZone(date, calendar_).date();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.isValid() ? d.year() : 0, d.isValid() ? d.month() : 0,
                d.isValid() ? d.day() : 0);
  return buf;
}

std::optional<DictationStats::Day> DictationStats::day(Date date) const {
  auto it = days_.find(key(date));
  if (it == days_.end()) return std::nullopt;
  return it->second;
}

std::optional<DictationStats::Day> DictationStats::day(int offset, Date from) const {
  const QDateTime shifted = inZone(from, calendar_).addDays(offset);
  if (!shifted.isValid()) return std::nullopt;
  return day(Date{milliseconds{shifted.toMSecsSinceEpoch()}});
}

bool DictationStats::add(int64_t words, double duration, Date date) {
  if (words <= 0) return false;
  Days next = days_;
  Day& d = next[key(date)];
  d.dictations += 1;
  d.words += words;
  d.seconds += std::max(0.0, duration);
  setDays(std::move(next));
  return true;
}

nlohmann::json DictationStats::encode(const Days& days) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [key, d] : days) o[key] = {{"dictations", d.dictations}, {"seconds", d.seconds}, {"words", d.words}};
  return o;
}

void DictationStats::save() {
  try {
    file_.save(encode(days_));
  } catch (const std::exception& e) {
    logger_.error(std::string("Saving stats failed: ") + e.what());
  }
}

bool DictationStats::reset() {
  setDays({});
  std::error_code error;
  if (!file_.remove(error)) {
    logger_.error("Deleting stats failed: " + error.message());
    return false;
  }
  return true;
}

int64_t DictationStats::totalDictations() const {
  int64_t n = 0;
  for (const auto& [k, d] : days_) n += d.dictations;
  return n;
}

int64_t DictationStats::totalWords() const {
  int64_t n = 0;
  for (const auto& [k, d] : days_) n += d.words;
  return n;
}

double DictationStats::totalSeconds() const {
  double n = 0;
  for (const auto& [k, d] : days_) n += d.seconds;
  return n;
}

int64_t DictationStats::wordsThisWeek(Date now) const {
  int64_t n = 0;
  for (int k = 0; k <= 6; ++k) {
    if (auto d = day(-k, now)) n += d->words;
  }
  return n;
}

int64_t DictationStats::currentStreak(Date now) const {
  int offset = day(now) ? 0 : -1;
  int64_t count = 0;
  // A streak cannot be longer than the number of records.
  while (count <= static_cast<int64_t>(days_.size()) && day(offset, now)) {
    ++count;
    --offset;
  }
  return count;
}

int64_t DictationStats::bestStreak() const {
  std::vector<sys_days> dates;
  for (const auto& [k, d] : days_) {
    if (auto date = readKey(k)) dates.push_back(*date);
  }
  std::sort(dates.begin(), dates.end());
  int64_t best = 0, run = 0;
  for (size_t i = 0; i < dates.size(); ++i) {
    run = (i > 0 && dates[i] - dates[i - 1] == std::chrono::days{1}) ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

int64_t DictationStats::wordCount(std::string_view text) { return static_cast<int64_t>(sonalith::wordCount(text)); }

void DictationStats::importOnce(const std::vector<DictationHistoryEntry>& entries, BoolDefaults& defaults) {
  if (defaults.boolValue(kImportedKey)) return;
  defaults.setBoolValue(kImportedKey, true);
  if (!days_.empty() || entries.empty()) return;
  for (const auto& e : entries) add(wordCount(e.finalText()), e.duration, e.date);
  save();
}

}  // namespace parlune
