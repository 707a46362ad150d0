#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Parlune/Updates/UpdateController.hpp"

namespace parlune {

// An installation's update feed: where it is and the Ed25519 key its updates are signed with.
// It lives in the installation ("share/parlune/update-feed.json" beside the program), never in
// the user's settings.
struct UpdateFeedConfig {
  std::string feedURL;
  std::string publicKey;  // 32 raw bytes
  // Plain http to 127.0.0.1 is accepted only when set (tests).
  bool allowLoopbackHTTP = false;

  static std::optional<UpdateFeedConfig> load(const std::filesystem::path& file);
  static std::filesystem::path installedPath();
};

// Checks the feed ({"manifest", "signature", "url"}): the manifest is a JSON text
// {"version", "sha256", "size", "expires"} and the signature the Ed25519 signature of its bytes
// under the installation's key. Nothing in the manifest counts before that signature checks out;
// then an expired manifest, a version not above the running one, and a version below the highest
// one accepted before (kept in `acceptedFile`; at that version only the same archive) are
// refused. The archive at "url" is kept in `downloadFolder` only when its size and SHA-256 are
// the manifest's. Installing it is left to the user's package tools, so `installNow` opens that
// folder.
class FeedUpdater final : public Updater {
 public:
  FeedUpdater(UpdateFeedConfig config, std::filesystem::path downloadFolder, std::filesystem::path acceptedFile,
              std::string currentVersion, std::function<void(const std::string&)> openFolder = {});
  ~FeedUpdater() override;

  std::optional<Error> start() override;
  bool sessionInProgress() const override { return inSession_; }
  void checkForUpdatesInBackground() override;

  static bool verify(const std::string& data, const std::string& signature, const std::string& publicKey);
  // Dotted numeric versions; true when `candidate` is later.
  static bool isNewer(const std::string& candidate, const std::string& current);
  // https anywhere; plain http only to 127.0.0.1 when allowed, by the host the address names.
  bool acceptableURL(const std::string& url) const;

 private:
  struct Found {
    std::string version;
    std::filesystem::path archive;
  };
  // What the signed manifest says: the release, its archive's SHA-256 (lower-case hex) and size
  // in bytes, and the time (seconds since the epoch) from which the manifest counts no more.
  struct Manifest {
    std::string version;
    std::string sha256;
    std::uint64_t size = 0;
    std::int64_t expires = 0;
    static std::optional<Manifest> parse(const std::string& text);
  };
  // The highest release accepted so far and its archive.
  struct Accepted {
    std::string version;
    std::string sha256;
  };
  Found check() const;
  std::optional<Accepted> readAccepted() const;
  void writeAccepted(const Accepted& accepted) const;
  void finish(std::optional<Error> error);

  UpdateFeedConfig config_;
  std::filesystem::path downloadFolder_;
  std::filesystem::path acceptedFile_;
  std::string currentVersion_;
  std::function<void(const std::string&)> openFolder_;
  bool inSession_ = false;
  QObject receiver_;
};

}  // namespace parlune
