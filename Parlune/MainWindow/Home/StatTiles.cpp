/*
 * Computes the home page's four tiles from the statistics store's totals each time they are read,
 * with the calendar supplying the current date and the formatters. Nothing is cached; the store's
 * `daysChanged` is re-emitted as `changed` so the view rereads. Raw time totals go through `sane`
 * first, so a NaN, infinite or negative figure shows as zero.
 */
#include "Parlune/MainWindow/Home/StatTiles.hpp"

#include <QVariantMap>

#include <cmath>

#include "Parlune/MainWindow/Home/HomeCalendar.hpp"
#include "Parlune/Stats/DictationStats.hpp"

namespace parlune {

namespace {

// A total from a damaged file may be anything; what cannot be a count of time counts as none.
double sane(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

// Clamps, then rounds to the nearest whole number: 7.6 becomes "8", while -3 or NaN becomes "0".
QString plain(double value) { return QString::number(static_cast<long long>(std::round(sane(value)))); }

}  // namespace

QString StatTiles::format(double seconds, const Formatters& formatters) {
  const double s = sane(seconds);
  // Below an hour the value is shown in whole minutes: 480 s gives "8 min" and 29 s rounds to "0
  // min". From 3600 s on it is hours with one decimal, so 5400 s gives "1.5 h".
  if (s < 3600) return plain(s / 60) + QStringLiteral(" min");
  return QString::fromStdString(formatters.oneDecimal(s / 3600)) + QStringLiteral(" h");
}

double StatTiles::savedSeconds(int64_t words, double seconds) {
  // 900 words at 45 wpm take 20 minutes, or 1200 s; with 300 s dictated the saving is 900 s. When
  // dictating took longer than typing would, the negative difference becomes 0.
  return sane(static_cast<double>(words) / typingWordsPerMinute * 60 - sane(seconds));
}

QString StatTiles::streakText(int64_t days) {
  return days == 1 ? QStringLiteral("1 day") : QString::number(days) + QStringLiteral(" days");
}

StatTiles::StatTiles(DictationStats& stats, const HomeCalendar& calendar, QObject* parent)
    : QObject(parent), stats_(stats), calendar_(calendar) {
  connect(&stats_, &DictationStats::daysChanged, this, &StatTiles::changed);
}

StatTiles::Tiles StatTiles::tiles() const {
  const auto now = calendar_.now();
  const auto& f = calendar_.formatters();
  const int64_t words = stats_.totalWords();
  const double seconds = sane(stats_.totalSeconds());
  const auto integer = [&](int64_t n) { return QString::fromStdString(f.integer(n)); };

  Tile pace{QStringLiteral("gauge.with.needle"), QStringLiteral("Pace"), QStringLiteral("\u2013"),
            QStringLiteral("Shows after a dictation")};
  // Pace needs at least one second of dictation, which keeps the division away from zero; below
  // that the tile keeps its dash placeholder. For example, 300 words in 120 s gives 150 wpm, and
  // 150/45 shows as "3.3× typing speed".
  if (seconds >= 1) {
    const double wpm = sane(static_cast<double>(words) / (seconds / 60));
    pace.value = plain(wpm) + QStringLiteral(" wpm");
    pace.detail = QString::fromStdString(f.oneDecimal(wpm / typingWordsPerMinute)) + QStringLiteral("\u00D7 typing speed");
  }
  return {
      Tile{QStringLiteral("textformat"), QStringLiteral("Words"), integer(words),
           integer(stats_.wordsThisWeek(now)) + QStringLiteral(" this week")},
      Tile{QStringLiteral("clock"), QStringLiteral("Time saved"), format(savedSeconds(words, seconds), f),
           QStringLiteral("vs typing at %1 wpm").arg(typingWordsPerMinute)},
      pace,
      Tile{QStringLiteral("flame"), QStringLiteral("Streak"), streakText(stats_.currentStreak(now)),
           QStringLiteral("Best ") + streakText(stats_.bestStreak())},
  };
}

QVariantList StatTiles::tileList() const {
  QVariantList list;
  for (const Tile& t : tiles()) {
    list.append(QVariantMap{{QStringLiteral("icon"), t.icon},
                            {QStringLiteral("title"), t.title},
                            {QStringLiteral("value"), t.value},
                            {QStringLiteral("detail"), t.detail}});
  }
  return list;
}

}  // namespace parlune
