#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonalith {

// Where models come from: the hub's base address, repository and revision overrides, the builders
// of every hub address the package requests, and the proxy the hub client uses. Process-wide;
// every member is safe to call from any thread.
class ModelRegistry {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { invalidURL };
    static Error invalidURL(std::string text);
    Kind kind() const { return kind_; }
    // The address text that did not form a URL.
    const std::string& text() const { return text_; }

   private:
    Error(Kind kind, std::string text, const std::string& message)
        : std::runtime_error(message), kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
  };

  // Scheme and host of the public hub, no trailing slash.
  static constexpr std::string_view defaultEndpoint = "https://huggingface.co";

  // The address set with setBaseURL; else "REGISTRY_URL", else "MODEL_REGISTRY_URL" (read anew each
  // time, taken as they stand, empty counts as set); else the default endpoint.
  static std::string baseURL();
  // Wins over the environment from then on.
  static void setBaseURL(std::string url);

  // Repository path -> repository path to use instead.
  static std::map<std::string, std::string> repoOverrides();
  static void setRepoOverrides(std::map<std::string, std::string> overrides);
  // Repository path -> revision (branch or commit) to use instead.
  static std::map<std::string, std::string> revisionOverrides();
  static void setRevisionOverrides(std::map<std::string, std::string> overrides);

  // The most specific (longest) matching key wins; a key matches the path itself and every path below it.
  static std::string mapRepoPath(std::string_view repoPath);
  static std::string mapRevision(std::string_view repoPath, std::string_view defaultRevision);

  // Address builders. Pieces are joined as given, nothing is percent-encoded; a result that is not a
  // URL throws Error::invalidURL.
  static std::string resolveModel(std::string_view repoPath, std::string_view filePath, std::string_view revision);
  // The same with each segment of `filePath` percent-encoded (unreserved characters and "/" stay),
  // for file paths built from caller text such as voice names.
  static std::string resolveModelFile(std::string_view repoPath, std::string_view filePath,
                                      std::string_view revision);
  static std::string percentEncodePathSegments(std::string_view path);
  static std::string apiModels(std::string_view repoPath, std::string_view suffix);
  static std::string apiDatasets(std::string_view datasetPath, std::string_view suffix);
  static std::string resolveDataset(std::string_view datasetPath, std::string_view filePath);
  // A text, never fails.
  static std::string resolveDatasetBase(std::string_view datasetPath);

  // One proxy, as libcurl takes it: CURLOPT_PROXY = curlProxy(), an HTTP proxy (CURLPROXY_HTTP,
  // tunnelling https through CONNECT).
  struct ProxyEndpoint {
    std::string type;  // "HTTPS" or "HTTP": the requests it serves
    std::string host;
    int port = 0;
    std::string curlProxy() const;  // "host:port"
    bool operator==(const ProxyEndpoint&) const = default;
  };
  struct ProxySettings {
    std::optional<ProxyEndpoint> https;  // from "https_proxy"
    std::optional<ProxyEndpoint> http;   // from "http_proxy"
    // The proxy for a request address by its scheme, or nothing to connect directly.
    std::optional<ProxyEndpoint> forURL(std::string_view url) const;
  };
  // The proxies of "https_proxy" and "http_proxy" (lower case only), or nothing when neither is usable.
  // Only host and explicit port are taken; an unusable value is logged (credentials redacted) and skipped.
  static std::optional<ProxySettings> configureProxySettings();

  // Whether the hub's bearer token may go with a request to `url`: only to the origin (scheme, host,
  // port) of the current base address, and only over https, or plain http to a loopback host.
  static bool shouldSendToken(std::string_view url);

  // `text` with any user name and password of its authority replaced by "***".
  static std::string redactCredentials(std::string_view text);

  // Forgets the custom address and the overrides.
  static void resetForTesting();
};

}  // namespace sonalith
