/*
 * Fixtures shared by the download tests. CapturedWarnings routes the logger's standard-error
 * output into a process-wide list for as long as it lives. HubTest adds a loopback hub, an empty
 * environment, a temporary folder and a retry sleeper that records its waits, and it resets the
 * registry and offline mode around each test. patterned gives repeatable filler for served files.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

// Warnings and worse that the package logger wrote, captured instead of printed.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    // The list is static and shared, so each new capture first drops any lines an earlier one
    // kept.
    std::lock_guard lock(mutex());
    lines().clear();
    AppLogger::setStandardErrorWriterForTesting(&write);
  }
  ~CapturedWarnings() { AppLogger::setStandardErrorWriterForTesting(nullptr); }
  // Returns a copy taken under the lock, so callers can scan it while other threads keep logging.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  bool contains(const std::string& text) const {
    for (const auto& l : all())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static bool write(std::string_view line) {
    std::lock_guard lock(mutex());
    lines().emplace_back(line);
    return true;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// A loopback hub as the registry's base address, an empty environment, retries that record
// their waits instead of sleeping.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    ModelRegistry::setBaseURL(hub.baseURL());
    HFClient::setOfflineMode(false);
    // Records each requested wait and returns at once, ignoring the stop token, so retry tests run
    // without delay and can check the backoff sequence.
    RetryPolicy::setSleeperForTesting([this](double seconds, std::stop_token) {
      std::lock_guard lock(waitMutex);
      waits.push_back(seconds);
    });
  }
  void TearDown() override {
    RetryPolicy::setSleeperForTesting(nullptr);
    HFClient::setOfflineMode(false);
    ModelRegistry::resetForTesting();
  }
  std::vector<double> recordedWaits() {
    std::lock_guard lock(waitMutex);
    return waits;
  }

  Environment::ScopedOverride environment{std::map<std::string, std::string, std::less<>>{}};
  parlune::testing::TestHubServer hub;
  parlune::testing::TempDir temp{"sonalith-download"};
  CapturedWarnings warnings;
  std::mutex waitMutex;
  std::vector<double> waits;
};

// A linear congruential sequence seeded from seed, with each character taken from the top byte
// modulo 26 as a lowercase letter, so the same size and seed always give the same string.
inline std::string patterned(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return s;
}

}  // namespace sonalith::testing
