/*
 * Serves the generated PocketTTS files from a loopback hub, and sends every model and cache
 * download into a temporary folder. The members build in declaration order: the temp folder, then
 * an environment override pointing XDG_CACHE_HOME inside it, then the hub server. SetUp resets the
 * model registry, points it at the hub's URL, turns offline mode off and makes retry sleeps return
 * at once; TearDown undoes each of these. Tests call serve or unserve to shape what the hub
 * offers, then count requests to check which files were fetched.
 */
#pragma once

// The generated PocketTTS repository (tools/make_pocket_tts_hub.py) on the loopback hub, and a
// synthesis cache in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace pocket_tts_testing {

// The repository id that every generated file is served under.
inline constexpr const char* hubRepo = "Corvanti/pocket-tts-coreml";

// The folder of generated files, whose layout mirrors the served repository.
inline std::filesystem::path hubData() { return parlune::testing::testDataDir() / "pocket-tts" / "hub"; }

class PocketHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonalith::ModelRegistry::resetForTesting();
    sonalith::ModelRegistry::setBaseURL(hub.baseURL());
    sonalith::HFClient::setOfflineMode(false);
    // Replacing the sleeper with a no-op lets retry paths run without waiting.
    sonalith::RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  }
  void TearDown() override {
    sonalith::HFClient::setOfflineMode(false);
    sonalith::RetryPolicy::setSleeperForTesting(nullptr);
    sonalith::ModelRegistry::resetForTesting();
  }

  // Every generated file; `renames` maps a repository prefix to the one it is served under too.
  void serve(const std::map<std::string, std::string>& renames = {}) {
    // Each regular file is served at its path relative to hubData, with forward slashes.
    // rfind(from, 0) == 0 is a prefix test, so renames {"a/", "b/"} also serve "a/x.bin" as
    // "b/x.bin".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hubData())) {
      if (!entry.is_regular_file()) continue;
      const auto relative = std::filesystem::relative(entry.path(), hubData()).generic_string();
      const auto bytes = parlune::testing::readFile(entry.path());
      hub.setFile(hubRepo, relative, bytes);
      for (const auto& [from, to] : renames) {
        if (relative.rfind(from, 0) == 0) hub.setFile(hubRepo, to + relative.substr(from.size()), bytes);
      }
    }
  }
  // Removes only the original paths under the prefix; copies made by renames in serve stay served.
  void unserve(const std::string& prefix) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(hubData())) {
      const auto relative = std::filesystem::relative(entry.path(), hubData()).generic_string();
      if (entry.is_regular_file() && relative.rfind(prefix, 0) == 0) hub.removeFile(hubRepo, relative);
    }
  }

  // Where downloaded models land inside the temp folder.
  std::filesystem::path repo() const { return temp / "Models" / "pocket-tts"; }
  std::filesystem::path pack(const std::string& language) const { return repo() / "v2.1" / language; }
  size_t requestsFor(const std::string& suffix) const { return hub.requestsFor(suffix).size(); }
  // Counts requests whose path contains "/tree/", that is, directory listings rather than file
  // fetches.
  size_t treeRequests() const {
    const auto all = hub.requests();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
      return r.path.find("/tree/") != std::string::npos;
    }));
  }
  // Substring match against any line.
  static bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  static std::vector<std::string> messages(const sonalith::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.message);
    return out;
  }

  // Declared first because environment uses it. Members are destroyed in reverse order, so the
  // temp folder outlives both the hub and the override.
  parlune::testing::TempDir temp{"pocket-hub"};
  sonalith::Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp / "cache").string()}}};
  parlune::testing::TestHubServer hub;
};

}  // namespace pocket_tts_testing
