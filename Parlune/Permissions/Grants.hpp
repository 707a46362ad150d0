#pragma once

namespace parlune {

// Where the two grants come from on this desktop.
struct Grants {
  bool microphone = false;
  bool accessibility = false;
  bool operator==(const Grants&) const = default;
};

}  // namespace parlune
