#pragma once

#include <optional>
#include <set>
#include <string>

#include "Sonalith/Download/HttpClient.hpp"
#include "Sonalith/Catalog/Repo.hpp"

// The download code's one door to the model catalogue and the hub registry, so that the
// transfers read repository facts and hub addresses in one way.
namespace sonalith::hub {

std::string folderName(Repo repo);
std::string remotePath(Repo repo);
std::optional<std::string> subPath(Repo repo);
std::string revision(Repo repo);  // after the registry's revision overrides
std::set<std::string> requiredModelNames(Repo repo, const std::optional<std::string>& variant);

std::string baseURL();
std::string mapRepoPath(const std::string& repoPath);
// Throw the registry's invalid-URL error. `filePath` comes percent-encoded; the revision, caller
// text by way of the registry's overrides, is encoded here.
std::string resolveModel(const std::string& repoPath, const std::string& filePath, const std::string& revision);
std::string apiModels(const std::string& repoPath, const std::string& rest);

ProxySettings proxySettings();
// Whether the bearer token may go to `url` (the configured hub's origin only).
bool mayReceiveToken(const std::string& url);

}  // namespace sonalith::hub
