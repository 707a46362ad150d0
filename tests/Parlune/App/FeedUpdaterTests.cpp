/*
 * Exercises the feed updater against a local HTTP server. A feed is a JSON object holding a
 * manifest string, a base64 Ed25519 signature over that exact string and an archive URL; the
 * manifest carries the version, SHA-256, size and expiry. Each test makes fresh key pairs with
 * OpenSSL and signs manifests with them. run() then performs one background check and collects the
 * callbacks into a Cycle once the finish callback fires. The tests cover which feeds lead to a
 * kept update, how the record of an accepted release keeps earlier ones out, fetch failures,
 * routing through a proxy taken from the environment, and the URL and key checks that start() and
 * acceptableURL apply.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Parlune/App/FeedUpdater.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "tests/support/EventLoop.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDigest.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

// An Ed25519 key pair made on construction: publicKey holds the raw public-key bytes the updater
// is configured with, and pkey holds the private key used for signing.
struct Key {
  std::string publicKey;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  Key() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    pkey.reset(raw);
    // Ed25519 public keys are 32 bytes, so the buffer is sized before the raw key is copied into
    // it.
    size_t len = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(publicKey.data()), &len);
  }
  // Ed25519 signs the whole message in one pass with no separate digest, hence the null digest
  // argument and the fixed 64-byte signature.
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }
};

// Standard padded base64 from Qt, the form the feed's signature field carries.
std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

// Unix time in seconds at now plus offset; a negative offset gives a moment in the past, used for
// the expired case.
std::int64_t fromNow(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

// The manifest text for `archive` released as `version`, valid for a day.
std::string manifestFor(const std::string& version, const std::string& archive,
                        std::int64_t expires = fromNow(std::chrono::hours(24))) {
  // nlohmann's default object keeps its keys sorted, and the signature covers this exact dumped
  // text, so any later edit to it must fail verification.
  return nlohmann::json{{"version", version},
                        {"sha256", sonalith::FileDigest::sha256OfBytes(archive)},
                        {"size", archive.size()},
                        {"expires", expires}}
      .dump();
}

// The manifest is embedded as a string, not a nested object, so the signed bytes reach the updater
// unchanged.
std::string feedOf(const std::string& manifest, const std::string& signature, const std::string& url) {
  return nlohmann::json{{"manifest", manifest}, {"signature", base64(signature)}, {"url", url}}.dump();
}

class FeedServer {
 public:
  FeedServer() {
    // Binds to a free loopback port before the routes are added, so url() is usable as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server_.Get("/update.tar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    server_.Get("/old.tar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(oldArchive, "application/octet-stream");
    });
    // The same server under a name the updater does not accept for plain http.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // Redirects to the localhost name, which the updater refuses for plain http; the
      // fetch-failure test expects code 4 for this path.
      res.set_redirect("http://localhost:" + std::to_string(port_) + "/feed.json");
    });
    server_.Get("/large.json", [](const httplib::Request&, httplib::Response& res) {
      // One byte over 1 MiB, so the body is too large to be a feed.
      res.set_content(std::string((1 << 20) + 1, ' '), "application/json");
    });
    // A genuine feed, padded past what a feed can be.
    server_.Get("/padded.json", [this](const httplib::Request&, httplib::Response& res) {
      // A valid feed followed by 1 MiB of spaces, so its size alone makes it unreadable.
      res.set_content(feed + std::string(1 << 20, ' '), "application/json");
    });
    // A missing archive whose error page is longer than any archive signed here.
    server_.Get("/gone.tar", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // A 64 KiB error page, longer than any archive here, so only the 404 status can decide that
      // nothing was offered.
      res.set_content("<html>" + std::string(64 * 1024, 'x') + "</html>", "text/html");
    });
    // The server listens on its own thread; the destructor stops it and then joins the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Served as they stand when a request arrives; tests assign them before each check.
  std::string feed, archive, oldArchive;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Cycle {
  std::optional<std::string> found, ready;
  // The outer optional tells whether the cycle finished; the inner one holds the error and is
  // empty on success.
  std::optional<std::optional<Updater::Error>> finished;
};

// The callbacks write into the local cycle; the Qt event loop runs until the finish callback has
// set it. Returning true from willInstallUpdateOnQuit accepts installing on quit.
Cycle run(FeedUpdater& updater) {
  Cycle cycle;
  updater.didFindValidUpdate = [&](const std::string& v) { cycle.found = v; };
  updater.willInstallUpdateOnQuit = [&](const std::string& v, std::function<void()>) {
    cycle.ready = v;
    return true;
  };
  updater.didFinishUpdateCycle = [&](const std::optional<Updater::Error>& e) { cycle.finished = e; };
  updater.checkForUpdatesInBackground();
  testing::processEventsUntil([&] { return cycle.finished.has_value(); });
  return cycle;
}

TEST(FeedUpdaterTest, ReportsOnlyUpdatesItsSignedManifestVouchesFor) {
  int argc = 0;
  // The updater reports through the Qt event loop, which processEventsUntil spins.
  QCoreApplication app(argc, nullptr);
  Key key, stranger;
  FeedServer server;
  server.archive = "new archive bytes";
  server.oldArchive = "old archive bytes";
  const std::string manifest = manifestFor("0.3.0", server.archive);
  const std::string newURL = server.url("/update.tar"), oldURL = server.url("/old.tar");
  std::string tampered = manifest;
  // The version is changed after signing, so the signature over the original text no longer
  // matches.
  tampered.replace(tampered.find("0.3.0"), 5, "9.9.9");
  struct Case {
    const char* name;
    std::string feed;
    std::optional<int> errorCode;
    std::optional<std::string> accepted;  // the release recorded as accepted before the check
    std::optional<std::string> message;   // the error's text, where the case is about it
  };
  const std::string notAsSigned = "The update does not match its signed manifest; it was not kept";
  // Re-signs the manifest with a different size, so the signature is valid and only the downloaded
  // byte count disagrees with it.
  const auto sizedAs = [&](std::uint64_t size) {
    auto sized = nlohmann::json::parse(manifest);
    sized["size"] = size;
    const auto text = sized.dump();
    return feedOf(text, key.sign(text), newURL);
  };
  const std::vector<Case> cases = {
      {"signed newer", feedOf(manifest, key.sign(manifest), newURL), std::nullopt},
      {"the same release once more", feedOf(manifest, key.sign(manifest), newURL), std::nullopt,
       R"({"version": "0.3.0", "sha256": ")" + sonalith::FileDigest::sha256OfBytes(server.archive) + R"("})"},
      // The old form: a signature over the archive alone, and a version nobody signed.
      {"old archive under a higher version",
       feedOf(manifestFor("99.0.0", server.oldArchive), key.sign(server.oldArchive), oldURL), 7},
      {"signed manifest, other archive", feedOf(manifest, key.sign(manifest), oldURL), 7, std::nullopt, notAsSigned},
      {"archive smaller than signed", sizedAs(server.archive.size() + 1), 7, std::nullopt, notAsSigned},
      // Stopped at the signed size: not what was signed, and no failure to reach the server.
      {"archive larger than signed", sizedAs(server.archive.size() - 1), 7, std::nullopt, notAsSigned},
      // The answer is the 404, however long its page: no archive was offered to compare.
      {"archive missing, long error page", feedOf(manifest, key.sign(manifest), server.url("/gone.tar")), 4,
       std::nullopt, "Couldn't reach the update server: The operation couldn't be completed. (HTTP error 404.)"},
      {"tampered manifest", feedOf(tampered, key.sign(manifest), newURL), 7},
      {"wrong key", feedOf(manifest, stranger.sign(manifest), newURL), 7},
      {"no signature", feedOf(manifest, "", newURL), 7},
      {"expired", [&] {
         // Signed correctly but expired one second ago, which ends with code 9.
         const auto expired = manifestFor("0.3.0", server.archive, fromNow(-std::chrono::seconds(1)));
         return feedOf(expired, key.sign(expired), newURL);
       }(),
       9},
      {"same version as running", [&] {
         // 0.1.0 is the running version given to the updater below, so this release is not newer.
         const auto same = manifestFor("0.1.0", server.archive);
         return feedOf(same, key.sign(same), newURL);
       }(),
       Updater::noUpdateFound},
      {"below the release accepted before", feedOf(manifest, key.sign(manifest), newURL), 10,
       R"({"version": "0.4.0", "sha256": "00"})"},
      {"accepted version, other archive", feedOf(manifest, key.sign(manifest), newURL), 10,
       R"({"version": "0.3.0", "sha256": "00"})"},
      {"unsigned fields of the old form", nlohmann::json{{"version", "0.3.0"}, {"url", newURL},
                                                          {"signature", base64(key.sign(server.archive))}}
                                              .dump(),
       5},
  };
  // Each case gets a fresh folder, so one case's accepted record or downloads do not carry over to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto acceptedFile = dir / "Data" / "Update.json";
    if (c.accepted) {
      std::filesystem::create_directories(acceptedFile.parent_path());
      // Writes the record of a release accepted earlier, which the updater reads before deciding.
      std::ofstream(acceptedFile) << *c.accepted;
    }
    server.feed = c.feed;
    // Arguments: feed URL, public key and the flag allowing plain http to loopback, then the
    // download folder, the accepted-release record and the running version.
    FeedUpdater updater({server.url("/feed.json"), key.publicKey, true}, dir / "Updates", acceptedFile, "0.1.0");
    // start() returns an error only when it refuses; empty means the updater is ready.
    ASSERT_FALSE(updater.start());
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished);
    if (!c.errorCode) {
      EXPECT_FALSE(*cycle.finished);
      EXPECT_EQ(cycle.found, "0.3.0");
      EXPECT_EQ(cycle.ready, "0.3.0");
      // A kept update is named after its version with the .update suffix.
      EXPECT_TRUE(std::filesystem::exists(dir / "Updates" / "parlune-0.3.0.update"));
    } else {
      ASSERT_TRUE(*cycle.finished);
      EXPECT_EQ((*cycle.finished)->code, *c.errorCode);
      if (c.message) EXPECT_EQ((*cycle.finished)->description, *c.message);
      EXPECT_FALSE(cycle.found);
      // Passes when the folder is absent or empty.
      EXPECT_FALSE(std::filesystem::exists(dir / "Updates") && !std::filesystem::is_empty(dir / "Updates"))
          << "nothing unverified is kept";
    }
  }
}

// Once a release is accepted, a validly signed manifest of an earlier one is refused, even when
// it is newer than the running version; the record lives outside the download folder.
TEST(FeedUpdaterTest, AnAcceptedReleaseKeepsEarlierOnesOut) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Key key;
  FeedServer server;
  testing::TempDir dir;
  const auto acceptedFile = dir / "Data" / "Update.json";
  const auto check = [&](const std::string& version, const std::string& archive) {
    server.archive = archive;
    const auto manifest = manifestFor(version, archive);
    server.feed = feedOf(manifest, key.sign(manifest), server.url("/update.tar"));
    FeedUpdater updater({server.url("/feed.json"), key.publicKey, true}, dir / "Updates", acceptedFile, "0.1.0");
    return run(updater);
  };
  // The first acceptance writes the record. Removing the downloads afterwards shows that the
  // refusal below comes from the record, not from a file in the download folder.
  auto cycle = check("0.3.0", "release 0.3.0");
  ASSERT_TRUE(cycle.finished);
  EXPECT_FALSE(*cycle.finished);
  std::filesystem::remove_all(dir / "Updates");

  cycle = check("0.2.0", "release 0.2.0");
  ASSERT_TRUE(cycle.finished && *cycle.finished);
  // The same code as the case of a release below the one accepted before.
  EXPECT_EQ((*cycle.finished)->code, 10);
  EXPECT_FALSE(std::filesystem::exists(dir / "Updates" / "parlune-0.2.0.update"));

  cycle = check("0.4.0", "release 0.4.0");
  ASSERT_TRUE(cycle.finished);
  EXPECT_FALSE(*cycle.finished);
  EXPECT_EQ(cycle.found, "0.4.0");
  // The record is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(acceptedFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FeedUpdaterTest, FetchFailuresEndTheCheckAndKeepNothing) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Key key;
  FeedServer server;
  server.archive = "archive bytes";
  const auto manifest = manifestFor("0.2.0", server.archive);
  server.feed = feedOf(manifest, key.sign(manifest), server.url("/update.tar"));
  // A server that answered with more than a feed can be was reached: its feed can't be read.
  const struct {
    const char* path;
    int code;
  } cases[] = {{"/moved", 4}, {"/missing.json", 4}, {"/large.json", 5}, {"/padded.json", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TempDir dir;
    FeedUpdater updater({server.url(c.path), key.publicKey, true}, dir / "Updates", dir / "Update.json", "0.1.0");
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished && *cycle.finished);
    EXPECT_EQ((*cycle.finished)->code, c.code);
    if (c.code == 5) EXPECT_EQ((*cycle.finished)->description, "The update feed could not be read");
    EXPECT_FALSE(cycle.found);
  }
}

// The feed and the archive go through the configured proxy like the model downloads.
TEST(FeedUpdaterTest, FetchesThroughTheConfiguredProxy) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Key key;
  httplib::Server proxy;
  std::vector<std::string> targets;
  std::mutex mutex;
  // Nothing in the test serves this address, so the check can succeed only through the proxy.
  const std::string unreachable = "http://127.0.0.1:9";
  // A proxy receives the full absolute URL as the request target, which lets the final check see
  // both URLs as the updater asked for them.
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
    if (req.target.ends_with("/feed.json")) {
      const auto manifest = manifestFor("0.2.0", "archive bytes");
      res.set_content(feedOf(manifest, key.sign(manifest), unreachable + "/update.tar"), "application/json");
    } else {
      res.set_content("archive bytes", "application/octet-stream");
    }
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  {
    // http_proxy is set only while the updater is built and run, and is restored when the block
    // ends.
    sonalith::Environment::ScopedOverride env({{"http_proxy", "http://127.0.0.1:" + std::to_string(port)}});
    testing::TempDir dir;
    FeedUpdater updater({unreachable + "/feed.json", key.publicKey, true}, dir / "Updates", dir / "Update.json",
                        "0.1.0");
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished);
    EXPECT_FALSE(*cycle.finished);
    EXPECT_EQ(cycle.found, "0.2.0");
  }
  proxy.stop();
  serving.join();
  // Both fetches went through the proxy, the feed first and then the archive.
  EXPECT_EQ(targets, (std::vector<std::string>{unreachable + "/feed.json", unreachable + "/update.tar"}));
}

TEST(FeedUpdaterTest, RefusesPlainHttpAndBadKeys) {
  Key key;
  const auto make = [&](const std::string& url, bool loopback, std::string publicKey = {}) {
    // An empty publicKey selects the generated key.
    return FeedUpdater({url, publicKey.empty() ? key.publicKey : publicKey, loopback}, "/tmp/x", "/tmp/x.json", "0.1");
  };
  // Refused: plain http without the loopback flag, plain http to a non-loopback host even with the
  // flag, and a key of the wrong length; https with a valid key starts.
  EXPECT_TRUE(make("http://127.0.0.1:9/feed.json", false).start());
  EXPECT_TRUE(make("http://updates.example/feed.json", true).start());
  EXPECT_TRUE(make("https://updates.example/feed.json", false, "short").start());
  EXPECT_FALSE(make("https://updates.example/feed.json", false).start());
  // Plain http is let through for tests by the host the address names, not by how it begins.
  const auto loopback = make("https://updates.example/feed.json", true);
  const std::vector<std::pair<const char*, bool>> addresses = {
      {"http://127.0.0.1:8080/feed.json", true},
      {"HTTP://127.0.0.1:8080/feed.json", true},
      {"https://updates.example/feed.json", true},
      {"http://127.0.0.1:1@example.invalid/feed.json", false},
      {"http://127.0.0.1.example.invalid:80/feed.json", false},
      {"http://example.invalid/http://127.0.0.1:1/", false},
      {"http://localhost:8080/feed.json", false},
      {"ftp://127.0.0.1:21/feed.json", false},
      {"not an address", false},
  };
  for (const auto& [address, accepted] : addresses) EXPECT_EQ(loopback.acceptableURL(address), accepted) << address;
  // Without the loopback flag, the same plain http address is refused.
  EXPECT_FALSE(make("https://updates.example/feed.json", false).acceptableURL("http://127.0.0.1:8080/feed.json"));
  // Components compare as numbers, so 10 is newer than 9; 1.0 is not newer than 1.0.0.
  EXPECT_TRUE(FeedUpdater::isNewer("1.10", "1.9"));
  EXPECT_FALSE(FeedUpdater::isNewer("1.0", "1.0.0"));
}

}  // namespace
}  // namespace parlune
