#pragma once

#include <optional>
#include <string>
#include <utility>

namespace parlune {

// Whether an engine can clean now, or why not in a sentence for the user (no final full stop).
// Engines return it; the text cleaner shows it as TextCleaner::Availability.
class CleanupAvailability {
 public:
  static CleanupAvailability available() { return CleanupAvailability(std::nullopt); }
  static CleanupAvailability unavailable(std::string reason) { return CleanupAvailability(std::move(reason)); }

  bool isAvailable() const { return !reason_; }
  // The sentence; empty while available.
  const std::string& reason() const {
    static const std::string none;
    return reason_ ? *reason_ : none;
  }

  // Both available, or both unavailable with the same sentence.
  bool operator==(const CleanupAvailability&) const = default;

 private:
  explicit CleanupAvailability(std::optional<std::string> reason) : reason_(std::move(reason)) {}
  std::optional<std::string> reason_;
};

}  // namespace parlune
