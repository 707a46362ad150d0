/*
 * Builds the messages of RecordDecodingError and converts record times to and from their coded
 * text. formatRecordTime splits a microsecond time point into a calendar day and a time of day and
 * prints them with six fraction digits. parseRecordTime reads the same shape field by field with
 * two cursor helpers, each moving a shared position only on success. It rejects trailing text and
 * fields out of range.
 */
#include "Sonalith/Diarizer/Core/RecordCoding.hpp"

#include <charconv>
#include <cstdio>

namespace sonalith {

namespace {

// An empty key means the whole value failed, as when the record is not an object at all.
std::string describe(const std::string& record, const std::string& key, const std::string& problem) {
  if (key.empty()) return "Cannot decode " + record + ": the value " + problem;
  return "Cannot decode " + record + ": key \"" + key + "\" " + problem;
}

// Reads exactly `count` decimal digits at `at`; on failure `at` is unchanged, though `out` may
// hold a partial value.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

RecordDecodingError::RecordDecodingError(std::string record, std::string key, std::string problem)
    : std::runtime_error(describe(record, key, problem)), record_(std::move(record)), key_(std::move(key)) {}

RecordTime recordNow() {
  // Flooring to whole microseconds matches RecordTime, so the value formats and parses back to the
  // same point.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string formatRecordTime(RecordTime time) {
  using namespace std::chrono;
  // Flooring to days gives the preceding midnight even before 1970, so `time - day` lies in [0, 24
  // h) and every printed field is non-negative.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss hms{time - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::optional<RecordTime> parseRecordTime(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!readDigits(text, at, 4, y) || !expect(text, at, '-') || !readDigits(text, at, 2, mo) ||
      !expect(text, at, '-') || !readDigits(text, at, 2, d) || !expect(text, at, 'T') ||
      !readDigits(text, at, 2, h) || !expect(text, at, ':') || !readDigits(text, at, 2, mi) ||
      !expect(text, at, ':') || !readDigits(text, at, 2, s)) {
    return std::nullopt;
  }
  int64_t micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the sixth are read but dropped, so ".1234567" truncates to 123456 µs instead
      // of rounding.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales short fractions up to microseconds: ".25" reads as 25, then four multiplications by
    // 10 give 250000 µs.
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  if (!expect(text, at, 'Z') || at != text.size()) return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() rejects dates such as February 30 or month 13; a seconds value of 60 is rejected as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return RecordTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
}

}  // namespace sonalith
