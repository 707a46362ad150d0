#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/CancellationError.hpp"

namespace sonalith {

// A transport failure of one HTTP transfer: the cases a caller tells apart (retry or not,
// cancelled or not), with a fixed English message.
class URLError : public std::runtime_error, public ErrorLink {
 public:
  enum class Code {
    timedOut,
    cannotFindHost,
    cannotConnectToHost,
    networkConnectionLost,
    dnsLookupFailed,
    resourceUnavailable,
    notConnectedToInternet,
    secureConnectionFailed,
    serverCertificateUntrusted,
    cancelled,
    unsupportedURL,
    badServerResponse,
    httpTooManyRedirects,
    dataLengthExceedsMaximum,
    unknown,
  };

  explicit URLError(Code code, std::string detail = {});
  Code code() const { return code_; }
  bool reportsCancellation() const override { return code_ == Code::cancelled; }
  static std::string message(Code code);

 private:
  Code code_;
};

// Header names are matched without regard to case; the first field of a name wins.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  // Longest time the transfer may stay idle (no connection progress, no data) before it
  // fails with `timedOut`; also bounds the connection phase.
  double timeoutSeconds = 1800;
  // When set, every address the transfer would go to, the first and each redirect target, must
  // pass; one that does not ends the transfer with `unsupportedURL` before it is contacted.
  std::function<bool(std::string_view url)> allowsAddress;
};

struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  // The address that answered, after redirects.
  std::string url;
  // From "Content-Length"; -1 when the length is not announced.
  int64_t expectedContentLength = -1;
};

// A proxy for one URL scheme.
struct ProxyEndpoint {
  std::string host;
  int port = 0;
};

struct ProxySettings {
  std::optional<ProxyEndpoint> https;
  std::optional<ProxyEndpoint> http;
};

// What a transfer hands back while it runs. Both are called on the transferring thread,
// in order: the response once its headers are complete, then the body chunk by chunk.
// Returning false from either aborts the transfer; it then ends with `aborted`.
struct HttpTransferHandlers {
  std::function<bool(const HttpResponse&)> onResponse;
  std::function<bool(std::string_view chunk)> onData;
};

// One transfer at a time over libcurl, on the caller's thread. Only http and https are
// spoken; certificates are always checked; proxies come from the settings, never from the
// process environment. Redirects are followed by hand so that "Authorization" is dropped as
// soon as the target leaves the origin of the first request, and one from https to http is
// refused (`unsupportedURL`).
class HttpTransfer {
 public:
  enum class Outcome { completed, aborted };

  explicit HttpTransfer(ProxySettings proxies = {});
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Runs the request to its end. Throws URLError for transport failures (`cancelled` when
  // cancel() was called or `stop` was requested). The response is that of the last hop.
  std::pair<Outcome, HttpResponse> perform(const HttpRequest& request, HttpTransferHandlers handlers,
                                           std::stop_token stop = {});

  // Safe from any thread, before, during or after perform().
  void cancel();
  bool isCancelled() const { return cancelled_->load(); }

 private:
  ProxySettings proxies_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A whole body in memory, for listings and small files; refuses more than `maxBodyBytes`
// with URLError `dataLengthExceedsMaximum`.
struct HttpFetchResult {
  HttpResponse response;
  std::string body;
};
HttpFetchResult httpFetch(const HttpRequest& request, const ProxySettings& proxies, size_t maxBodyBytes,
                          std::stop_token stop = {});

namespace url {
// "scheme://host:port" with lower-case scheme and host and the default port filled in;
// nothing when the text is not an absolute http(s) URL.
std::optional<std::string> origin(std::string_view absoluteUrl);
bool isValidHttpUrl(std::string_view text);
// `reference` resolved against `base` (for "Location" headers).
std::optional<std::string> resolve(std::string_view base, std::string_view reference);
// Percent-encodes everything but unreserved characters, sub-delimiters, ':', '@' and '/'.
std::string percentEncodePath(std::string_view path);
// The path part of an absolute URL ("/api/models/..."), empty when there is none.
std::string path(std::string_view absoluteUrl);
bool isLoopbackHost(std::string_view host);
// Whether a transfer may follow a redirect from `from` to `to`: never from https to plain http,
// where the bytes would travel unprotected.
bool allowsRedirect(std::string_view from, std::string_view to);
}  // namespace url

}  // namespace sonalith

namespace sonalith {

// What a session is configured with; per-transfer sessions copy it.
struct HttpSessionConfiguration {
  ProxySettings proxies;
};

// A long-lived client for plain requests. Cheap to copy; holds no connection state.
class HttpSession {
 public:
  explicit HttpSession(HttpSessionConfiguration configuration = {}) : configuration_(std::move(configuration)) {}
  const HttpSessionConfiguration& configuration() const { return configuration_; }
  HttpFetchResult fetch(const HttpRequest& request, size_t maxBodyBytes, std::stop_token stop = {}) const {
    return httpFetch(request, configuration_.proxies, maxBodyBytes, stop);
  }

 private:
  HttpSessionConfiguration configuration_;
};

}  // namespace sonalith
