/*
 * Builds every hub address the catalogue requests, and decides which proxy and whether a bearer
 * token go with a request. A mutex-guarded, process-wide State holds the custom base address and
 * the repository and revision override maps. Getters copy these out under the lock, so mapping and
 * URL parsing run with no lock held. Builders join baseURL() with the mapped repository path. They
 * then run the text through libcurl's URL parser only to validate it, and throw Error::invalidURL
 * when it fails. Proxy and token checks parse addresses with the same parser and compare
 * lowercased parts.
 */
#include "Sonalith/Catalog/ModelRegistry.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Base/AsciiText.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

// Shared by every static member. The mutex guards all three fields, and readers return copies, so
// a caller's map never changes underneath it.
struct State {
  std::mutex mutex;
  std::optional<std::string> customBase;
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;
};

// A function-local static, so the state is built on first use and does not depend on the order in
// which other files' globals initialise.
State& state() {
  static State s;
  return s;
}

const AppLogger& logger() {
  static const AppLogger log("ModelRegistry");
  return log;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Rejects an embedded NUL first, because c_str() would hand libcurl only the text before it and a
// shortened address could pass. CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch still
// parse. A null handle stands for every failure.
UrlHandle parseUrl(const std::string& text) {
  if (text.find('\0') != std::string::npos) return nullptr;
  UrlHandle h(curl_url());
  if (!h) return nullptr;
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return h;
}

// Gives nothing when libcurl has no such part or reports an error. Without CURLU_DEFAULT_PORT, an
// address with no written port yields no port part.
std::optional<std::string> urlPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Sorts keys longest first, so the first match is the most specific. stable_sort keeps keys of
// equal length in the map's ascending order, so ties resolve the same way each time. Example: with
// keys "a" and "a/b" and path "a/b/c", "a/b" is tried first.
std::vector<std::pair<std::string, std::string>> longestFirst(const std::map<std::string, std::string>& m) {
  std::vector<std::pair<std::string, std::string>> entries(m.begin(), m.end());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return entries;
}

// The path is the key itself or lies below it.
bool keyMatches(std::string_view path, std::string_view key) {
  // Example with key "a/b": "a/b" and "a/b/c" match, but "a/bc" does not, because the character
  // after the key must be a slash.
  if (path.substr(0, key.size()) != key) return false;
  return path.size() == key.size() || path[key.size()] == '/';
}

// Parsing only validates; the joined text is returned as it was built, not in libcurl's normalised
// form.
std::string checkedURL(std::string joined) {
  if (!parseUrl(joined)) throw ModelRegistry::Error::invalidURL(std::move(joined));
  return joined;
}

// Takes only the host and an explicit port; any scheme, credentials or path are dropped. Example:
// a value ending in ":8080" gives port 8080, while the same host with no port is logged and
// skipped. A port that std::stoi cannot read counts as missing. The warning redacts credentials,
// so a password from the environment does not reach the log.
std::optional<ModelRegistry::ProxyEndpoint> parseProxy(const std::string& text, const std::string& type) {
  UrlHandle h = parseUrl(text);
  std::optional<std::string> host, port;
  if (h) {
    host = urlPart(h.get(), CURLUPART_HOST);
    port = urlPart(h.get(), CURLUPART_PORT);  // no default: the port must be written out
  }
  int portNumber = 0;
  if (port) {
    try {
      portNumber = std::stoi(*port);
    } catch (...) {
      port.reset();
    }
  }
  if (!host || host->empty() || !port) {
    logger().warning("Invalid " + type + " proxy URL: " + ModelRegistry::redactCredentials(text));
    return std::nullopt;
  }
  logger().info("Configured " + type + " proxy: " + *host + ":" + std::to_string(portNumber));
  return ModelRegistry::ProxyEndpoint{type, *host, portNumber};
}

// Lowercases first, so "LOCALHOST" matches. The IPv6 loopback is accepted with and without
// brackets.
bool isLoopbackHost(std::string host) {
  host = ascii::lowercased(host);
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> originOf(const std::string& url) {
  UrlHandle h = parseUrl(url);
  if (!h) return std::nullopt;
  auto scheme = urlPart(h.get(), CURLUPART_SCHEME);
  auto host = urlPart(h.get(), CURLUPART_HOST);
  auto port = urlPart(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  return Origin{ascii::lowercased(*scheme), ascii::lowercased(*host), *port};
}

}  // namespace

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) {
  std::string message = "Invalid URL construction: " + text;
  return Error(Kind::invalidURL, std::move(text), message);
}

// The lock covers only the custom address; environment variables are read after it is released.
std::string ModelRegistry::baseURL() {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.customBase) return *s.customBase;
  }
  if (auto v = Environment::get("REGISTRY_URL")) return *v;
  if (auto v = Environment::get("MODEL_REGISTRY_URL")) return *v;
  return std::string(defaultEndpoint);
}

void ModelRegistry::setBaseURL(std::string url) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.customBase = std::move(url);
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.repoOverrides;
}

void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> overrides) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> ModelRegistry::revisionOverrides() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(std::map<std::string, std::string> overrides) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.revisionOverrides = std::move(overrides);
}

// Replaces only the matched prefix and keeps the rest. Example: the override "a/b" -> "m/n" maps
// "a/b/c" to "m/n/c". With no match, the path comes back unchanged.
std::string ModelRegistry::mapRepoPath(std::string_view repoPath) {
  for (const auto& [key, value] : longestFirst(repoOverrides())) {
    if (keyMatches(repoPath, key)) return value + std::string(repoPath.substr(key.size()));
  }
  return std::string(repoPath);
}

std::string ModelRegistry::mapRevision(std::string_view repoPath, std::string_view defaultRevision) {
  for (const auto& [key, value] : longestFirst(revisionOverrides())) {
    if (keyMatches(repoPath, key)) return value;
  }
  return std::string(defaultRevision);
}

std::string ModelRegistry::resolveModel(std::string_view repoPath, std::string_view filePath,
                                        std::string_view revision) {
  return checkedURL(baseURL() + "/" + mapRepoPath(repoPath) + "/resolve/" + std::string(revision) + "/" +
                    std::string(filePath));
}

// Each byte outside A-Z, a-z, 0-9, "-._~" and "/" becomes "%" followed by two uppercase hex
// digits. Example: "my voice.bin" gives "my%20voice.bin", and a UTF-8 byte 0xC3 gives "%C3".
std::string ModelRegistry::percentEncodePathSegments(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

std::string ModelRegistry::resolveModelFile(std::string_view repoPath, std::string_view filePath,
                                            std::string_view revision) {
  return resolveModel(repoPath, percentEncodePathSegments(filePath), revision);
}

std::string ModelRegistry::apiModels(std::string_view repoPath, std::string_view suffix) {
  return checkedURL(baseURL() + "/api/models/" + mapRepoPath(repoPath) + "/" + std::string(suffix));
}

std::string ModelRegistry::apiDatasets(std::string_view datasetPath, std::string_view suffix) {
  return checkedURL(baseURL() + "/api/datasets/" + std::string(datasetPath) + "/" + std::string(suffix));
}

std::string ModelRegistry::resolveDataset(std::string_view datasetPath, std::string_view filePath) {
  return checkedURL(baseURL() + "/datasets/" + std::string(datasetPath) + "/resolve/main/" + std::string(filePath));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view datasetPath) {
  return baseURL() + "/datasets/" + std::string(datasetPath) + "/resolve/main";
}

std::string ModelRegistry::ProxyEndpoint::curlProxy() const { return host + ":" + std::to_string(port); }

// Only the "https" and "http" schemes, compared in lowercase, select a proxy. The chosen field may
// itself be empty, which also means connect directly.
std::optional<ModelRegistry::ProxyEndpoint> ModelRegistry::ProxySettings::forURL(std::string_view url) const {
  UrlHandle h = parseUrl(std::string(url));
  if (!h) return std::nullopt;
  auto scheme = urlPart(h.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  const std::string s = ascii::lowercased(*scheme);
  if (s == "https") return https;
  if (s == "http") return http;
  return std::nullopt;
}

// Each variable is parsed on its own, so one bad value does not drop the other. Nothing is
// returned only when neither variable gives an endpoint.
std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings() {
  ProxySettings settings;
  if (auto v = Environment::get("https_proxy")) settings.https = parseProxy(*v, "HTTPS");
  if (auto v = Environment::get("http_proxy")) settings.http = parseProxy(*v, "HTTP");
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

bool ModelRegistry::shouldSendToken(std::string_view url) {
  auto target = originOf(std::string(url));
  auto hub = originOf(baseURL());
  if (!target || !hub) return false;
  if (target->scheme != hub->scheme || target->host != hub->host || target->port != hub->port) return false;
  if (target->scheme == "https") return true;
  return target->scheme == "http" && isLoopbackHost(target->host);
}

std::string ModelRegistry::redactCredentials(std::string_view text) {
  std::size_t authorityStart = 0;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) authorityStart = scheme + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authorityStart));
  out += "***";
  out += text.substr(authorityStart + at);
  return out;
}

// Environment variables are left alone, so baseURL falls back to them afterwards.
void ModelRegistry::resetForTesting() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.customBase.reset();
  s.repoOverrides.clear();
  s.revisionOverrides.clear();
}

}  // namespace sonalith
