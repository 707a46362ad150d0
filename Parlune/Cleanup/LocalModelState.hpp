#pragma once

#include <string>
#include <utility>

namespace parlune {

// How far an engine that downloads and loads its own model has got.
struct LocalModelState {
  enum class Kind { idle, downloading, loading, ready, failed };
  Kind kind = Kind::idle;
  // downloading: the fraction of all bytes done, 0 to 1.
  double fraction = 0;
  // failed: shown to the user as it is.
  std::string message;

  static LocalModelState idle() { return {}; }
  static LocalModelState downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
  static LocalModelState loading() { return {Kind::loading, 0, {}}; }
  static LocalModelState ready() { return {Kind::ready, 0, {}}; }
  static LocalModelState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }

  // Only the payload of the state's own kind counts.
  friend bool operator==(const LocalModelState& a, const LocalModelState& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::downloading) return a.fraction == b.fraction;
    if (a.kind == Kind::failed) return a.message == b.message;
    return true;
  }
};

}  // namespace parlune
