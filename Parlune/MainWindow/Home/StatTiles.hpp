#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <array>

namespace parlune {

class DictationStats;
class Formatters;
class HomeCalendar;

// The home page's four figures: words, typing time saved, speaking pace and the streak, each a
// value and a detail line worked out from the statistics store's totals. Typing is taken at a
// fixed 45 words per minute. Main thread; the store and the calendar must outlive it.
class StatTiles final : public QObject {
  Q_OBJECT
  // One map per tile, left to right: icon, title, value, detail.
  Q_PROPERTY(QVariantList tiles READ tileList NOTIFY changed)

 public:
  static constexpr int typingWordsPerMinute = 45;

  struct Tile {
    QString icon, title, value, detail;
    bool operator==(const Tile&) const = default;
  };
  using Tiles = std::array<Tile, 4>;

  // "8 min" below an hour, "1.5 h" from an hour on.
  static QString format(double seconds, const Formatters& formatters);
  // Typing the words at 45 wpm less the time spent dictating; never negative, 0 for damaged totals.
  static double savedSeconds(int64_t words, double seconds);
  static QString streakText(int64_t days);

  StatTiles(DictationStats& stats, const HomeCalendar& calendar, QObject* parent = nullptr);

  // Worked out from the store now.
  Tiles tiles() const;
  QVariantList tileList() const;

 signals:
  void changed();

 private:
  DictationStats& stats_;
  const HomeCalendar& calendar_;
};

}  // namespace parlune
