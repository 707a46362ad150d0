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
  // Empty: the system's zone, the one the controller's own statistics count days in.
  std::string zone = "Europe/Berlin";
  std::shared_ptr<HomeCalendar::Date> current = std::make_shared<HomeCalendar::Date>();

  QTimeZone timeZone() const {
    return zone.empty() ? QTimeZone::systemTimeZone() : QTimeZone(QByteArray::fromStdString(zone));
  }
  HomeCalendar::Date at(int y, int m, int d, int h = 12, int min = 0) const {
    const QDateTime t(QDate(y, m, d), QTime(h, min), timeZone());
    return HomeCalendar::Date(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
  }
  void set(HomeCalendar::Date date) { *current = date; }
  HomeCalendar::Options options(std::string locale = "en_US",
                                std::optional<Qt::DayOfWeek> firstWeekday = std::nullopt) const {
    return {std::move(locale), zone, firstWeekday, [now = current] { return *now; }};
  }
};

}  // namespace parlune::testing
