/*
 * Captures the records of a single log category into a list that tests can inspect. The
 * constructor points LogChannel's test sink at this object and silences the standard error writer,
 * and the destructor resets both hooks. Because the sink lambda captures this, copying is deleted.
 * has() looks for a record that matches both the level and the exact message text.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "Base/LogCore.hpp"

namespace sonalith::testing {

// Collects the messages of one log category while it lives; standard error stays quiet.
class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  explicit LogCapture(std::string category) : category_(std::move(category)) {
    LogChannel::setStandardErrorWriterForTesting([](std::string_view) { return true; });
    LogChannel::setSinkForTesting([this](const LogRecord& r) {
      if (r.category == category_) lines_.push_back({r.level, std::string(r.message)});
    });
  }
  ~LogCapture() {
    LogChannel::setSinkForTesting({});
    LogChannel::setStandardErrorWriterForTesting(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& lines() const { return lines_; }
  bool has(LogLevel level, const std::string& message) const {
    return std::find(lines_.begin(), lines_.end(), Line{level, message}) != lines_.end();
  }
  void clear() { lines_.clear(); }

 private:
  std::string category_;
  std::vector<Line> lines_;
};

}  // namespace sonalith::testing
