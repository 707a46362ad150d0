/*
 * Formats numbers, byte counts and moments as text in a chosen ICU locale. The constructor
 * resolves locale, time zone and clock from Options, falling back to the application's QLocale,
 * the system's zone and the system clock, and prebuilds every number formatter in Impl. After that
 * the methods only read that state, except relativeDate, which makes a fresh calendar on each
 * call. Any ICU failure becomes a std::runtime_error through check, so callers see an exception
 * rather than a status code.
 */
#include "Parlune/Shared/UI/Formatters.hpp"

#include <QLocale>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>

#include <array>
#include <charconv>
#include <stdexcept>

#include "Parlune/Shared/UI/Fraction.hpp"

namespace parlune {
namespace {

namespace number = icu::number;

// U_FAILURE is true only for error codes, so ICU warnings pass; the message names the step and
// ICU's error name.
void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The magnitude as an exact decimal in units of 1000^power, so that rounding sees the digits a
// person would write and not a binary fraction ("1234567", 2 → "1.234567").
std::string scaledDecimal(std::uint64_t magnitude, int power) {
  // Pads with zeros so the point always has a digit before it: 5 at power 1 becomes "0005", then
  // "0.005".
  std::string digits = std::to_string(magnitude);
  const size_t shift = static_cast<size_t>(3 * power);
  if (digits.size() <= shift) digits.insert(0, shift - digits.size() + 1, '0');
  digits.insert(digits.size() - shift, 1, '.');
  return digits;
}

}  // namespace

// Filled once by the constructor and then only read by the const methods; zone and relative are
// owned here.
struct Formatters::Impl {
  icu::Locale locale;
  std::unique_ptr<icu::TimeZone> zone;
  WallClock now;
  number::LocalizedNumberFormatter integer;
  number::LocalizedNumberFormatter oneDecimal;
  std::array<number::LocalizedNumberFormatter, 3> bytes;  // 0, 1 and 2 fraction digits at most
  std::unique_ptr<icu::RelativeDateTimeFormatter> relative;
};

Formatters::Formatters() : Formatters(Options{}) {}

Formatters::Formatters(Options options) : impl_(std::make_unique<Impl>()) {
  const std::string localeId = options.locale.empty() ? QLocale().name().toStdString() : options.locale;
  impl_->locale = icu::Locale::createCanonical(localeId.c_str());
  if (options.timeZone.empty()) {
    impl_->zone.reset(icu::TimeZone::createDefault());
  } else {
    impl_->zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(options.timeZone)));
    // createTimeZone returns ICU's unknown zone, not null, for an id it does not recognise, so
    // only this comparison catches a misspelt id.
    if (*impl_->zone == icu::TimeZone::getUnknown())
      throw std::invalid_argument("unknown time zone " + options.timeZone);
  }
  impl_->now = options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); };

  // No sign on a value that rounds to zero: "-0.0" means nothing to a reader.
  const auto base = number::NumberFormatter::withLocale(impl_->locale).sign(UNUM_SIGN_NEGATIVE);
  impl_->integer = base.precision(number::Precision::integer());
  impl_->oneDecimal = base.precision(number::Precision::fixedFraction(1));
  // Every formatter derives from base, so all share the locale and the sign rule; maxFraction
  // drops trailing zeros, which is why 1.0 MB prints as "1 MB".
  for (int digits = 0; digits < 3; ++digits)
    impl_->bytes[static_cast<size_t>(digits)] = base.precision(number::Precision::maxFraction(digits));

  UErrorCode status = U_ZERO_ERROR;
  // Short style gives the abbreviated unit names; a failure here throws from the constructor
  // through check.
  impl_->relative = std::make_unique<icu::RelativeDateTimeFormatter>(impl_->locale, nullptr, UDAT_STYLE_SHORT,
                                                                     UDISPCTX_CAPITALIZATION_NONE, status);
  check(status, "relative date formatter");
}

Formatters::~Formatters() = default;

std::string Formatters::byteCount(std::int64_t bytes) const {
  if (bytes == 0) return integer(0) + " KB";  // a file manager's "0 KB", its digit the locale's
  // The magnitude of INT64_MIN does not fit an int64.
  const std::uint64_t magnitude = bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = bytes < 0 ? "-" : "";
  // Counts under 1000 go through std::to_string, so they carry no locale digits or grouping.
  if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

  static constexpr std::array<const char*, 7> units{"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
  for (int power = 1;; ++power) {
    // Power 1 uses bytes[0] (whole KB), power 2 uses bytes[1] (one decimal of MB), power 3 and
    // above use bytes[2].
    const auto& formatter = impl_->bytes[static_cast<size_t>(power < 3 ? power - 1 : 2)];
    UErrorCode status = U_ZERO_ERROR;
    // Example: 1234567 at power 1 is "1234.567", which rounds to 1235; that is 1000 or more, so
    // the loop moves to power 2, "1.234567", which gives "1.2 MB".
    const auto formatted = formatter.formatDecimal(scaledDecimal(magnitude, power), status);
    check(status, "byte count");
    // A value that rounds up to 1000 of a unit is written in the next one: "1 MB", not "1,000 KB".
    const std::string rounded = formatted.toDecimalNumber<std::string>(status);
    check(status, "byte count");
    double value = 0;
    // If parsing fails, value stays 0 and the current unit is kept. The loop stops at EB (power 6)
    // whatever the value, and int64's largest magnitude is about 9.2 EB.
    std::from_chars(rounded.data(), rounded.data() + rounded.size(), value);  // not the C locale's
    if (value >= 1000.0 && power + 1 < static_cast<int>(units.size())) continue;
    return sign + utf8(formatted.toString(status)) + " " + units[static_cast<size_t>(power)];
  }
}

std::string Formatters::integer(std::int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  // One check covers both calls, because ICU calls return at once when status already holds a
  // failure.
  auto text = impl_->integer.formatInt(value, status).toString(status);
  check(status, "integer");
  return utf8(text);
}

std::string Formatters::oneDecimal(double value) const {
  UErrorCode status = U_ZERO_ERROR;
  auto text = impl_->oneDecimal.formatDouble(value, status).toString(status);
  check(status, "decimal");
  return utf8(text);
}

std::string Formatters::relativeDate(std::chrono::system_clock::time_point date) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // UDate is milliseconds since the epoch held in a double; duration_cast drops anything finer
  // than a millisecond.
  const auto toUDate = [](std::chrono::system_clock::time_point t) {
    return static_cast<UDate>(duration_cast<milliseconds>(t.time_since_epoch()).count());
  };
  UErrorCode status = U_ZERO_ERROR;
  // A new calendar on each call, because fieldDifference moves the calendar it runs on and now is
  // read from the injected clock every time.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(*impl_->zone, impl_->locale, status));
  check(status, "calendar");
  calendar->setTime(toUDate(impl_->now()), status);
  check(status, "calendar");

  // The largest calendar unit in which the two moments differ, counted in the local zone: so 23
  // hours back is "23 hr. ago" and a day and a half back is "yesterday".
  struct Step {
    UCalendarDateFields field;
    URelativeDateTimeUnit unit;
  };
  static constexpr std::array<Step, 7> steps{{
      {UCAL_YEAR, UDAT_REL_UNIT_YEAR},
      {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
      {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
      {UCAL_DATE, UDAT_REL_UNIT_DAY},
      {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
      {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
      {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
  }};
  const UDate target = toUDate(date);
  int32_t offset = 0;
  // If every field differs by zero, as when the two moments are under a second apart, offset stays
  // 0 and the unit stays seconds.
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const auto& step : steps) {
    // fieldDifference counts whole units from now to target, negative when date is earlier, and
    // advances the calendar by that count; the loop stops at the first nonzero count, so the
    // calendar is still at now for each field tried. Example: 23 hours back gives 0 days, because
    // no whole day has elapsed, and then -23 hours.
    offset = calendar->fieldDifference(target, step.field, status);
    check(status, "calendar");
    if (offset != 0) {
      unit = step.unit;
      break;
    }
  }
  icu::UnicodeString text;
  // The signed offset carries the direction: a negative value reads as past, a positive one as
  // future.
  impl_->relative->format(offset, unit, text, status);
  check(status, "relative date");
  return utf8(text);
}

// Static and locale-free, so the digits and "%" are always plain ASCII.
std::string Formatters::percent(double fraction) { return std::to_string(wholePercent(fraction)) + "%"; }

}  // namespace parlune
