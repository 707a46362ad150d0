#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Sonalith/Download/HttpClient.hpp"

namespace sonalith::HFClient {

// The package-wide client with the user's proxies, made on first use.
const HttpSession& session();

bool offlineMode();
void setOfflineMode(bool on);

// First present of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", unchanged.
std::optional<std::string> huggingFaceToken();
// Sets "Authorization: Bearer …" when a token exists and the request goes to the hub's origin.
void authorize(HttpRequest& request);

bool looksLikeHTML(std::string_view body);
// Throws DownloadError::htmlErrorResponse for an error page in place of JSON.
void validateJSONResponse(std::string_view body, const std::string& path);
std::optional<double> retryAfter(const HttpResponse& response);
// An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms), read with fixed
// English names whatever the process locale. In whole seconds: any four-digit year fits.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view value);
std::optional<std::string> nextPageURL(const HttpResponse& response);

// Most bytes a listing page or a small fetch keeps in memory.
inline constexpr size_t maxInMemoryBody = 64u * 1024u * 1024u;

}  // namespace sonalith::HFClient
