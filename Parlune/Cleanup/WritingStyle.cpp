#include "Parlune/Cleanup/WritingStyle.hpp"

#include "Parlune/Shared/Settings.hpp"

namespace parlune {

namespace {

CleanupContext::Format formatFor(Destination destination) {
  switch (destination) {
    case Destination::email: return CleanupContext::Format::email;
    case Destination::workChat:
    case Destination::personalChat: return CleanupContext::Format::message;
    case Destination::notes: return CleanupContext::Format::notes;
    case Destination::other: break;
  }
  return CleanupContext::Format::general;
}

CleanupContext::Tone defaultTone(Destination destination) {
  return destination == Destination::email || destination == Destination::workChat ? CleanupContext::Tone::formal
                                                                                    : CleanupContext::Tone::casual;
}

}  // namespace

WritingStyle::WritingStyle(Settings& defaults) {
  for (Destination d : {Destination::email, Destination::workChat, Destination::personalChat, Destination::notes,
                        Destination::other}) {
    auto stored = defaults.get(settingKeys::tone, rawValue(d));
    if (stored == "formal") tones[d] = CleanupContext::Tone::formal;
    else if (stored == "casual") tones[d] = CleanupContext::Tone::casual;
  }
}

CleanupContext WritingStyle::context(Destination destination) const {
  auto it = tones.find(destination);
  return {formatFor(destination), it != tones.end() ? it->second : defaultTone(destination), {}};
}

}  // namespace parlune
