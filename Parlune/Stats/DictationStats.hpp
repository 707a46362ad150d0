#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QTimeZone>

#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {

struct DictationStatsDay {
  int64_t dictations = 0;
  int64_t words = 0;
  double seconds = 0;

  bool operator==(const DictationStatsDay&) const = default;
};

using DictationStatsDays = std::map<std::string, DictationStatsDay>;

// The records of "Stats.json": one object per day, by its "yyyy-MM-dd" key.
struct DictationStatsCodec {
  using Records = DictationStatsDays;
  static constexpr std::string_view what = "days";
  static constexpr std::string_view title = "stats";
  static nlohmann::json encode(const DictationStatsDay& day);
  static std::optional<DictationStatsDay> decode(const nlohmann::json& json);
};

// Per-day counts of dictations, words and recorded seconds in "Stats.json". Days are those of
// the Gregorian calendar in the store's time zone. Main thread only.
class DictationStats : public QObject {
  Q_OBJECT
  Q_PROPERTY(parlune::DictationStatsDays days READ days WRITE setDays NOTIFY daysChanged)

 public:
  using Day = DictationStatsDay;
  using Days = DictationStatsDays;
  using Date = std::chrono::system_clock::time_point;

  DictationStats(std::filesystem::path fileURL, QTimeZone calendar = QTimeZone::systemTimeZone(),
                 QObject* parent = nullptr);

  const Days& days() const { return days_; }
  void setDays(Days days);

  // Counts one dictation on the day of `date`; false (and nothing counted) without words.
  // Does not save.
  bool add(int64_t words, double duration, Date date);
  void save();
  // Empties the statistics and deletes the file. Returns false, after logging, when a file
  // could not be deleted.
  bool reset();
  // Why the last failed deletion failed.
  const std::string& deletionError() const { return deletionError_; }
  // From now on save() writes on `queue`, off the main thread and in order (the record store's
  // writeOn); the days in memory change at once as before.
  void writeOn(std::shared_ptr<sonalith::SerialQueue> queue) { file_.writeOn(std::move(queue)); }
  // Returns once every save asked for so far is on disk.
  void flush() const { file_.flush(); }

  int64_t totalDictations() const;
  int64_t totalWords() const;
  double totalSeconds() const;
  int64_t wordsThisWeek(Date now) const;
  int64_t currentStreak(Date now) const;
  int64_t bestStreak() const;

  // "%04d-%02d-%02d" of the date's day in the store's calendar.
  std::string key(Date date) const;
  // The record of the day of `date`, if any.
  std::optional<Day> day(Date date) const;
  // The one word count of a dictation, for new records and the history import alike: word
  // segmentation in the root locale, so the count never depends on the user's locale.
  static int64_t wordCount(std::string_view text);

  // Fills empty statistics from the history once per installation (settingKeys::statsImportedHistory).
  void importOnce(const std::vector<DictationHistoryEntry>& entries, Settings& settings);

 signals:
  void daysChanged();

 private:
  std::optional<Day> day(int offset, Date from) const;

  Days days_;
  QTimeZone calendar_;
  Logger logger_;
  sonalith::JsonRecordStore<DictationStatsCodec> file_;
  std::string deletionError_;
};

}  // namespace parlune
