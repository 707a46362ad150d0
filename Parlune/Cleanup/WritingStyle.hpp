#pragma once

#include <map>

#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/Destination.hpp"

namespace parlune {

class Settings;

// The tone the user chose per destination (settingKeys::tone).
class WritingStyle {
 public:
  explicit WritingStyle(Settings& defaults);
  std::map<Destination, CleanupContext::Tone> tones;
  CleanupContext context(Destination destination) const;
};

}  // namespace parlune
