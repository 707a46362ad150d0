#pragma once

#include <memory>
#include <string>

#include "Parlune/HUD/SoundCues.hpp"

namespace parlune {

// Plays cue sounds through Qt Multimedia's sound effect on the default output, on a thread of
// its own, so a cue costs the main thread only a queued command. Our sounds and the stand-ins
// for the named system sounds (this desktop has none) are WAV files among the HUD's resources,
// written at build time by tools/make_cue_sounds.py. Made and used on the main thread; its
// sounds must go before it.
class QtCuePlayer final : public CuePlayer {
 public:
  QtCuePlayer();
  ~QtCuePlayer() override;

  // ":/parlune/sounds/bell-start.wav"; ":/parlune/sounds/system/Tink.wav"
  static std::string resourcePath(const CueSoundSource& source);

  std::unique_ptr<CueSound> load(const CueSoundSource& source) override;

 private:
  struct AudioThread;
  std::unique_ptr<AudioThread> audio_;
};

}  // namespace parlune
