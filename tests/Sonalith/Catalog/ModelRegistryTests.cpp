#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AppLogger.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

std::mutex capturedMutex;
std::vector<std::string> captured;

bool captureLine(std::string_view line) {
  std::lock_guard lock(capturedMutex);
  captured.emplace_back(line);
  return true;
}

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    std::lock_guard lock(capturedMutex);
    captured.clear();
    AppLogger::setStandardErrorWriterForTesting(&captureLine);
  }
  void TearDown() override {
    AppLogger::setStandardErrorWriterForTesting(nullptr);
    ModelRegistry::resetForTesting();
  }
  static std::vector<std::string> lines() {
    std::lock_guard lock(capturedMutex);
    return captured;
  }
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  struct Case {
    const char* label;
    std::optional<std::string> custom;
    Env env;
    std::string expected;
  } cases[] = {
      {"nothing set", std::nullopt, {}, "https://huggingface.co"},
      {"fallback variable", std::nullopt, {{"MODEL_REGISTRY_URL", "http://127.0.0.1:2"}}, "http://127.0.0.1:2"},
      {"primary variable wins",
       std::nullopt,
       {{"REGISTRY_URL", "http://127.0.0.1:1"}, {"MODEL_REGISTRY_URL", "http://127.0.0.1:2"}},
       "http://127.0.0.1:1"},
      {"empty value counts as set", std::nullopt, {{"REGISTRY_URL", ""}, {"MODEL_REGISTRY_URL", "http://x"}}, ""},
      {"taken as it stands", std::nullopt, {{"REGISTRY_URL", " http://x/ "}}, " http://x/ "},
      {"caller value wins",
       "http://127.0.0.1:3",
       {{"REGISTRY_URL", "http://127.0.0.1:1"}, {"MODEL_REGISTRY_URL", "http://127.0.0.1:2"}},
       "http://127.0.0.1:3"},
  };
  for (const Case& c : cases) {
    ModelRegistry::resetForTesting();
    Environment::ScopedOverride env(c.env);
    if (c.custom) ModelRegistry::setBaseURL(*c.custom);
    EXPECT_EQ(ModelRegistry::baseURL(), c.expected) << c.label;
  }
}

TEST_F(ModelRegistryTest, EnvironmentIsReadOnEveryGet) {
  {
    Environment::ScopedOverride env(Env{{"REGISTRY_URL", "http://127.0.0.1:1"}});
    EXPECT_EQ(ModelRegistry::baseURL(), "http://127.0.0.1:1");
  }
  Environment::ScopedOverride env(Env{});
  EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultEndpoint);
  EXPECT_EQ(ModelRegistry::resolveModel("Corvanti/a", "f.json", "main"),
            "https://huggingface.co/Corvanti/a/resolve/main/f.json");
}

TEST_F(ModelRegistryTest, AddressBuilders) {
  ModelRegistry::setBaseURL("http://127.0.0.1:8080");
  ModelRegistry::setRepoOverrides({{"Corvanti/a", "Mirror/b"}});
  EXPECT_EQ(ModelRegistry::resolveModel("Corvanti/a", "sub/Encoder.mlmodelc/model.onnx", "main"),
            "http://127.0.0.1:8080/Mirror/b/resolve/main/sub/Encoder.mlmodelc/model.onnx");
  EXPECT_EQ(ModelRegistry::apiModels("Corvanti/a", "tree/main/160ms"),
            "http://127.0.0.1:8080/api/models/Mirror/b/tree/main/160ms");
  // Dataset paths are never mapped.
  EXPECT_EQ(ModelRegistry::apiDatasets("Corvanti/a", "tree/main"), "http://127.0.0.1:8080/api/datasets/Corvanti/a/tree/main");
  EXPECT_EQ(ModelRegistry::resolveDataset("Corvanti/a", "x/y.wav"),
            "http://127.0.0.1:8080/datasets/Corvanti/a/resolve/main/x/y.wav");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("Corvanti/a"), "http://127.0.0.1:8080/datasets/Corvanti/a/resolve/main");
  const Repo pinned = Repo::diarizer;
  EXPECT_EQ(ModelRegistry::resolveModel(pinned.remotePath(), "a.json",
                                        ModelRegistry::mapRevision(pinned.remotePath(), pinned.revision())),
            "http://127.0.0.1:8080/Corvanti/speaker-diarization-coreml/resolve/"
            "df2625ac79a7ac6b65ad868fee6d80f320da4232/a.json");
}

TEST_F(ModelRegistryTest, BuildersRejectTextThatIsNotAURL) {
  for (const char* base : {"not a url", "", "127.0.0.1:8080"}) {
    ModelRegistry::setBaseURL(base);
    try {
      ModelRegistry::resolveModel("Corvanti/a", "f", "main");
      ADD_FAILURE() << "no error for base '" << base << "'";
    } catch (const ModelRegistry::Error& e) {
      EXPECT_EQ(e.kind(), ModelRegistry::Error::Kind::invalidURL);
      const std::string joined = std::string(base) + "/Corvanti/a/resolve/main/f";
      EXPECT_EQ(e.text(), joined);
      EXPECT_EQ(std::string(e.what()), "Invalid URL construction: " + joined);
    }
    EXPECT_THROW(ModelRegistry::apiModels("Corvanti/a", "tree/main"), ModelRegistry::Error);
    // The text form never fails.
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d"), std::string(base) + "/datasets/d/resolve/main");
  }
  ModelRegistry::setBaseURL("http://127.0.0.1:1");
  EXPECT_THROW(ModelRegistry::resolveModel("Corvanti/a", "file with blank", "main"), ModelRegistry::Error);
}

TEST_F(ModelRegistryTest, EncodedFilePathsKeepSlashesAndUnreservedCharacters) {
  ModelRegistry::setBaseURL("http://127.0.0.1:8080");
  struct Case {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"ANE-zh/voices/zf_001.bin", "ANE-zh/voices/zf_001.bin"},
      {"a.b~c_d-e/F9", "a.b~c_d-e/F9"},
      {"voices/zf_\u00e9.bin", "voices/zf_%C3%A9.bin"},
      {"file with blank", "file%20with%20blank"},
      {"100%?#&+", "100%25%3F%23%26%2B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelRegistry::percentEncodePathSegments(c.path), c.encoded) << c.path;
    EXPECT_EQ(ModelRegistry::resolveModelFile("Corvanti/a", c.path, "main"),
              std::string("http://127.0.0.1:8080/Corvanti/a/resolve/main/") + c.encoded);
  }
}

TEST_F(ModelRegistryTest, RepositoryOverridesMatchWholeSegmentsLongestFirst) {
  ModelRegistry::setRepoOverrides({{"Corvanti/a", "Other/c"}, {"Corvanti/a/deep", "Other/d"}});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Corvanti/a", "Other/c"},
               {"Corvanti/a/160ms", "Other/c/160ms"},
               {"Corvanti/a/deep", "Other/d"},
               {"Corvanti/a/deep/x", "Other/d/x"},
               {"Corvanti/a/deeper", "Other/c/deeper"},
               {"Corvanti/ab", "Corvanti/ab"},
               {"Corvanti", "Corvanti"}};
  for (const Case& c : cases) EXPECT_EQ(ModelRegistry::mapRepoPath(c.in), c.out) << c.in;
  EXPECT_EQ(ModelRegistry::repoOverrides().size(), 2u);
}

TEST_F(ModelRegistryTest, RevisionOverridesApplyBelowTheirKey) {
  ModelRegistry::setRevisionOverrides({{"Corvanti/a", "v1"}, {"Corvanti/a/sub", "abc123"}});
  EXPECT_EQ(ModelRegistry::mapRevision("Corvanti/a", "main"), "v1");
  EXPECT_EQ(ModelRegistry::mapRevision("Corvanti/a/other", "main"), "v1");
  EXPECT_EQ(ModelRegistry::mapRevision("Corvanti/a/sub/x", "main"), "abc123");
  EXPECT_EQ(ModelRegistry::mapRevision("Corvanti/ab", "main"), "main");
  EXPECT_EQ(ModelRegistry::mapRevision("Corvanti/b", "df26"), "df26");
}

TEST_F(ModelRegistryTest, ProxySettingsForLibcurl) {
  {
    Environment::ScopedOverride env(Env{});
    EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
  }
  Environment::ScopedOverride env(Env{{"https_proxy", "http://proxy.local:3128"}, {"http_proxy", "http://10.0.0.1:8080/"}});
  auto settings = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->https, (ModelRegistry::ProxyEndpoint{"HTTPS", "proxy.local", 3128}));
  EXPECT_EQ(settings->http, (ModelRegistry::ProxyEndpoint{"HTTP", "10.0.0.1", 8080}));
  EXPECT_EQ(settings->https->curlProxy(), "proxy.local:3128");
  EXPECT_EQ(settings->forURL("https://huggingface.co/x"), settings->https);
  EXPECT_EQ(settings->forURL("http://127.0.0.1:1/x"), settings->http);
  EXPECT_EQ(settings->forURL("ftp://x/y"), std::nullopt);
}

TEST_F(ModelRegistryTest, UpperCaseProxyVariablesAreNotRead) {
  Environment::ScopedOverride env(Env{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:2"}});
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
}

TEST_F(ModelRegistryTest, UnusableProxyIsLoggedWithoutItsCredentials) {
  Environment::ScopedOverride env(
      {{"https_proxy", "http://alice:s3cret@proxy.local"}, {"http_proxy", "http://bob:pw@10.0.0.1:8080"}});
  auto settings = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->https, std::nullopt);
  EXPECT_EQ(settings->http->host, "10.0.0.1");
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);  // info lines stay off standard error
  EXPECT_NE(logged[0].find("[WARN] [Sonalith.ModelRegistry] Invalid HTTPS proxy URL: http://***@proxy.local"),
            std::string::npos)
      << logged[0];
  EXPECT_EQ(logged[0].find("s3cret"), std::string::npos);
  EXPECT_EQ(logged[0].find("alice"), std::string::npos);
}

TEST_F(ModelRegistryTest, CredentialRedaction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"http://u:p@h:1", "http://***@h:1"},
               {"u:p@h:1", "***@h:1"},
               {"http://h:1/path@x", "http://h:1/path@x"},
               {"http://a@b@h:1/", "http://***@h:1/"},
               {"garbage", "garbage"}};
  for (const Case& c : cases) EXPECT_EQ(ModelRegistry::redactCredentials(c.in), c.out) << c.in;
}

TEST_F(ModelRegistryTest, TokenGoesOnlyToTheHubsOwnSecureOrigin) {
  struct Case {
    const char* base;
    const char* url;
    bool send;
  } cases[] = {
      {"https://huggingface.co", "https://huggingface.co/Corvanti/a/resolve/main/f", true},
      {"https://huggingface.co", "https://HuggingFace.co:443/api/models/x", true},
      {"https://huggingface.co", "https://huggingface.co.evil.example/x", false},
      {"https://huggingface.co", "https://cdn.example/x", false},
      {"https://huggingface.co", "http://huggingface.co/x", false},
      {"https://huggingface.co", "https://huggingface.co:8443/x", false},
      {"http://hub.example", "http://hub.example/x", false},  // plain http off loopback
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/x", true},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5001/x", false},
      {"http://localhost:5000", "http://localhost:5000/x", true},
      {"http://[::1]:5000", "http://[::1]:5000/x", true},
      {"http://127.0.0.1.evil:5000", "http://127.0.0.1.evil:5000/x", false},
      {"not a url", "https://huggingface.co/x", false},
  };
  for (const Case& c : cases) {
    ModelRegistry::setBaseURL(c.base);
    EXPECT_EQ(ModelRegistry::shouldSendToken(c.url), c.send) << c.base << " -> " << c.url;
  }
}

TEST_F(ModelRegistryTest, StateIsSafeToShareAcrossThreads) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        ModelRegistry::setBaseURL("http://127.0.0.1:" + std::to_string(1000 + t));
        ModelRegistry::setRepoOverrides({{"Corvanti/a", "X/" + std::to_string(t)}});
        const std::string url = ModelRegistry::resolveModel("Corvanti/a", "f", "main");
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
        EXPECT_NE(ModelRegistry::mapRepoPath("Corvanti/a/b").find("X/"), std::string::npos);
      }
    });
  }
}

}  // namespace
}  // namespace sonalith
