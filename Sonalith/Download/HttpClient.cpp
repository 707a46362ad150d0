/*
 * Runs HTTP GET requests over libcurl and follows redirects by hand. HttpTransfer::perform sets up
 * the same easy handle afresh for each hop and passes libcurl's header, body and progress
 * callbacks through a Hop record to the caller's handlers and the shared cancel flag. It then
 * loops on redirects itself, so it can check every address, refuse https-to-http and drop
 * "Authorization" off the first origin. httpFetch wraps one transfer that collects the body in
 * memory under a cap. HttpHeaders keeps fields in order with case-insensitive lookup, URLError
 * gives each code a fixed message, and the url helpers parse and compare addresses with libcurl's
 * URL API.
 */
#include "Sonalith/Download/HttpClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>

#include "Base/AsciiText.hpp"

namespace sonalith {

namespace {

// Spaces and tabs around a header's name and value, and the line break that ends its line.
constexpr std::string_view headerBlanks = " \t\r\n";

// Called from every HttpTransfer constructor; call_once runs the global init once per process,
// even when several threads race.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Any libcurl code not listed maps to URLError::Code::unknown.
URLError::Code codeForCurl(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return URLError::Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError::Code::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLError::Code::cannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLError::Code::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR: return URLError::Code::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return URLError::Code::serverCertificateUntrusted;
    case CURLE_ABORTED_BY_CALLBACK: return URLError::Code::cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return URLError::Code::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return URLError::Code::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return URLError::Code::badServerResponse;
    default: return URLError::Code::unknown;
  }
}

// Owns one libcurl URL handle for the life of the object. get copies the libcurl-allocated text
// into a std::string and frees it; it gives nothing when the part is absent or the call fails.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// State of one hop, shared with libcurl's callbacks.
struct Hop {
  // Points at perform's local handlers and at the transfer's shared cancel flag; both outlive the
  // hop.
  HttpTransferHandlers* handlers = nullptr;
  std::atomic<bool>* cancelled = nullptr;
  HttpResponse response;
  // Set when the final header block ends; a transfer that succeeds without it is treated as a
  // badServerResponse.
  bool headersDone = false;
  bool discardBody = false;     // a redirect we follow ourselves
  bool followRedirects = true;
  // Tells perform that a callback returned 0 because of a handler, so it reports `aborted` rather
  // than libcurl's write error.
  bool abortedByHandler = false;
};

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// libcurl calls this once per header line, including the status line and the blank line that ends
// the block.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a fresh header block (after 1xx answers too).
    hop->response.headers = {};
    hop->response.expectedContentLength = -1;
    hop->headersDone = false;
    auto sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      // Example: "HTTP/1.1 200 OK" leaves "200 OK" after the first space, and from_chars reads
      // 200; an unreadable status stays 0.
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    hop->response.statusCode = status;
    return n;
  }
  auto t = ascii::trimmed(line, headerBlanks);
  if (t.empty()) {
    // The blank line after a 1xx block is passed over; only the final block completes the headers.
    if (hop->response.statusCode >= 100 && hop->response.statusCode < 200) return n;
    hop->headersDone = true;
    // With chunked encoding the length stays unknown even if Content-Length is present; a
    // malformed or negative Content-Length also gives -1.
    if (auto te = hop->response.headers.get("Transfer-Encoding"); te && ascii::lowercased(*te).find("chunked") != std::string::npos) {
      hop->response.expectedContentLength = -1;
    } else if (auto cl = hop->response.headers.get("Content-Length")) {
      int64_t v = -1;
      auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      hop->response.expectedContentLength = (r.ec == std::errc() && v >= 0) ? v : -1;
    }
    // A redirect with a Location header never reaches onResponse; its body is discarded and
    // perform follows it.
    if (hop->followRedirects && isRedirect(hop->response.statusCode) && hop->response.headers.get("Location")) {
      hop->discardBody = true;
      return n;
    }
    if (hop->handlers->onResponse && !hop->handlers->onResponse(hop->response)) {
      hop->abortedByHandler = true;
      // Returning fewer bytes than given makes libcurl stop the transfer.
      return 0;
    }
    return n;
  }
  auto colon = t.find(':');
  // Lines without a colon are ignored; name and value are each trimmed of blanks.
  if (colon != std::string_view::npos) {
    hop->response.headers.add(std::string(ascii::trimmed(t.substr(0, colon), headerBlanks)),
                              std::string(ascii::trimmed(t.substr(colon + 1), headerBlanks)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (hop->discardBody) return n;
  // As in onHeader, returning 0 stops libcurl; abortedByHandler separates this from a real write
  // failure.
  if (hop->handlers->onData && !hop->handlers->onData(std::string_view(data, n))) {
    hop->abortedByHandler = true;
    return 0;
  }
  return n;
}

// libcurl calls this periodically even while no data arrives, so a cancel is noticed on an idle
// connection; nonzero aborts with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->cancelled->load() ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

URLError::URLError(Code code, std::string detail)
    : std::runtime_error(detail.empty() ? message(code) : message(code) + " (" + detail + ")"), code_(code) {}

std::string URLError::message(Code code) {
  switch (code) {
    case Code::timedOut: return "The request timed out.";
    case Code::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Code::cannotConnectToHost: return "Could not connect to the server.";
    case Code::networkConnectionLost: return "The network connection was lost.";
    case Code::dnsLookupFailed: return "The DNS lookup failed.";
    case Code::resourceUnavailable: return "The requested resource is unavailable.";
    case Code::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case Code::secureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case Code::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case Code::cancelled: return "cancelled";
    case Code::unsupportedURL: return "unsupported URL";
    case Code::badServerResponse: return "The server returned a malformed response.";
    case Code::httpTooManyRedirects: return "too many HTTP redirects";
    case Code::dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
    case Code::unknown: return "An unknown network error occurred.";
  }
  // Reached only for a value outside the enumeration.
  return "An unknown network error occurred.";
}

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes every field of that name, whatever its case, then appends one, so get then returns the
// new value.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return ascii::equalsIgnoringCase(f.first, name); });
}

// Returns the first matching field; later duplicates added with add stay hidden from it.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii::equalsIgnoringCase(f.first, name)) return f.second;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

HttpTransfer::HttpTransfer(ProxySettings proxies)
    : proxies_(std::move(proxies)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
  ensureCurlInitialised();
}

HttpTransfer::~HttpTransfer() = default;

// The flag is never cleared in this class, so every later perform throws `cancelled` at once.
void HttpTransfer::cancel() { cancelled_->store(true); }

std::pair<HttpTransfer::Outcome, HttpResponse> HttpTransfer::perform(const HttpRequest& request,
                                                                      HttpTransferHandlers handlers,
                                                                      std::stop_token stop) {
  // If stop was already requested, the stop_callback runs at once in its constructor, so the check
  // below catches it.
  auto flag = cancelled_;
  std::stop_callback onStop(stop, [flag] { flag->store(true); });
  if (flag->load()) throw URLError(URLError::Code::cancelled);

  // Taken once from the first request; every hop's redirect target is compared with this origin,
  // not with the previous hop's.
  const auto firstOrigin = url::origin(request.url);
  if (!firstOrigin) throw URLError(URLError::Code::unsupportedURL, request.url);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw URLError(URLError::Code::unknown, "cannot create a transfer");

  std::string currentUrl = request.url;
  // A local copy, so removing "Authorization" on a redirect leaves the caller's request untouched;
  // once removed it stays removed, even if a later hop returns to the first origin.
  HttpHeaders headers = request.headers;
  constexpr int maxRedirects = 10;
  for (int hopCount = 0;; ++hopCount) {
    if (request.allowsAddress && !request.allowsAddress(currentUrl)) throw URLError(URLError::Code::unsupportedURL, currentUrl);
    CURL* h = curl.get();
    // Clears every option of the previous hop; libcurl keeps its live connections and caches
    // across a reset.
    curl_easy_reset(h);
    Hop hop;
    hop.handlers = &handlers;
    hop.cancelled = flag.get();

    curl_easy_setopt(h, CURLOPT_URL, currentUrl.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off because the loop below follows redirects itself.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Keeps a proxy's CONNECT reply from reaching onHeader, where its blank line would otherwise
    // complete the headers and be passed to onResponse.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Example: 1800 s gives 1,800,000 ms. Very small values are raised to 1 ms, and the low-speed
    // window of ceil(seconds), at least 1 s, turns a stall below 1 byte/s into a timedOut error.
    const long timeoutMs = static_cast<long>(std::max(1.0, request.timeoutSeconds * 1000.0));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(request.timeoutSeconds))));

    // Proxies only from our settings; "" keeps libcurl from reading the environment.
    const auto scheme = ascii::lowercased(currentUrl.substr(0, currentUrl.find(':')));
    const auto& proxy = scheme == "https" ? proxies_.https : proxies_.http;
    std::string proxyText = proxy ? "http://" + proxy->host + ":" + std::to_string(proxy->port) : std::string();
    curl_easy_setopt(h, CURLOPT_PROXY, proxyText.c_str());

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers.fields()) {
      // An empty value is written "Name;", which libcurl sends as an empty header; "Name:" would
      // instead remove that header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // Frees the list when this iteration ends, after curl_easy_perform has used it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(list, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

    const CURLcode rc = curl_easy_perform(h);
    hop.response.url = currentUrl;
    // Checked in this order: a handler abort wins over the write error it causes, and cancellation
    // wins over the aborted-by-callback code.
    if (hop.abortedByHandler) return {Outcome::aborted, std::move(hop.response)};
    if (flag->load()) throw URLError(URLError::Code::cancelled);
    if (rc != CURLE_OK) throw URLError(codeForCurl(rc), curl_easy_strerror(rc));
    if (!hop.headersDone) throw URLError(URLError::Code::badServerResponse);

    if (hop.discardBody) {
      // hopCount counts redirects already followed: the request plus ten redirects are allowed,
      // and an eleventh redirect throws.
      if (hopCount + 1 > maxRedirects) throw URLError(URLError::Code::httpTooManyRedirects);
      // The Location header is present, because discardBody is set only when it is.
      auto next = url::resolve(currentUrl, *hop.response.headers.get("Location"));
      if (!next || !url::isValidHttpUrl(*next)) throw URLError(URLError::Code::unsupportedURL, "redirect target");
      if (!url::allowsRedirect(currentUrl, *next))
        throw URLError(URLError::Code::unsupportedURL, "redirect from https to http: " + *next);
      // The token belongs to the first request's origin only.
      if (url::origin(*next) != firstOrigin) headers.remove("Authorization");
      currentUrl = *next;
      continue;
    }
    return {Outcome::completed, std::move(hop.response)};
  }
}

HttpFetchResult httpFetch(const HttpRequest& request, const ProxySettings& proxies, size_t maxBodyBytes,
                          std::stop_token stop) {
  // A new transfer per call, so a cancel never carries over between fetches.
  HttpTransfer transfer(proxies);
  HttpFetchResult result;
  bool tooLarge = false;
  // The cap is the resource's: an error page past it still answers with its status, its text cut
  // at the cap, so the caller reports the status and not the size.
  bool errorPage = false;
  HttpTransferHandlers handlers;
  // Only a success status with an announced length over the cap is refused before any body
  // arrives.
  handlers.onResponse = [&](const HttpResponse& r) {
    errorPage = r.statusCode < 200 || r.statusCode > 299;
    if (!errorPage && r.expectedContentLength > 0 && static_cast<uint64_t>(r.expectedContentLength) > maxBodyBytes) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  handlers.onData = [&](std::string_view chunk) {
    // Example: cap 10, 8 bytes held, a 5-byte chunk arrives. An error page keeps 2 more bytes and
    // stops, returning normally with its status; a success sets tooLarge and throws below.
    if (result.body.size() + chunk.size() > maxBodyBytes) {
      if (errorPage) {
        result.body.append(chunk.substr(0, maxBodyBytes - result.body.size()));
        return false;
      }
      tooLarge = true;
      return false;
    }
    result.body.append(chunk);
    return true;
  };
  // The outcome is not needed: a truncated error page returns as `aborted` but is still a normal
  // result.
  auto [outcome, response] = transfer.perform(request, handlers, stop);
  if (tooLarge) throw URLError(URLError::Code::dataLengthExceedsMaximum, request.url);
  result.response = std::move(response);
  return result;
}

// ---------------------------------------------------------------------------------------

namespace url {

std::optional<std::string> origin(std::string_view absoluteUrl) {
  CurlUrl u;
  std::string text(absoluteUrl);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  auto s = ascii::lowercased(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return s + "://" + ascii::lowercased(*host) + ":" + *port;
}

bool isValidHttpUrl(std::string_view text) { return origin(text).has_value(); }

// Setting a second URL on a handle that already holds one makes libcurl resolve it against the
// first; an absolute reference simply replaces it.
std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  CurlUrl u;
  std::string b(base), r(reference);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

// Each byte is encoded on its own in upper-case hex: "a b/é" becomes "a%20b/%C3%A9". '/' stays,
// while '?', '#' and '%' are encoded.
std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string path(std::string_view absoluteUrl) {
  CurlUrl u;
  std::string text(absoluteUrl);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  // Empty when the text does not parse or has no path.
  return u.get(CURLUPART_PATH).value_or("");
}

bool allowsRedirect(std::string_view from, std::string_view to) {
  const auto source = origin(from);
  const auto target = origin(to);
  if (!source || !target) return false;
  // False when either side is not an http(s) URL; otherwise true unless it goes from https to a
  // non-https target, so http to https passes.
  return source->rfind("https:", 0) != 0 || target->rfind("https:", 0) == 0;
}

bool isLoopbackHost(std::string_view host) {
  auto h = ascii::lowercased(host);
  // Compared as text after lower-casing; any host beginning "127." counts, and no name is
  // resolved.
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

}  // namespace url

}  // namespace sonalith
