#pragma once

// The shared load error of a file lost beside complete bundles while the hub cannot be reached:
// it names the file, where it belongs and the repository a fresh copy was to come from.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Sonalith/Download/ModelHub.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune::testing {

inline void expectUnreachableRepair(const std::function<void()>& load, const std::filesystem::path& file,
                                    const std::string& repository) {
  try {
    load();
    ADD_FAILURE() << "loaded without " << file.filename();
  } catch (const sonalith::ModelHub::ModelLoadError& e) {
    const std::string text = e.what();
    EXPECT_EQ(e.path(), file);
    EXPECT_EQ(text.rfind("'" + file.filename().string() + "' at " + file.string() + " failed to load (", 0), 0u)
        << text;
    EXPECT_NE(text.find("; the hub could not be reached (Could not connect to the server."), std::string::npos) << text;
    EXPECT_NE(text.find(") for a fresh copy from " + repository), std::string::npos) << text;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// With the hub back, the repair fetched `repoPath` (the file's path in the repository) and no
// other file.
inline void expectFetchedAlone(const TestHubServer& hub, const std::string& repoPath) {
  EXPECT_EQ(hub.requestsFor("resolve/main/" + repoPath).size(), 1u);
  for (const auto& request : hub.requests()) {
    if (request.path.find("/resolve/") != std::string::npos) {
      EXPECT_NE(request.path.find(repoPath), std::string::npos) << request.path;
    }
  }
}

}  // namespace parlune::testing
