#pragma once

// A synthesis cache for the G2P tests: a temporary root whose Models/kokoro folder holds the
// chosen parts of the generated test models, and a log capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "Base/LogCore.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith::testing {

inline std::filesystem::path generatedModels() {
  return parlune::testing::testDataDir() / "tts" / "cache" / "Models" / "kokoro";
}

class TestCache {
 public:
  TestCache() = default;
  explicit TestCache(std::initializer_list<std::string> items) { add(items); }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path kokoro() const { return dir_ / "Models" / "kokoro"; }

  // Copies generated files or bundles ("g2p_vocab.json", "G2PEncoder.mlmodelc", ...) in.
  void add(std::initializer_list<std::string> items) const {
    std::filesystem::create_directories(kokoro());
    for (const auto& item : items) {
      std::filesystem::copy(generatedModels() / item, kokoro() / item, std::filesystem::copy_options::recursive);
    }
  }
  void write(const std::string& name, const std::string& bytes) const { parlune::testing::writeFile(kokoro() / name, bytes); }

 private:
  parlune::testing::TempDir dir_{"g2p-cache"};
};

// Every log line of one category while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string category) : category_(std::move(category)) {
    LogChannel::setSinkForTesting([this](const LogRecord& r) {
      if (r.category != category_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.message)});
    });
  }
  ~LogCapture() { LogChannel::setSinkForTesting({}); }

  struct Line {
    LogLevel level;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == LogLevel::warning) out.push_back(l.message);
    }
    return out;
  }

 private:
  std::string category_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace sonalith::testing
