#pragma once

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <chrono>
#include <memory>
#include <string>

#include "Parlune/MainWindow/Home/HomeCalendar.hpp"

namespace parlune::testing {

// A settable clock and the home calendar over it, in a fixed zone and locale.
struct HomeClock {
  static constexpr const char* zone = "Europe/Berlin";
  std::shared_ptr<HomeCalendar::Date> current = std::make_shared<HomeCalendar::Date>();

  static HomeCalendar::Date at(int y, int m, int d, int h = 12, int min = 0) {
    const QDateTime t(QDate(y, m, d), QTime(h, min), QTimeZone(zone));
    return HomeCalendar::Date(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
  }
  void set(HomeCalendar::Date date) { *current = date; }
  HomeCalendar::Options options(std::string locale = "en_US",
                                std::optional<Qt::DayOfWeek> firstWeekday = std::nullopt) const {
    return {std::move(locale), zone, firstWeekday, [now = current] { return *now; }};
  }
};

}  // namespace parlune::testing
