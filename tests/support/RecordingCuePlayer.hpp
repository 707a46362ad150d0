#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Parlune/HUD/SoundCues.hpp"
#include "Parlune/Shared/Scheduler.hpp"

namespace parlune::testing {

// A cue player that plays nothing and writes down what would be heard: every load and every call
// on a loaded sound, stamped with the scheduler's time. A sound "plays" for `length` after play().
// Header-only: include it from tests that link parlune_hud.
class RecordingCuePlayer final : public CuePlayer {
 public:
  struct Call {
    Scheduler::Duration at{};  // since the player was made
    std::string sound;         // the source's name
    int object = 0;            // which loaded sound, counted from 1
    std::string action;        // "load", "stop", "volume", "play"
    double volume = 0;
    bool operator==(const Call&) const = default;
  };
  // Shared with the test, since the cues own the player.
  struct Log {
    std::vector<Call> calls;
    std::set<std::string> missing;  // names that do not load
    std::function<void(const CueSoundSource&)> onPlay;
    std::vector<Call> only(const std::string& action) const {
      std::vector<Call> out;
      for (const auto& c : calls)
        if (c.action == action) out.push_back(c);
      return out;
    }
  };

  RecordingCuePlayer(std::shared_ptr<Log> log, Scheduler& scheduler,
                     Scheduler::Duration length = std::chrono::milliseconds(500))
      : log_(std::move(log)), scheduler_(scheduler), start_(scheduler.now()), length_(length) {}

  std::unique_ptr<CueSound> load(const CueSoundSource& source) override {
    if (log_->missing.count(source.name)) return nullptr;
    auto sound = std::make_unique<Sound>(*this, source, ++loaded_);
    record(source.name, sound->object, "load");
    return sound;
  }

  // The cue that a source belongs to in any theme.
  static std::optional<SoundCues::Cue> cueOf(const CueSoundSource& source) {
    for (auto theme : SoundCues::allThemes)
      for (auto cue : SoundCues::allCues)
        if (SoundCues::sound(theme, cue) == source) return cue;
    return std::nullopt;
  }

 private:
  struct Sound final : CueSound {
    Sound(RecordingCuePlayer& p, CueSoundSource s, int n) : player(p), source(std::move(s)), object(n) {}
    bool isPlaying() const override { return playingUntil && player.scheduler_.now() < *playingUntil; }
    void stop() override {
      playingUntil.reset();
      player.record(source.name, object, "stop");
    }
    void setVolume(double volume) override { player.record(source.name, object, "volume", volume); }
    void play() override {
      playingUntil = player.scheduler_.now() + player.length_;
      player.record(source.name, object, "play");
      if (player.log_->onPlay) player.log_->onPlay(source);
    }
    RecordingCuePlayer& player;
    CueSoundSource source;
    int object;
    std::optional<Scheduler::Clock::time_point> playingUntil;
  };

  void record(const std::string& sound, int object, std::string action, double volume = 0) {
    log_->calls.push_back({scheduler_.now() - start_, sound, object, std::move(action), volume});
  }

  std::shared_ptr<Log> log_;
  Scheduler& scheduler_;
  Scheduler::Clock::time_point start_;
  Scheduler::Duration length_;
  int loaded_ = 0;
};

}  // namespace parlune::testing
