#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <chrono>
#include <optional>
#include <string>

#include "Parlune/Shared/UI/Formatters.hpp"

namespace parlune {

// The calendar the home page counts its days in: Gregorian in a time zone, with a first weekday,
// the user's locale for names and figures, and a clock. Everything is injectable so tests pin
// it; left empty, each is the system's. Main thread.
class HomeCalendar {
 public:
  using Date = std::chrono::system_clock::time_point;
  struct Options {
    std::string locale;    // ICU/Qt locale id ("en_US"); empty: the application's locale
    std::string timeZone;  // zone id; empty: the system's zone
    std::optional<Qt::DayOfWeek> firstWeekday;  // none: the locale's
    Formatters::WallClock now;                  // empty: the system clock
  };

  HomeCalendar() : HomeCalendar(Options{}) {}
  explicit HomeCalendar(Options options);
  HomeCalendar(const HomeCalendar&) = delete;
  HomeCalendar& operator=(const HomeCalendar&) = delete;

  Date now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  QDateTime local(Date date) const;
  QDate today() const { return local(now()).date(); }
  // The start of that day in the zone.
  Date startOf(QDate day) const;

  const QLocale& locale() const { return locale_; }
  const QTimeZone& zone() const { return zone_; }
  Qt::DayOfWeek firstWeekday() const { return firstWeekday_; }
  const Formatters& formatters() const { return formatters_; }

 private:
  QLocale locale_;
  QTimeZone zone_;
  Qt::DayOfWeek firstWeekday_;
  Formatters::WallClock now_;
  Formatters formatters_;
};

}  // namespace parlune
