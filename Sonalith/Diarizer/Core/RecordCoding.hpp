#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonalith {

// A coded diarization record that cannot be decoded: a key is missing or holds the wrong type.
class RecordDecodingError : public std::runtime_error {
 public:
  RecordDecodingError(std::string record, std::string key, std::string problem);
  const std::string& record() const { return record_; }
  const std::string& key() const { return key_; }

 private:
  std::string record_;
  std::string key_;
};

// Points in time of the speaker records, kept to whole microseconds so that their coded text
// (UTC ISO-8601 with six fraction digits, "2026-03-14T09:26:53.250000Z") reads back exactly.
using RecordTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
RecordTime recordNow();
std::string formatRecordTime(RecordTime time);
// The coded form; also takes fewer fraction digits or none, always with the final "Z".
std::optional<RecordTime> parseRecordTime(std::string_view text);

}  // namespace sonalith
