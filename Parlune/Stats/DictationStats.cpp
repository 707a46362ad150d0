/*
 * Keeps per-day counts of dictations, words and seconds, keyed by the calendar date in the given
 * zone. The days are loaded from a JSON store and written only by save() or importOnce(). add()
 * copies the map, updates one day and hands the copy to setDays(), which emits daysChanged only on
 * a real change. Totals sum all days, the week and current-streak figures step back day by day
 * from a given moment in the zone, and bestStreak() parses the keys back into dates.
 */
#include "Parlune/Stats/DictationStats.hpp"

#include <QDateTime>

#include <algorithm>
#include <cstdio>

#include "Base/JsonFile.hpp"
#include "Base/JsonStoreImpl.hpp"
#include "Base/UnicodeText.hpp"

template class sonalith::JsonRecordStore<parlune::DictationStatsCodec>;

namespace parlune {
using namespace std::chrono;

namespace {

// Day keys read as Gregorian dates, whatever the store's calendar.
std::optional<sys_days> readKey(const std::string& key) {
  int y = 0;
  unsigned m = 0, d = 0;
  int consumed = 0;
  // %n records how many characters were read, so a key with anything after the day is rejected.
  if (std::sscanf(key.c_str(), "%d-%u-%u%n", &y, &m, &d, &consumed) != 3 || consumed != static_cast<int>(key.size())) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{m}, day{d}};
  // ok() rejects impossible dates such as month 13 or day 30 of February.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

QDateTime inZone(system_clock::time_point date, const QTimeZone& zone) {
  const auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

}  // namespace

std::optional<DictationStatsDay> DictationStatsCodec::decode(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto dictations = j.find("dictations");
  const auto words = j.find("words");
  const auto seconds = j.find("seconds");
  // seconds must be a JSON number, and dictations and words must pass jsonInteger; any failure
  // drops the whole day.
  if (dictations == j.end() || words == j.end() || seconds == j.end() || !seconds->is_number()) return std::nullopt;
  auto d = sonalith::jsonInteger(*dictations);
  auto w = sonalith::jsonInteger(*words);
  if (!d || !w) return std::nullopt;
  return DictationStatsDay{*d, *w, seconds->get<double>()};
}

nlohmann::json DictationStatsCodec::encode(const DictationStatsDay& d) {
  return {{"dictations", d.dictations}, {"seconds", d.seconds}, {"words", d.words}};
}

DictationStats::DictationStats(std::filesystem::path fileURL, QTimeZone calendar, QObject* parent)
    : QObject(parent),
      calendar_(calendar.isValid() ? std::move(calendar) : QTimeZone::utc()),
      logger_("Stats"), file_(std::move(fileURL), logger_.channel()) {
  days_ = file_.load();
}

void DictationStats::setDays(Days days) {
  if (days == days_) return;
  days_ = std::move(days);
  emit daysChanged();
}

std::string DictationStats::key(Date date) const {
  const QDate d = inZone(date, calendar_).date();
  char buf[32];
  // An invalid date yields the all-zero key instead of failing.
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
  // Days are added on the zone's calendar rather than as fixed 24-hour steps, so each step lands
  // on the neighbouring day even across a clock change.
  const QDateTime shifted = inZone(from, calendar_).addDays(offset);
  if (!shifted.isValid()) return std::nullopt;
  return day(Date{milliseconds{shifted.toMSecsSinceEpoch()}});
}

bool DictationStats::add(int64_t words, double duration, Date date) {
  // A dictation with no words is not counted at all, and a negative duration adds zero seconds.
  if (words <= 0) return false;
  Days next = days_;
  // operator[] creates a zeroed day the first time a key is used.
  Day& d = next[key(date)];
  d.dictations += 1;
  d.words += words;
  d.seconds += std::max(0.0, duration);
  setDays(std::move(next));
  return true;
}

void DictationStats::save() { file_.save(days_); }

bool DictationStats::reset() {
  setDays({});
  // Memory is emptied before the file is removed, so the stats read as empty even when removal
  // fails; the failure is kept in deletionError_.
  return file_.remove(&deletionError_);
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
  // Covers today and the six days before it.
  for (int k = 0; k <= 6; ++k) {
    if (auto d = day(-k, now)) n += d->words;
  }
  return n;
}

int64_t DictationStats::currentStreak(Date now) const {
  // With no record today the count starts from yesterday, so an unbroken run stays alive until a
  // whole day passes without dictation. For example, records for the two previous days and none
  // today give 2.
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
    // Sorted dates one day apart extend the run: days 1, 2, 3, 5 give runs 1, 2, 3, 1, so the best
    // is 3.
    run = (i > 0 && dates[i] - dates[i - 1] == std::chrono::days{1}) ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

int64_t DictationStats::wordCount(std::string_view text) { return static_cast<int64_t>(sonalith::wordCount(text)); }

void DictationStats::importOnce(const std::vector<DictationHistoryEntry>& entries, Settings& settings) {
  // The flag is set before the checks, so the import runs at most once, even when stats already
  // exist or the history is empty.
  if (settings.get(settingKeys::statsImportedHistory)) return;
  settings.set(settingKeys::statsImportedHistory, true);
  if (!days_.empty() || entries.empty()) return;
  // Each entry goes through add(), so entries without words are skipped, and a single save
  // follows.
  for (const auto& e : entries) add(wordCount(e.finalText()), e.duration, e.date);
  save();
}

}  // namespace parlune
