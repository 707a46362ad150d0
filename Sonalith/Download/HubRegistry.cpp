/*
 * Exposes the catalogue's repository facts and the registry's hub addresses, proxy settings and
 * token rule as free functions that return owned strings and standard types. Most functions
 * forward unchanged. subPath folds an empty sub-path into none, resolveModel percent-encodes the
 * revision before the registry builds the address, and proxySettings copies only the endpoints the
 * registry configured.
 */
#include "Sonalith/Download/HubRegistry.hpp"

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"

namespace sonalith::hub {

std::string folderName(Repo repo) { return repo.folderName(); }
std::string remotePath(Repo repo) { return std::string(repo.remotePath()); }

std::optional<std::string> subPath(Repo repo) {
  auto s = repo.subPath();
  // An empty sub-path counts as absent, so callers test only has_value and never build a path with
  // a leading slash.
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

std::string revision(Repo repo) { return ModelRegistry::mapRevision(repo.remotePath(), repo.revision()); }

std::set<std::string> requiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  return ModelNames::getRequiredModelNames(repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
}

std::string baseURL() { return ModelRegistry::baseURL(); }
std::string mapRepoPath(const std::string& repoPath) { return ModelRegistry::mapRepoPath(repoPath); }

std::string resolveModel(const std::string& repoPath, const std::string& filePath, const std::string& revision) {
  return ModelRegistry::resolveModel(repoPath, filePath, url::percentEncodePath(revision));
}

std::string apiModels(const std::string& repoPath, const std::string& rest) {
  return ModelRegistry::apiModels(repoPath, rest);
}

ProxySettings proxySettings() {
  ProxySettings out;
  if (auto configured = ModelRegistry::configureProxySettings()) {
    if (configured->https) out.https = ProxyEndpoint{configured->https->host, configured->https->port};
    if (configured->http) out.http = ProxyEndpoint{configured->http->host, configured->http->port};
  }
  return out;
}

bool mayReceiveToken(const std::string& url) { return ModelRegistry::shouldSendToken(url); }

}  // namespace sonalith::hub
