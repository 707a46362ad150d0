#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonalith/Download/HttpClient.hpp"

namespace sonalith {

struct RemoteFile {
  std::string path;   // path in the hub repository, as listed
  int64_t size = -1;  // -1 when the listing gave none
  // Lower-case hex SHA-256 of the content, when the listing gives one (large files only).
  std::optional<std::string> sha256 = std::nullopt;
  bool operator==(const RemoteFile&) const = default;
};

namespace HFTreeLister {

using IncludeRule = std::function<bool(const std::string& path, bool isDirectory)>;
struct Page {
  std::string body;
  HttpResponse response;
};
using Fetch = std::function<Page(const std::string& url)>;

// Pages through the tree of one folder ("" for the root), descending into admitted folders,
// depth first, in listing order. Each page is retried under the retry policy; `stop` ends a
// wait between attempts.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                 const std::string& startingAt, const IncludeRule& include, const Fetch& fetch,
                                 std::stop_token stop = {});

// The standard fetch over a session: offline check, bearer token for the hub's origin only,
// whole body (capped) whatever the status.
Fetch fetch(const HttpSession& session, std::stop_token stop = {});

}  // namespace HFTreeLister

// Drops listed paths that would leave the folder they are written into (absolute paths,
// ".." components, empty components).
std::vector<RemoteFile> withoutEscapingPaths(std::vector<RemoteFile> files);
bool isSafeRelativePath(const std::string& path);

}  // namespace sonalith
