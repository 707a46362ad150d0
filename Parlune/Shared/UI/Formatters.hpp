#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace parlune {

// The figures the views show, in the user's locale: byte counts as a file manager writes them,
// counts with grouping separators, one-digit decimals, dates relative to now and percentages.
// Locale, time zone and clock are injectable so that tests pin them. Main thread only.
class Formatters {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string locale;    // ICU locale id ("en_US", "de_DE"); empty: the application's current locale
    std::string timeZone;  // zone id ("Europe/Berlin"); empty: the system's zone
    WallClock now;         // empty: the system clock
  };

  Formatters();
  explicit Formatters(Options options);
  ~Formatters();
  Formatters(const Formatters&) = delete;
  Formatters& operator=(const Formatters&) = delete;

  // Decimal units (1 KB = 1000 bytes): bytes and KB whole, MB with one decimal, GB and above with
  // two, trailing zeros dropped; 0 is "0 KB" (600000000 gives "600 MB", 1234567 "1.2 MB").
  std::string byteCount(std::int64_t bytes) const;
  // A whole number with the locale's grouping separators ("12,345"; "12.345" in German).
  std::string integer(std::int64_t value) const;
  // Exactly one fractional digit in the locale's decimal form ("1.5"; "1,5" in German).
  std::string oneDecimal(double value) const;
  // `date` against now in the largest calendar unit that differs, named where the locale has a
  // name ("yesterday", "last wk.", "now"), otherwise counted ("2 hr. ago", "in 3 days").
  std::string relativeDate(std::chrono::system_clock::time_point date) const;
  // The fraction as a whole percentage, rounded down and clamped, plain digits: "42%".
  static std::string percent(double fraction);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlune
