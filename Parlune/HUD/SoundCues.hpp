#pragma once

#include <QObject>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlune {

class Scheduler;
class Settings;

// One loaded cue sound.
class CueSound {
 public:
  virtual ~CueSound() = default;
  virtual bool isPlaying() const = 0;
  virtual void stop() = 0;
  // Linear, 0 to 1.
  virtual void setVolume(double volume) = 0;
  // From the start.
  virtual void play() = 0;
};

// What a theme plays for a cue: one of our sound files or a named system sound.
struct CueSoundSource {
  enum class Kind { resource, system };
  Kind kind = Kind::resource;
  std::string name;  // "bell-start"; "Tink"
  bool operator==(const CueSoundSource&) const = default;
};

// Loads cue sounds. The application's plays through Qt Multimedia (QtCuePlayer).
class CuePlayer {
 public:
  virtual ~CuePlayer() = default;
  // A newly loaded sound, or nullptr when there is no such file or system sound.
  virtual std::unique_ptr<CueSound> load(const CueSoundSource& source) = 0;
};

// The start, stop and cancel sounds of a dictation, in one of nine themes. The controller plays
// them while `isEnabled`; the settings page previews them. Both properties are stored on every
// assignment and signal only on change. Main thread.
class SoundCues final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
  Q_PROPERTY(Theme theme READ theme WRITE setTheme NOTIFY themeChanged)

 public:
  enum class Theme { soft, glass, wood, bubble, bell, kalimba, airy, classic, bright };
  Q_ENUM(Theme)
  enum class Cue { start, stop, cancel };
  Q_ENUM(Cue)

  static constexpr std::array<Theme, 9> allThemes = {Theme::soft,  Theme::glass,   Theme::wood,
                                                     Theme::bubble, Theme::bell,   Theme::kalimba,
                                                     Theme::airy,  Theme::classic, Theme::bright};
  static constexpr std::array<Cue, 3> allCues = {Cue::start, Cue::stop, Cue::cancel};
  // Quiet beside the user's own audio.
  static constexpr double volume = 0.2;
  static constexpr std::chrono::milliseconds previewAllSpacing{700};

  SoundCues(Settings& settings, Scheduler& scheduler, std::unique_ptr<CuePlayer> player,
            QObject* parent = nullptr);
  ~SoundCues() override;

  bool isEnabled() const { return isEnabled_; }
  void setIsEnabled(bool enabled);
  Theme theme() const { return theme_; }
  void setTheme(Theme theme);

  // Plays the cue of the current theme now, enabled or not. A sound that cannot be loaded is
  // silence, and is looked for again next time.
  Q_INVOKABLE void preview(parlune::SoundCues::Cue cue);
  // The three cues 0.7 s apart, starting at the next turn of the main loop.
  Q_INVOKABLE void previewAll();

  static std::string_view rawValue(Theme theme);
  static std::optional<Theme> themeFromRawValue(std::string_view raw);
  static std::string_view suffix(Cue cue);
  // The theme's sound for a cue.
  static CueSoundSource sound(Theme theme, Cue cue);

 signals:
  void isEnabledChanged();
  void themeChanged();

 private:
  Settings& settings_;
  Scheduler& scheduler_;
  std::unique_ptr<CuePlayer> player_;
  bool isEnabled_ = false;
  Theme theme_ = Theme::bell;
  // Keyed "<theme>-<cue>"; one sound per cue, so a replay restarts it.
  std::map<std::string, std::unique_ptr<CueSound>, std::less<>> cache_;
};

}  // namespace parlune
