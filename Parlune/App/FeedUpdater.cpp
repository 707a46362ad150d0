/*
 * Checks a signed update feed and keeps the archive it offers, as the work behind FeedUpdater's
 * background check. `check` fetches the feed through `fetch` and verifies the manifest's Ed25519
 * signature with `verify`. It then refuses expired, not-newer and rolled-back manifests, using
 * `isNewer` and the record from `readAccepted`, and downloads the archive capped at its signed
 * size. Only when size and SHA-256 match does it write the archive and call `writeAccepted`.
 * Failures travel as UpdateFailure with a numeric code, which `checkForUpdatesInBackground` turns
 * into an Updater::Error for `finish`; `inSession_` keeps one check running at a time.
 */
#include "Parlune/App/FeedUpdater.hpp"

#include <QCoreApplication>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Parlune/Shared/Background.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/Base64.hpp"
#include "Base/FileDigest.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Sonalith/Download/HubRegistry.hpp"
#include "Base/JsonFile.hpp"

namespace parlune {

namespace {

// Caps on what a fetch may hold: 1 MiB for the feed and 1 GiB for an archive. A manifest whose
// size exceeds the archive cap is refused before anything is downloaded.
constexpr size_t maxFeedBytes = 1 << 20;
constexpr size_t maxArchiveBytes = size_t(1) << 30;

// An exception that carries the code later reported in the Updater::Error; the codes thrown here
// are 4 (unreachable), 5 (unreadable), 6, 7, 9, 10 and Updater::noUpdateFound.
struct UpdateFailure : std::runtime_error {
  UpdateFailure(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
};

// Code 7, for an archive whose size or digest differs from the manifest, including one cut off for
// passing the signed size.
UpdateFailure notAsSigned() { return UpdateFailure(7, "The update does not match its signed manifest; it was not kept"); }

// Through the library's HTTP client, so the proxy settings and the rule that a token never
// leaves its origin apply here as for model downloads; every hop must be an acceptable address.
// A body past `limit` ends the fetch with `tooLarge` when given (a network failure otherwise).
std::string fetch(const std::string& url, size_t limit, std::function<bool(std::string_view)> acceptable,
                  std::optional<UpdateFailure> tooLarge = std::nullopt) {
  sonalith::HttpRequest request;
  request.url = url;
  request.timeoutSeconds = 20;
  request.allowsAddress = std::move(acceptable);
  sonalith::HttpFetchResult result;
  // Every exception becomes code 4, except a body over the limit when `tooLarge` was supplied,
  // which is thrown as that failure so the caller decides what an oversized answer means.
  try {
    result = sonalith::HttpSession({sonalith::hub::proxySettings()}).fetch(request, limit);
  } catch (const sonalith::URLError& e) {
    if (tooLarge && e.code() == sonalith::URLError::Code::dataLengthExceedsMaximum) throw *tooLarge;
    throw UpdateFailure(4, std::string("Couldn't reach the update server: ") + e.what());
  } catch (const std::exception& e) {
    throw UpdateFailure(4, std::string("Couldn't reach the update server: ") + e.what());
  }
  // Only a status from 200 to 299 counts; a 404, for example, becomes a code-4 failure naming the
  // HTTP status.
  if (const int status = result.response.statusCode; status < 200 || status > 299)
    throw UpdateFailure(4, std::string("Couldn't reach the update server: ") +
                               sonalith::HTTPStatusError(status).what());
  return std::move(result.body);
}

// Splits on dots and reads each piece with stol. A piece stol can't read, such as the empty one in
// "1..2", counts as 0, giving [1, 0, 2], and a piece like "2rc1" keeps only its numeric prefix, 2.
std::vector<long> parts(const std::string& version) {
  std::vector<long> out;
  std::stringstream in(version);
  std::string item;
  while (std::getline(in, item, '.')) {
    try {
      out.push_back(std::stol(item));
    } catch (...) {
      out.push_back(0);
    }
  }
  return out;
}

}  // namespace

// Yields nothing when readJsonFile yields nothing or "feed" or "publicKey" is missing or not a
// string. A key that isn't valid base64 becomes empty, which `start` then refuses because it isn't
// 32 bytes.
std::optional<UpdateFeedConfig> UpdateFeedConfig::load(const std::filesystem::path& file) {
  try {
    const auto json = sonalith::readJsonFile(file);
    if (!json) return std::nullopt;
    UpdateFeedConfig config;
    config.feedURL = json->at("feed").get<std::string>();
    config.publicKey = sonalith::base64Decode(json->at("publicKey").get<std::string>()).value_or("");
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

// The parent of the program's folder, so a program in <prefix>/bin finds
// <prefix>/share/parlune/update-feed.json.
std::filesystem::path UpdateFeedConfig::installedPath() {
  const std::filesystem::path program = QCoreApplication::applicationDirPath().toStdString();
  return program.parent_path() / "share" / "parlune" / "update-feed.json";
}

FeedUpdater::FeedUpdater(UpdateFeedConfig config, std::filesystem::path downloadFolder,
                         std::filesystem::path acceptedFile, std::string currentVersion,
                         std::function<void(const std::string&)> openFolder)
    : config_(std::move(config)),
      downloadFolder_(std::move(downloadFolder)),
      acceptedFile_(std::move(acceptedFile)),
      currentVersion_(std::move(currentVersion)),
      openFolder_(std::move(openFolder)) {}

FeedUpdater::~FeedUpdater() = default;

bool FeedUpdater::acceptableURL(const std::string& url) const {
  // By the parsed address, as the HTTP client reads it: "http://127.0.0.1:1@host/" is the host's.
  const auto origin = sonalith::url::origin(url);
  if (!origin) return false;
  if (origin->starts_with("https://")) return true;
  return config_.allowLoopbackHTTP && origin->starts_with("http://127.0.0.1:");
}

// Refuses to begin when the key isn't 32 bytes or the feed address isn't acceptable; these errors
// use domain "ParluneFeed" with codes 1 and 2.
std::optional<Updater::Error> FeedUpdater::start() {
  if (config_.publicKey.size() != 32) return Error{"ParluneFeed", 1, "The update feed has no valid signing key"};
  if (!acceptableURL(config_.feedURL)) return Error{"ParluneFeed", 2, "The update feed must use https"};
  return std::nullopt;
}

// Ed25519 through OpenSSL's one-shot DigestVerify, with no digest named because Ed25519 hashes
// internally. A wrong-length key or signature, or any OpenSSL setup failure, yields false rather
// than an exception.
bool FeedUpdater::verify(const std::string& data, const std::string& signature, const std::string& publicKey) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Pads the shorter list with zeros, then compares the lists lexicographically. "1.10" against
// "1.9" gives [1,10] > [1,9], so true; "1.0" against "1" gives two equal lists, so false.
bool FeedUpdater::isNewer(const std::string& candidate, const std::string& current) {
  auto a = parts(candidate), b = parts(current);
  const size_t n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

FeedUpdater::Found FeedUpdater::check() const {
  const auto acceptable = [this](std::string_view address) { return acceptableURL(std::string(address)); };
  const auto unreadable = [] { return UpdateFailure(5, "The update feed could not be read"); };
  nlohmann::json feed;
  try {
    // The server answered with more than a feed can be: a feed that can't be read, not a server
    // that can't be reached.
    feed = sonalith::parseJsonText(fetch(config_.feedURL, maxFeedBytes, acceptable, unreadable()));
  } catch (const UpdateFailure&) {
    throw;
  } catch (...) {
    // A JSON parse error or any other exception that is not an UpdateFailure counts as an
    // unreadable feed, code 5.
    throw unreadable();
  }
  // All three fields must be strings. The signature is base64, and the manifest is kept as the
  // exact signed text.
  if (!feed.is_object() || !feed.contains("manifest") || !feed.contains("url") || !feed.contains("signature") ||
      !feed["manifest"].is_string() || !feed["url"].is_string() || !feed["signature"].is_string())
    throw unreadable();
  // Nothing of the manifest is read before its signature checks out.
  const std::string manifestText = feed["manifest"];
  // A signature that isn't valid base64 decodes to empty and so fails the 64-byte check in
  // `verify`.
  if (!verify(manifestText, sonalith::base64Decode(feed["signature"].get<std::string>()).value_or(""),
              config_.publicKey))
    throw UpdateFailure(7, "The update's signature does not match; it was not kept");
  // A signed manifest that Manifest::parse rejects becomes an empty one and is refused here as
  // unreadable.
  const Manifest manifest = Manifest::parse(manifestText).value_or(Manifest{});
  if (manifest.version.empty()) throw unreadable();
  // Seconds since the epoch, the unit of `expires`; a manifest is dead from the very second it
  // names.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // An old manifest replayed after its time, however validly signed, says nothing any more.
  if (now >= manifest.expires) throw UpdateFailure(9, "The update feed has expired");
  // A version that is not strictly newer ends as Updater::noUpdateFound, which is later reported
  // under Updater::errorDomain instead of "ParluneFeed".
  if (!isNewer(manifest.version, currentVersion_)) throw UpdateFailure(Updater::noUpdateFound, "You're up to date");
  // At the version accepted before, only its archive again (it may not be installed yet).
  if (const auto accepted = readAccepted()) {
    // Example with 1.4 accepted: a manifest for 1.3 is older and refused, 1.4 passes only with the
    // same sha256, and 1.5 passes.
    const bool older = isNewer(accepted->version, manifest.version);
    const bool same = !older && !isNewer(manifest.version, accepted->version);
    if (older || (same && accepted->sha256 != manifest.sha256))
      throw UpdateFailure(10, "The update feed offers an older release than one it offered before");
  }
  if (manifest.size > maxArchiveBytes) throw unreadable();
  const std::string url = feed["url"];
  // The archive address lies outside the signed manifest, so it is checked on its own; the size
  // and digest below tie its content to the manifest.
  if (!acceptableURL(url)) throw UpdateFailure(6, "The update is not offered over https");
  // An archive larger than the signed size is stopped there, and is no more what was signed than
  // a smaller or altered one.
  const std::string archive = fetch(url, static_cast<size_t>(manifest.size), acceptable, notAsSigned());
  // Both are compared because the limit stops only a larger body; a shorter one arrives whole and
  // is refused here.
  if (archive.size() != manifest.size || sonalith::FileDigest::sha256OfBytes(archive) != manifest.sha256)
    throw notAsSigned();
  std::string name;
  // Keeps letters, digits and dots and replaces every other character with '_': "1.2-rc/1" becomes
  // "parlune-1.2_rc_1.update", with no path separator left.
  for (char c : manifest.version) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
  std::filesystem::create_directories(downloadFolder_);
  const auto path = downloadFolder_ / ("parlune-" + name + ".update");
  sonalith::writeFileAtomically(path, archive);
  // Recorded only after the archive is on disk, so a failed download never raises the floor for
  // later checks.
  writeAccepted({manifest.version, manifest.sha256});
  return {manifest.version, path};
}

std::optional<FeedUpdater::Accepted> FeedUpdater::readAccepted() const {
  try {
    const auto json = sonalith::readJsonFile(acceptedFile_);
    if (!json) return std::nullopt;
    return Accepted{json->at("version").get<std::string>(), json->at("sha256").get<std::string>()};
  } catch (...) {
    // Unreadable: the running version still keeps older releases out.
    return std::nullopt;
  }
}

// Written with mode 0600, and its folder with 0700.
void FeedUpdater::writeAccepted(const Accepted& accepted) const {
  sonalith::writeFileAtomically(acceptedFile_,
                                nlohmann::json{{"version", accepted.version}, {"sha256", accepted.sha256}}.dump(),
                                {.fileMode = 0600, .folderMode = 0700});
}

// Requires a non-empty string version, a 64-character lower-case hex sha256, an unsigned integer
// size and an integer expires. An upper-case digest, a negative or fractional size, or any missing
// field invalidates the whole manifest.
std::optional<FeedUpdater::Manifest> FeedUpdater::Manifest::parse(const std::string& text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
  if (!json.is_object()) return std::nullopt;
  const auto version = json.find("version"), sha256 = json.find("sha256"), size = json.find("size"),
             expires = json.find("expires");
  if (version == json.end() || !version->is_string() || sha256 == json.end() || !sha256->is_string() ||
      size == json.end() || !size->is_number_unsigned() || expires == json.end() || !expires->is_number_integer())
    return std::nullopt;
  Manifest manifest{version->get<std::string>(), sha256->get<std::string>(), size->get<std::uint64_t>(),
                    expires->get<std::int64_t>()};
  const bool hex = manifest.sha256.size() == 64 && std::all_of(manifest.sha256.begin(), manifest.sha256.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (manifest.version.empty() || !hex) return std::nullopt;
  return manifest;
}

void FeedUpdater::checkForUpdatesInBackground() {
  // A call while a check is running does nothing; `finish` clears the flag again.
  if (inSession_) return;
  inSession_ = true;
  runInBackground(
      &receiver_, [this] { return check(); },
      [this](Found found) {
        if (didFindValidUpdate) didFindValidUpdate(found.version);
        if (willInstallUpdateOnQuit) {
          const auto folder = found.archive.parent_path().string();
          willInstallUpdateOnQuit(found.version, [this, folder] {
            if (openFolder_) openFolder_(folder);
          });
        }
        finish(std::nullopt);
      },
      [this](std::exception_ptr error) {
        // An UpdateFailure keeps its code; any other std::exception becomes code 8.
        try {
          std::rethrow_exception(error);
        } catch (const UpdateFailure& e) {
          finish(Error{e.code == Updater::noUpdateFound ? Updater::errorDomain : "ParluneFeed", e.code, e.what()});
        } catch (const std::exception& e) {
          finish(Error{"ParluneFeed", 8, e.what()});
        }
      });
}

// Clears the flag before notifying, so a listener may start the next check from
// `didFinishUpdateCycle`.
void FeedUpdater::finish(std::optional<Error> error) {
  inSession_ = false;
  if (didFinishUpdateCycle) didFinishUpdateCycle(error);
}

}  // namespace parlune
