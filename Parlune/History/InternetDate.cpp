/*
 * Writes and reads the UTC date-time strings of the history file with std::chrono calendar types.
 * Formatting floors to whole seconds and splits the result into a date and a time of day. Parsing
 * checks each fixed-position field, then the calendar date, the time ranges and the zone suffix,
 * before shifting the result back to UTC.
 */
#include "Parlune/History/InternetDate.hpp"

#include <cstdio>

namespace parlune {
using namespace std::chrono;

std::string formatInternetDate(system_clock::time_point date) {
  // floor rounds toward negative infinity, so times before the epoch still land in the correct
  // second and day.
  const auto secs = floor<seconds>(date);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{secs - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buf;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t count, int& value) {
  // Fails on input that is too short or on any non-digit, possibly leaving value partly filled.
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<system_clock::time_point> parseInternetDate(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The layout is fixed at positions 0 to 18, and the zone suffix must begin at 19, so fractional
  // seconds are rejected. A size of at least 20 guarantees one zone character.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30, and a seconds value of 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::string_view zone = s.substr(19);
  long offsetSeconds = 0;
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // For example, "+01:00" gives 3600, so 10:00+01:00 is stored as 09:00 UTC.
    offsetSeconds = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  return system_clock::time_point{local - seconds{offsetSeconds}};
}

}  // namespace parlune
