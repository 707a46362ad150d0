#pragma once

#include <vector>

namespace parlune {

// One dictation's audio: 16 kHz mono 32-bit float samples in time order.
struct Recording {
  std::vector<float> samples;
};

}  // namespace parlune
