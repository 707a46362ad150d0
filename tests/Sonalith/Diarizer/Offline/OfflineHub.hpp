/*
 * Serves every regular file of the local offline repository folder from a loopback hub under the
 * diarizer repository's remote path, and points the model registry at that hub. SetUp walks the
 * folder recursively and registers each file by its relative path. TearDown turns offline mode off
 * and resets the registry so no test inherits another's settings. fileRequests filters the hub's
 * request log down to file downloads.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune::testing {

// The generated offline repository served at its pinned revision by the loopback hub.
class OfflineHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonalith::ModelRegistry::setBaseURL(hub.baseURL());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(offlineRepoDir())) {
      if (!entry.is_regular_file()) continue;
      // generic_string uses forward slashes on every platform, so each hub key has the form a URL
      // path uses, such as Embedding.mlmodelc/model.onnx.
      hub.setFile(remote, std::filesystem::relative(entry.path(), offlineRepoDir()).generic_string(),
                  readFile(entry.path()));
    }
  }
  void TearDown() override {
    // Tests may switch offline mode on; turning it off here keeps it from carrying into the next
    // test.
    sonalith::ModelHub::setOfflineMode(false);
    sonalith::ModelRegistry::resetForTesting();
  }

  // The paths of the file downloads so far.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> paths;
    for (const auto& r : hub.requests()) {
      // Only paths with a /resolve/ segment count as file downloads; any other request the hub
      // logs is left out.
      if (r.path.find("/resolve/") != std::string::npos) paths.push_back(r.path);
    }
    return paths;
  }

  const std::string remote{sonalith::Repo(sonalith::Repo::diarizer).remotePath()};
  TestHubServer hub;
  TempDir dir{"offline-hub"};
};

}  // namespace parlune::testing
