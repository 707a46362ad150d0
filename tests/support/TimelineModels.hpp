#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace parlune::testing {

// The true transcript of a synthetic recording: one token per listed frame.
struct TimelineToken {
  int token = 0;
  int64_t frame = 0;
};

struct Timeline {
  std::vector<TimelineToken> tokens;  // strictly increasing frames
  int64_t totalFrames = 0;            // the recording is totalFrames × 1280 samples
  sonalith::Vocabulary vocabulary;

  std::vector<int> ids() const;
  std::vector<int64_t> frames() const;

  // Words of one to three pieces with short pauses, sometimes longer ones, a quiet second at
  // both ends, punctuation now and then. Piece identifiers stay below 1000.
  static Timeline random(uint32_t seed, double seconds);
};

// A "ground truth timeline" model set. The audio carries the truth: the first sample of
// frame f holds the code of the token at f (0.5 + id / 65536), the second a tiny marker of f
// itself ((f + 1) × 2^-30), speech frames are a 200 Hz tone and pauses digital silence apart
// from the marker. The scripted encoder decodes the codes of the window it is given, so a
// decode emits exactly the true tokens inside the window's frames, at their true frames
// (window-local frame + the caller's global offset), optionally moved by a per-window jitter
// or dropped near the window's inner edges (a degraded seam).
class TimelineModels {
 public:
  struct Options {
    int blankId = 8192;
    int jitterFrames = 0;        // each window moves each token by up to ± this many frames
    int dropAtSeamFrames = 0;    // tokens this close to a window's inner edge are not emitted
    int64_t lastSpeechFrame = 0;  // a window reaching past it ends at the speech end, no seam
    int64_t workPerWindow = 0;   // arithmetic standing in for an encoder's cost, per frame
    // Called in each encoder call with the window's first global frame, before it returns.
    std::function<void(int64_t)> onWindow;
  };

  TimelineModels(const std::filesystem::path& folder, Options options);

  sonalith::AsrModels models(const sonalith::Vocabulary& vocabulary,
                             sonalith::AsrModelVersion version = sonalith::AsrModelVersion::v3) const;

  static std::vector<float> audio(const Timeline& timeline);

  // First global frame of each window, in the order the encoder finished them.
  std::vector<int64_t> finishedWindows() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<int64_t> finished;
  };
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ScriptedModel> preprocessorModel_, encoderModel_, decoderModel_, jointModel_;
  std::shared_ptr<platform::Model> preprocessor_, encoder_, decoder_, joint_;
};

}  // namespace parlune::testing
