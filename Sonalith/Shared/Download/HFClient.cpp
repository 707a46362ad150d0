/*
 * Provides helpers around hub HTTP traffic. They cover a single shared session with proxy
 * settings, a process-wide offline switch and a token read from the environment and attached only
 * to allowed hosts. They also spot HTML sent in place of JSON, read Retry-After delays and follow
 * the Link header's next page.
 */
#include "Sonalith/Shared/Download/HFClient.hpp"

#include "Sonalith/Shared/AsciiText.hpp"
#include "Sonalith/Shared/TextUnits.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <unicode/unistr.h>

#include "Sonalith/Shared/Download/DownloadTypes.hpp"
#include "Sonalith/Shared/Download/HubRegistry.hpp"
#include "Sonalith/Shared/Environment.hpp"

namespace sonalith::HFClient {

namespace {

// A process-wide switch, atomic so any thread may read or set it.
std::atomic<bool> offline{false};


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
    // The character length comes from the lead byte. Continuation or invalid lead bytes count as
    // four, and the final clamp handles text cut short.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

std::optional<std::time_t> parseHttpDate(const std::string& value) {
  std::tm tm{};
  // The format has no zone field, so the zone is checked separately afterwards.
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone = ascii::trimmed(end);
  if (zone != "GMT" && zone != "UTC" && zone != "Z") return std::nullopt;
  // timegm reads the fields as UTC, which matches the accepted zones.
  return timegm(&tm);
}

}  // namespace

const HttpSession& session() {
  // Built once, on first use, with the hub proxy settings.
  static const HttpSession shared(HttpSessionConfiguration{hub::proxySettings()});
  return shared;
}

bool offlineMode() { return offline.load(); }
void setOfflineMode(bool on) { offline.store(on); }

std::optional<std::string> huggingFaceToken() {
  // The first variable that is set wins, in this order.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (auto v = Environment::get(name)) return v;
  return std::nullopt;
}

void authorize(HttpRequest& request) {
  // The token is sent only to URLs the hub registry allows.
  if (auto token = huggingFaceToken(); token && hub::mayReceiveToken(request.url))
    request.headers.set("Authorization", "Bearer " + *token);
}

bool looksLikeHTML(std::string_view body) {
  // Only the first 512 bytes are lowercased and checked.
  auto text = lowerUtf8(body.substr(0, std::min<size_t>(512, body.size())));
  auto t = ascii::trimmed(text);
  return t.rfind("<!doctype html", 0) == 0 || t.rfind("<html", 0) == 0 || t.rfind("<?xml", 0) == 0;
}

void validateJSONResponse(std::string_view body, const std::string& path) {
  auto prefix = body.substr(0, std::min<size_t>(512, body.size()));
  if (sonalith::isValidUtf8(prefix)) {
    auto t = ascii::trimmed(prefix);
    // With readable text, any body starting with '<' counts as HTML, and the error quotes its
    // first 100 characters.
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
  // A leading space or plus is refused before parsing. For example, "120" gives 120 s, and a
  // negative or NaN value gives 0.
  if (!value->empty() && *first != ' ' && *first != '+') {
    auto r = std::from_chars(first, last, seconds);
    if (r.ec == std::errc() && r.ptr == last) return (std::isnan(seconds) || seconds < 0) ? 0.0 : seconds;
  }
  // Otherwise the value is read as an HTTP date; a date already past gives 0.
  if (auto when = parseHttpDate(*value)) {
    const auto now = std::chrono::system_clock::now();
    const auto target = std::chrono::system_clock::from_time_t(*when);
    const double delta = std::chrono::duration<double>(target - now).count();
    return std::max(0.0, delta);
  }
  return std::nullopt;
}

std::optional<std::string> nextPageURL(const HttpResponse& response) {
  auto header = response.headers.get("Link");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    auto lt = rest.find('<');
    if (lt == std::string_view::npos) return std::nullopt;
    auto gt = rest.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string address(rest.substr(lt + 1, gt - lt - 1));
    auto after = rest.substr(gt + 1);
    auto comma = after.find(',');
    auto params = after.substr(0, comma);
    const std::string lowered = ascii::lowercased(params);
    if (auto rel = lowered.find("rel="); rel != std::string::npos) {
      std::string_view v = std::string_view(lowered).substr(rel + 4);
      v = v.substr(0, v.find(';'));
      v = ascii::trimmed(v);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      size_t pos = 0;
      while (pos < v.size()) {
        auto sp = v.find(' ', pos);
        auto piece = v.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
        if (piece == "next") {
          // A next link whose address is not a valid HTTP URL gives nothing, rather than moving on
          // to later entries.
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
