/*
 * Keeps per-destination tone overrides in a map mirrored in the settings. The constructor loads
 * the stored raw strings, `setTone` writes both the map and the setting, and `context` combines a
 * destination's fixed format with its held tone or its default.
 */
#include "Parlune/Cleanup/WritingStyle.hpp"

#include "Parlune/Shared/Settings.hpp"

namespace parlune {

WritingStyle::WritingStyle(Settings& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {
  for (Destination destination : allDestinations) {
    const auto stored = defaults_.get(settingKeys::tone, rawValue(destination));
    // A destination with nothing stored gets no entry and reads its default tone.
    if (!stored) continue;
    // A stored string that matches no tone's raw value is ignored, so the destination falls back
    // to its default.
    for (auto tone : CleanupContext::allTones)
      if (*stored == rawValue(tone)) tones_[destination] = tone;
  }
}

CleanupContext::Tone WritingStyle::defaultTone(Destination destination) {
  return destination == Destination::email || destination == Destination::workChat ? CleanupContext::Tone::formal
                                                                                    : CleanupContext::Tone::casual;
}

CleanupContext::Format WritingStyle::format(Destination destination) {
  switch (destination) {
    case Destination::email: return CleanupContext::Format::email;
    case Destination::workChat:
    case Destination::personalChat: return CleanupContext::Format::message;
    case Destination::notes: return CleanupContext::Format::notes;
    // `other` leaves the switch and gets the general format.
    case Destination::other: break;
  }
  return CleanupContext::Format::general;
}

void WritingStyle::setTones(Tones tones) {
  // An equal map changes nothing and emits no signal; the settings are never written here.
  if (tones == tones_) return;
  tones_ = std::move(tones);
  emit tonesChanged();
}

void WritingStyle::setTone(CleanupContext::Tone tone, Destination destination) {
  const std::string member = rawValue(destination);
  // Picking the default forgets the choice: the entry is erased and the setting cleared, so a
  // later change of the default applies. The setting is cleared even when nothing was held, but
  // the signal fires only if an entry was removed.
  if (tone == defaultTone(destination)) {
    const bool removed = tones_.erase(destination) > 0;
    defaults_.set(settingKeys::tone, member, std::nullopt);
    if (removed) emit tonesChanged();
    return;
  }
  // `try_emplace` inserts only when absent. For example, notes held as formal and set to formal
  // again is neither added nor different: no signal, though the setting is still written.
  auto [it, added] = tones_.try_emplace(destination, tone);
  const bool changed = added || it->second != tone;
  it->second = tone;
  defaults_.set(settingKeys::tone, member, rawValue(tone));
  if (changed) emit tonesChanged();
}

CleanupContext WritingStyle::context(Destination destination) const {
  auto it = tones_.find(destination);
  return {format(destination), it != tones_.end() ? it->second : defaultTone(destination), {}};
}

}  // namespace parlune
