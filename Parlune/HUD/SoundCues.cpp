/*
 * Keeps the dictation sound-cue switch and theme in step with the settings store and plays cues
 * through the injected player. The constructor reads both values from settings, and each setter
 * writes settings first and signals only when the value in memory changes. preview builds a
 * "<theme>-<cue>" key and, on a cache miss, loads the source that sound() picks and keeps the
 * result, so later plays reuse one sound object. previewAll queues the three cues on the
 * scheduler, spaced apart.
 */
#include "Parlune/HUD/SoundCues.hpp"

#include <QPointer>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Shared/Settings.hpp"

namespace parlune {

namespace {

// rawValue indexes this by the Theme enumerator's value, so the order must match the enum:
// Theme::bell is 4, which is "bell".
constexpr std::array<std::string_view, 9> themeNames = {"soft", "glass",   "wood",    "bubble", "bell",
                                                        "kalimba", "airy", "classic", "bright"};

}  // namespace

SoundCues::SoundCues(Settings& settings, Scheduler& scheduler, std::unique_ptr<CuePlayer> player, QObject* parent)
    : QObject(parent), settings_(settings), scheduler_(scheduler), player_(std::move(player)) {
  isEnabled_ = settings_.get(settingKeys::soundCuesEnabled);
  // A missing or unrecognised stored name falls back to bell.
  theme_ = themeFromRawValue(settings_.get(settingKeys::soundCueTheme)).value_or(Theme::bell);
}

SoundCues::~SoundCues() = default;

void SoundCues::setIsEnabled(bool enabled) {
  // Written before the comparison, so the store receives the value even when nothing changes and
  // no signal is sent.
  settings_.set(settingKeys::soundCuesEnabled, enabled);
  if (enabled == isEnabled_) return;
  isEnabled_ = enabled;
  emit isEnabledChanged();
}

void SoundCues::setTheme(Theme theme) {
  settings_.set(settingKeys::soundCueTheme, std::string(rawValue(theme)));
  if (theme == theme_) return;
  theme_ = theme;
  emit themeChanged();
}

void SoundCues::preview(Cue cue) {
  const std::string key = std::string(rawValue(theme_)) + "-" + std::string(suffix(cue));
  auto found = cache_.find(key);
  if (found == cache_.end()) {
    // With no player or a failed load, nothing is cached, so the next preview tries to load again.
    auto loaded = player_ ? player_->load(sound(theme_, cue)) : nullptr;
    if (!loaded) return;
    found = cache_.emplace(key, std::move(loaded)).first;
  }
  CueSound& s = *found->second;
  // Stopping a sound that is still playing makes a quick replay start over on the same cached
  // object.
  if (s.isPlaying()) s.stop();
  s.setVolume(volume);
  s.play();
}

void SoundCues::previewAll() {
  // Not kept: a second press overlaps the first sequence. Each cue reads the theme when it plays.
  QPointer<SoundCues> self(this);
  Scheduler::Duration at{0};
  for (Cue cue : allCues) {
    scheduler_.schedule(at, [self, cue] {
      if (self) self->preview(cue);
    });
    // At 700 ms spacing, the cues fire at 0, 700 and 1400 ms.
    at += previewAllSpacing;
  }
}

std::string_view SoundCues::rawValue(Theme theme) { return themeNames[static_cast<size_t>(theme)]; }

std::optional<SoundCues::Theme> SoundCues::themeFromRawValue(std::string_view raw) {
  for (Theme theme : allThemes)
    if (rawValue(theme) == raw) return theme;
  return std::nullopt;
}

std::string_view SoundCues::suffix(Cue cue) {
  switch (cue) {
    case Cue::start: return "start";
    case Cue::stop: return "stop";
    case Cue::cancel: break;
  }
  // The switch falls through to here for cancel.
  return "cancel";
}

CueSoundSource SoundCues::sound(Theme theme, Cue cue) {
  using Kind = CueSoundSource::Kind;
  const size_t i = static_cast<size_t>(cue);
  // Classic and bright use named system sounds indexed by the cue's value (start 0, stop 1, cancel
  // 2). Every other theme names a resource in the cache-key form, so bell with start gives
  // "bell-start".
  if (theme == Theme::classic) return {Kind::system, std::array{"Tink", "Pop", "Bottle"}[i]};
  if (theme == Theme::bright) return {Kind::system, std::array{"Ping", "Glass", "Funk"}[i]};
  return {Kind::resource, std::string(rawValue(theme)) + "-" + std::string(suffix(cue))};
}

}  // namespace parlune
