#include <gtest/gtest.h>

#include <QCoreApplication>

#include <httplib.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Parlune/App/FeedUpdater.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "tests/support/EventLoop.hpp"
#include "Sonalith/Shared/Environment.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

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
    size_t len = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(raw, reinterpret_cast<unsigned char*>(publicKey.data()), &len);
  }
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

std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

class FeedServer {
 public:
  FeedServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/json");
    });
    server_.Get("/update.tar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    // The same server under a name the updater does not accept for plain http.
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(port_) + "/feed.json");
    });
    server_.Get("/large.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string((1 << 20) + 1, ' '), "application/json");
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string feed, archive;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Cycle {
  std::optional<std::string> found, ready;
  std::optional<std::optional<Updater::Error>> finished;
};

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

TEST(FeedUpdaterTest, ReportsOnlyVerifiedNewerUpdates) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Key key, stranger;
  FeedServer server;
  server.archive = "archive bytes";
  struct Case {
    const char* name;
    std::string version;
    std::string signature;
    std::optional<int> errorCode;
  };
  const std::vector<Case> cases = {
      {"signed newer", "0.2.0", key.sign("archive bytes"), std::nullopt},
      {"same version", "0.1.0", key.sign("archive bytes"), Updater::noUpdateFound},
      {"older", "0.0.9", key.sign("archive bytes"), Updater::noUpdateFound},
      {"wrong key", "0.2.0", stranger.sign("archive bytes"), 7},
      {"other bytes", "0.2.0", key.sign("other bytes"), 7},
      {"no signature", "0.2.0", "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    server.feed = nlohmann::json{{"version", c.version}, {"url", server.url("/update.tar")},
                                 {"signature", base64(c.signature)}}
                      .dump();
    FeedUpdater updater({server.url("/feed.json"), key.publicKey, true}, dir / "Updates", "0.1.0");
    ASSERT_FALSE(updater.start());
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished);
    if (!c.errorCode) {
      EXPECT_FALSE(*cycle.finished);
      EXPECT_EQ(cycle.found, c.version);
      EXPECT_EQ(cycle.ready, c.version);
      EXPECT_TRUE(std::filesystem::exists(dir / "Updates" / "parlune-0.2.0.update"));
    } else {
      ASSERT_TRUE(*cycle.finished);
      EXPECT_EQ((*cycle.finished)->code, *c.errorCode);
      EXPECT_FALSE(cycle.found);
      EXPECT_FALSE(std::filesystem::exists(dir / "Updates" / "parlune-0.2.0.update")) << "nothing unverified is kept";
    }
  }
}

TEST(FeedUpdaterTest, FetchFailuresEndTheCheckAndKeepNothing) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Key key;
  FeedServer server;
  server.archive = "archive bytes";
  server.feed = nlohmann::json{{"version", "0.2.0"}, {"url", server.url("/update.tar")},
                               {"signature", base64(key.sign("archive bytes"))}}
                    .dump();
  for (const char* path : {"/moved", "/large.json", "/missing.json"}) {
    SCOPED_TRACE(path);
    testing::TempDir dir;
    FeedUpdater updater({server.url(path), key.publicKey, true}, dir / "Updates", "0.1.0");
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished && *cycle.finished);
    EXPECT_EQ((*cycle.finished)->code, 4);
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
  const std::string unreachable = "http://127.0.0.1:9";
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
    if (req.target.ends_with("/feed.json")) {
      res.set_content(nlohmann::json{{"version", "0.2.0"}, {"url", unreachable + "/update.tar"},
                                     {"signature", base64(key.sign("archive bytes"))}}
                          .dump(),
                      "application/json");
    } else {
      res.set_content("archive bytes", "application/octet-stream");
    }
  });
  const int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  {
    sonalith::Environment::ScopedOverride env({{"http_proxy", "http://127.0.0.1:" + std::to_string(port)}});
    testing::TempDir dir;
    FeedUpdater updater({unreachable + "/feed.json", key.publicKey, true}, dir / "Updates", "0.1.0");
    const auto cycle = run(updater);
    ASSERT_TRUE(cycle.finished);
    EXPECT_FALSE(*cycle.finished);
    EXPECT_EQ(cycle.found, "0.2.0");
  }
  proxy.stop();
  serving.join();
  EXPECT_EQ(targets, (std::vector<std::string>{unreachable + "/feed.json", unreachable + "/update.tar"}));
}

TEST(FeedUpdaterTest, RefusesPlainHttpAndBadKeys) {
  Key key;
  EXPECT_TRUE(FeedUpdater({"http://127.0.0.1:9/feed.json", key.publicKey, false}, "/tmp/x", "0.1").start());
  EXPECT_TRUE(FeedUpdater({"http://updates.example/feed.json", key.publicKey, true}, "/tmp/x", "0.1").start());
  EXPECT_TRUE(FeedUpdater({"https://updates.example/feed.json", "short", false}, "/tmp/x", "0.1").start());
  EXPECT_FALSE(FeedUpdater({"https://updates.example/feed.json", key.publicKey, false}, "/tmp/x", "0.1").start());
  EXPECT_TRUE(FeedUpdater::isNewer("1.10", "1.9"));
  EXPECT_FALSE(FeedUpdater::isNewer("1.0", "1.0.0"));
}

}  // namespace
}  // namespace parlune
