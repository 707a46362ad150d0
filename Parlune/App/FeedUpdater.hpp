#pragma once

#include <QObject>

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

// Checks the feed ({"version", "url", "signature"}), fetches the archive it names and reports the
// update only when the archive's Ed25519 signature checks out under the installation's key. The
// verified archive is kept in `downloadFolder`; installing it is left to the user's package tools,
// so `installNow` opens that folder.
class FeedUpdater final : public Updater {
 public:
  FeedUpdater(UpdateFeedConfig config, std::filesystem::path downloadFolder, std::string currentVersion,
              std::function<void(const std::string&)> openFolder = {});
  ~FeedUpdater() override;

  std::optional<Error> start() override;
  bool sessionInProgress() const override { return inSession_; }
  void checkForUpdatesInBackground() override;

  static bool verify(const std::string& data, const std::string& signature, const std::string& publicKey);
  // Dotted numeric versions; true when `candidate` is later.
  static bool isNewer(const std::string& candidate, const std::string& current);
  bool acceptableURL(const std::string& url) const;

 private:
  struct Found {
    std::string version;
    std::filesystem::path archive;
  };
  Found check() const;
  void finish(std::optional<Error> error);

  UpdateFeedConfig config_;
  std::filesystem::path downloadFolder_;
  std::string currentVersion_;
  std::function<void(const std::string&)> openFolder_;
  bool inSession_ = false;
  QObject receiver_;
};

}  // namespace parlune
