/*
 * Helpers for talking to the hub over HTTP. parseHttpDate reads the three HTTP date forms into UTC
 * seconds, and retryAfter uses it to turn a Retry-After header into a wait in seconds. nextPageURL
 * finds the rel="next" address in a Link header for paging, validateJSONResponse rejects HTML
 * pages returned where JSON was expected, and authorize adds a bearer token taken from the
 * environment. A single HttpSession, built on first use from the hub's proxy settings, and an
 * atomic offline flag are shared by every caller and thread.
 */
#include "Sonalith/Download/HFClient.hpp"

#include "Base/AsciiText.hpp"
#include "Base/TextUnits.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <array>
#include <vector>

#include <unicode/unistr.h>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Base/Environment.hpp"

namespace sonalith::HFClient {

namespace {

// Atomic so that setOfflineMode and offlineMode may run on different threads; it starts online.
std::atomic<bool> offline{false};


// Lowercases by Unicode rules through ICU, so non-ASCII letters are folded too, unlike
// ascii::lowercased.
std::string lowerUtf8(std::string_view s) {
  // Invalid sequences become U+FFFD on the way through ICU.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// First `n` characters (code points) of UTF-8 text.
std::string firstCharacters(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = s[i];
    // The lead byte gives the sequence width: below 0x80 is 1 byte, 110xxxxx is 2, 1110xxxx is 3,
    // and anything else counts as 4. For "é" (C3 A9), C3>>5 is 6, so it steps 2. A truncated last
    // sequence can push i past the end, which the min below clamps.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Fixed English names: HTTP dates never follow the process locale.
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> shortDayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDayNames = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                          "Friday", "Saturday", "Sunday"};

template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& names) {
  // The comparison ignores ASCII case, so "sun", "SUN" and "Sun" all match.
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii::equalsIgnoringCase(word, n); });
}

std::optional<int> month(std::string_view word) {
  // Returns 1 to 12, so "nov" gives 11.
  for (size_t i = 0; i < monthNames.size(); ++i)
    if (ascii::equalsIgnoringCase(word, monthNames[i])) return static_cast<int>(i) + 1;
  return std::nullopt;
}

// `minDigits` to `maxDigits` decimal digits and nothing else.
std::optional<int> number(std::string_view s, size_t minDigits, size_t maxDigits) {
  if (s.size() < minDigits || s.size() > maxDigits) return std::nullopt;
  // The digit check runs before from_chars so that a sign such as "-1" is refused rather than
  // parsed.
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// These are the only zone names accepted; numeric offsets make the whole date fail.
bool isGmt(std::string_view zone) { return zone == "GMT" || zone == "UTC" || zone == "Z"; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Shifts the year so it starts in March and the leap day falls last, then counts 400-year eras
  // of 146097 days. Tracing 1970-01-01 gives y=1969, era=4, yoe=369, doy=306 and doe=135080;
  // 4*146097+135080 is 719468, so the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 1900 is not a leap year, 2000 is. m must be 1 to 12, which month()
  // guarantees.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Runs of spaces count as one separator, so the asctime "Nov  6" still yields the two words "Nov"
// and "6".
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) return out;
    auto end = s.find(' ');
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end);
  }
}

std::optional<std::chrono::sys_seconds> makeTime(int year, std::optional<int> mon, std::optional<int> day,
                                                              std::string_view clock) {
  // Rejects impossible days such as 30 Feb and any clock that is not exactly "HH:MM:SS".
  if (!mon || !day || *day < 1 || *day > daysInMonth(year, *mon) || clock.size() != 8 || clock[2] != ':' ||
      clock[5] != ':')
    return std::nullopt;
  auto h = number(clock.substr(0, 2), 2, 2), mi = number(clock.substr(3, 2), 2, 2), se = number(clock.substr(6, 2), 2, 2);
  // A second of 60 allows a leap second; the arithmetic then carries it into the next minute.
  if (!h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const int64_t seconds = daysFromCivil(year, *mon, *day) * 86400 + *h * 3600 + *mi * 60 + *se;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view value) {
  const auto w = words(ascii::trimmed(value));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (w.size() == 6 && w[0].size() > 1 && w[0].back() == ',') {
    auto dayName = w[0].substr(0, w[0].size() - 1);
    auto year = number(w[3], 4, 4);
    if (!(isOneOf(dayName, shortDayNames) || isOneOf(dayName, longDayNames)) || !year || !isGmt(w[5]))
      return std::nullopt;
    return makeTime(*year, month(w[2]), number(w[1], 1, 2), w[4]);
  }
  // Obsolete RFC 850 form: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (w.size() == 4 && w[0].size() > 1 && w[0].back() == ',') {
    auto dayName = w[0].substr(0, w[0].size() - 1);
    const auto& date = w[1];
    if (!(isOneOf(dayName, longDayNames) || isOneOf(dayName, shortDayNames)) || date.size() != 9 || date[2] != '-' ||
        date[6] != '-' || !isGmt(w[3]))
      return std::nullopt;
    auto yy = number(date.substr(7, 2), 2, 2);
    if (!yy) return std::nullopt;
    // A two-digit year more than 50 years ahead means the same year in the last century.
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const int thisYear = static_cast<int>(std::chrono::year_month_day(today).year());
    // The two-digit year is first placed in the current century. If that is more than 50 years
    // ahead, it moves back 100 years.
    int year = thisYear / 100 * 100 + *yy;
    if (year > thisYear + 50) year -= 100;
    return makeTime(year, month(date.substr(3, 3)), number(date.substr(0, 2), 2, 2), w[2]);
  }
  // Obsolete asctime form, always GMT: "Sun Nov  6 08:49:37 1994"
  if (w.size() == 5 && isOneOf(w[0], shortDayNames)) {
    auto year = number(w[4], 4, 4);
    if (!year) return std::nullopt;
    return makeTime(*year, month(w[1]), number(w[2], 1, 2), w[3]);
  }
  return std::nullopt;
}

const HttpSession& session() {
  // Function-local static, initialized once in a thread-safe way. Proxy settings are read on the
  // first call only, so later changes are not seen.
  static const HttpSession shared(HttpSessionConfiguration{hub::proxySettings()});
  return shared;
}

bool offlineMode() { return offline.load(); }
void setOfflineMode(bool on) { offline.store(on); }

std::optional<std::string> huggingFaceToken() {
  // The first of these variables that is set wins, in this order.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (auto v = Environment::get(name)) return v;
  return std::nullopt;
}

void authorize(HttpRequest& request) {
  // The token is attached only when hub::mayReceiveToken accepts the URL. Otherwise the headers
  // are left unchanged.
  if (auto token = huggingFaceToken(); token && hub::mayReceiveToken(request.url))
    request.headers.set("Authorization", "Bearer " + *token);
}

bool looksLikeHTML(std::string_view body) {
  // Only the first 512 bytes are lowercased, trimmed and prefix-matched. A multibyte character cut
  // at that boundary becomes U+FFFD.
  auto text = lowerUtf8(body.substr(0, std::min<size_t>(512, body.size())));
  auto t = ascii::trimmed(text);
  return t.rfind("<!doctype html", 0) == 0 || t.rfind("<html", 0) == 0 || t.rfind("<?xml", 0) == 0;
}

void validateJSONResponse(std::string_view body, const std::string& path) {
  auto prefix = body.substr(0, std::min<size_t>(512, body.size()));
  // For valid UTF-8, any body whose trimmed text starts with '<' is refused, and the error quotes
  // up to 100 characters. An invalid prefix, including one cut mid-character at 512 bytes, is
  // refused only if it looks like HTML, with no quote.
  if (sonalith::isValidUtf8(prefix)) {
    auto t = ascii::trimmed(prefix);
    if ((!t.empty() && t.front() == '<') || looksLikeHTML(body))
      throw DownloadError::htmlErrorResponse(path, firstCharacters(t, 100));
    return;
  }
  if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfter(const HttpResponse& response) {
  auto value = response.headers.get("Retry-After");
  if (!value) return std::nullopt;
  double seconds = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  // Accepts delta-seconds first: "120" gives 120.0, while "-5" or NaN give 0. Otherwise the value
  // is tried as a date.
  if (!value->empty() && *first != ' ' && *first != '+') {
    auto r = std::from_chars(first, last, seconds);
    if (r.ec == std::errc() && r.ptr == last) return (std::isnan(seconds) || seconds < 0) ? 0.0 : seconds;
  }
  if (auto when = parseHttpDate(*value)) {
    // In seconds of double: a date centuries away must not overflow the clock's nanoseconds.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A date already past gives 0 rather than a negative wait.
    return std::max(0.0, static_cast<double>(when->time_since_epoch().count()) - now);
  }
  return std::nullopt;
}

// Walks the comma-separated "<url>; params" entries in order. The rel value may hold several
// relations, as in rel="prev next". The first "next" found decides the result, and an invalid
// address ends the search with no value rather than trying later entries.
std::optional<std::string> nextPageURL(const HttpResponse& response) {
  auto header = response.headers.get("Link");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    auto lt = rest.find('<');
    if (lt == std::string_view::npos) return std::nullopt;
    auto gt = rest.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::nullopt;
    // The address is copied from the original header, so its case is kept; only the parameters are
    // lowercased.
    std::string address(rest.substr(lt + 1, gt - lt - 1));
    auto after = rest.substr(gt + 1);
    // The comma is searched for after '>', so commas inside the address do not split entries.
    auto comma = after.find(',');
    auto params = after.substr(0, comma);
    const std::string lowered = ascii::lowercased(params);
    if (auto rel = lowered.find("rel="); rel != std::string::npos) {
      std::string_view v = std::string_view(lowered).substr(rel + 4);
      // Cutting at ';' keeps parameters that follow rel out of the relation list.
      v = v.substr(0, v.find(';'));
      v = ascii::trimmed(v);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      size_t pos = 0;
      while (pos < v.size()) {
        auto sp = v.find(' ', pos);
        auto piece = v.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
        if (piece == "next") {
          if (!url::isValidHttpUrl(address)) return std::nullopt;
          return address;
        }
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest = after.substr(comma + 1);
  }
}

}  // namespace sonalith::HFClient
