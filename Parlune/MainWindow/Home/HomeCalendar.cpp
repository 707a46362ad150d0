/*
 * Resolves the home calendar's locale, time zone and first weekday from its options, and converts
 * between system-clock instants and local dates in that zone.
 */
#include "Parlune/MainWindow/Home/HomeCalendar.hpp"

namespace parlune {

namespace {

// An empty or unknown zone id falls back to the system zone, so the calendar never holds an
// invalid zone.
QTimeZone zoneOf(const std::string& id) {
  if (id.empty()) return QTimeZone::systemTimeZone();
  QTimeZone zone(QByteArray::fromStdString(id));
  return zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

}  // namespace

HomeCalendar::HomeCalendar(Options options)
    : locale_(options.locale.empty() ? QLocale() : QLocale(QString::fromStdString(options.locale))),
      zone_(zoneOf(options.timeZone)),
      firstWeekday_(options.firstWeekday.value_or(locale_.firstDayOfWeek())),
      now_(options.now),
      formatters_(Formatters::Options{options.locale, options.timeZone, options.now}) {}

QDateTime HomeCalendar::local(Date date) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone_);
}

// Taken in the calendar's zone, so the same date gives different instants in different zones. The
// activity card's store keys are built from this instant.
HomeCalendar::Date HomeCalendar::startOf(QDate day) const {
  return Date(std::chrono::milliseconds(day.startOfDay(zone_).toMSecsSinceEpoch()));
}

}  // namespace parlune
