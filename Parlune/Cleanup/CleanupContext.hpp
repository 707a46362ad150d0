#pragma once

#include <string>
#include <vector>

namespace parlune {

struct CleanupContext {
  enum class Format { general, message, email, notes };
  enum class Tone { casual, formal };
  Format format = Format::general;
  Tone tone = Tone::casual;
  std::vector<std::string> vocab;
  bool operator==(const CleanupContext&) const = default;
};

}  // namespace parlune
