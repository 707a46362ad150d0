/*
 * Builds a random token timeline, renders it as audio that hides each frame's index and each
 * token's id in fixed samples, and scripts the four ASR models so they read those samples back and
 * emit the timeline's tokens. The preprocessor keeps samples 0 and 1 of every 160, the encoder
 * keeps every 8th mel frame, recovers the window's global start frame and places token ids on
 * channel 0, the decoder echoes its target, and the joint turns channel 0 into a token or blank.
 * Each encoder call appends its start frame to a shared list read by finishedWindows.
 */
#include "tests/support/TimelineModels.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "tests/support/ScriptedTdtModels.hpp"

namespace parlune::testing {
namespace {

using platform::MultiArray;
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto I32 = platform::MultiArrayDataType::Int32;
// Samples per encoder frame: 8 mel frames of 160 samples, 80 ms at 16 kHz.
constexpr int64_t kFrame = 1280;
constexpr int kHidden = 1024;
// A power of two, so (g + 1) × scale is exact in float for frame indices below 2^24, and the
// encoder recovers g by rounding.
const double kMarkerScale = std::ldexp(1.0, -30);

const char* const kOnsets[] = {"k", "s", "t", "m", "n", "l", "r", "v", "d", "b", "p", "g", "f", "h", "z"};
const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};

}  // namespace

std::vector<int> Timeline::ids() const {
  std::vector<int> out;
  for (const auto& t : tokens) out.push_back(t.token);
  return out;
}

std::vector<int64_t> Timeline::frames() const {
  std::vector<int64_t> out;
  for (const auto& t : tokens) out.push_back(t.frame);
  return out;
}

Timeline Timeline::random(uint32_t seed, double seconds) {
  Timeline tl;
  // Vocabulary: 1..300 word starts ("▁ka"), 301..600 continuations ("ro"), 601 "." and 602 ",".
  int id = 1;
  std::vector<int> starts, continuations;
  for (const char* onset : kOnsets) {
    for (const char* vowel : kVowels) {
      // Checked on entering each onset–vowel pair, so 34 pairs with three codas each give start
      // ids 1..102; later onsets break at once.
      if (id > 100) break;
      for (const char* coda : {"", "n", "s"}) {
        tl.vocabulary[id] = std::string("\xE2\x96\x81") + onset + vowel + coda;
        starts.push_back(id++);
      }
    }
  }
  id = 301;
  for (const char* onset : kOnsets) {
    for (const char* vowel : kVowels) {
      tl.vocabulary[id] = std::string(onset) + vowel;
      continuations.push_back(id++);
    }
  }
  tl.vocabulary[601] = ".";
  tl.vocabulary[602] = ",";

  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // One frame per 80 ms, so 60 s gives 750 frames; words begin from frame 13 and stay below the
  // last 13.
  tl.totalFrames = static_cast<int64_t>(seconds / 0.08);
  const int64_t endLimit = tl.totalFrames - 13;  // a quiet second at the end
  int64_t f = 13;
  std::vector<int> recent;
  while (true) {
    const int pieces = pick(1, 3);
    // Continuations add at most 3 frames each and punctuation 2, so a word starting here cannot
    // reach endLimit.
    if (f + pieces * 3 + 2 >= endLimit) break;
    int start;
    // Redraws any start among the last 40 used; with 102 starts this always ends.
    do {
      start = starts[static_cast<size_t>(pick(0, static_cast<int>(starts.size()) - 1))];
    } while (std::find(recent.begin(), recent.end(), start) != recent.end());
    recent.push_back(start);
    if (recent.size() > 40) recent.erase(recent.begin());
    tl.tokens.push_back({start, f});
    for (int p = 1; p < pieces; ++p) {
      f += pick(2, 3);
      tl.tokens.push_back({continuations[static_cast<size_t>(pick(0, static_cast<int>(continuations.size()) - 1))], f});
    }
    // One word in ten is followed by "." or ",", two frames on.
    if (pick(0, 9) == 0) {
      f += 2;
      tl.tokens.push_back({pick(0, 1) ? 601 : 602, f});
    }
    // One gap in twelve is a long pause of 8–16 frames, otherwise 3–5; token frames thus rise
    // strictly, at least 2 apart.
    const int pause = pick(0, 11) == 0 ? pick(8, 16) : pick(3, 5);
    f += pause;
  }
  return tl;
}

std::vector<float> TimelineModels::audio(const Timeline& tl) {
  std::vector<float> out(static_cast<size_t>(tl.totalFrames * kFrame), 0.0f);
  // Speech spans from a frame before a word's first token to two frames after its last.
  std::vector<bool> speech(static_cast<size_t>(tl.totalFrames), false);
  for (const auto& t : tl.tokens) {
    for (int64_t g = std::max<int64_t>(t.frame - 1, 0); g <= std::min(t.frame + 2, tl.totalFrames - 1); ++g) {
      speech[static_cast<size_t>(g)] = true;
    }
  }
  for (int64_t g = 0; g < tl.totalFrames; ++g) {
    float* frame = out.data() + g * kFrame;
    if (speech[static_cast<size_t>(g)]) {
      // A 200 Hz tone of amplitude 0.1 starting at phase 0, so sample 0 of a frame without a token
      // stays 0, well below the 0.5 token threshold.
      for (int64_t k = 0; k < kFrame; ++k) {
        frame[k] = 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(k) / 16000.0));
      }
    }
    // Every frame, silent ones too, carries its index plus one in sample 1, which the encoder
    // reads through mel channel 1.
    frame[1] = static_cast<float>(static_cast<double>(g + 1) * kMarkerScale);
  }
  // Written last so it replaces the tone; id 301 gives 0.5 + 301/65536 ≈ 0.5046, and ids up to 602
  // keep the code under 0.51.
  for (const auto& t : tl.tokens) out[static_cast<size_t>(t.frame * kFrame)] = 0.5f + static_cast<float>(t.token) / 65536.0f;
  return out;
}

TimelineModels::TimelineModels(const std::filesystem::path& folder, Options o) : shared_(std::make_shared<Shared>()) {
  // The encoder callback captures this copy, so it holds the shared state through its own
  // reference.
  auto shared = shared_;
  preprocessorModel_ = std::make_unique<ScriptedModel>(
      folder / "Preprocessor.mlmodelc",
      ScriptedModelSpec{.inputs = {{"audio_signal", F32, "1x1..480000"}, {"audio_length", I32, "1"}},
                        .outputs = {{"mel", F32, "1x2x1..3000"}, {"mel_length", I32, "1"}}},
      [](const platform::ScriptedCall& call) {
        const MultiArray signal = call.inputs.at("audio_signal").contiguousCopy();
        const int64_t n = signal.shape()[1];
        const float* s = signal.data<float>();
        const int64_t frames = std::max<int64_t>(n / 160, 1);
        MultiArray mel({1, 2, frames}, F32);
        float* m = mel.data<float>();
        for (int64_t i = 0; i < frames; ++i) {
          // Mel frame i holds samples 160i and 160i + 1, so mel frame 8g of a frame-aligned window
          // carries the token code and the frame marker of frame g.
          m[i] = i * 160 < n ? s[i * 160] : 0.0f;
          m[frames + i] = i * 160 + 1 < n ? s[i * 160 + 1] : 0.0f;
        }
        MultiArray melLength({1}, I32);
        melLength.setValue(0, std::floor(call.inputs.at("audio_length").value(0) / 160));
        return ScriptedModel::Outputs{{"mel", mel}, {"mel_length", melLength}};
      });

  encoderModel_ = std::make_unique<ScriptedModel>(
      folder / "Encoder.mlmodelc",
      ScriptedModelSpec{.inputs = {{"mel", F32, "1x2x1..3000"}, {"mel_length", I32, "1"}},
                        .outputs = {{"encoder", F32, "1x1024x1..400"}, {"encoder_length", I32, "1"}}},
      [o, shared](const platform::ScriptedCall& call) {
        const MultiArray mel = call.inputs.at("mel").contiguousCopy();
        const int64_t melFrames = mel.shape()[2];
        const float* m = mel.data<float>();
        const double melLength = call.inputs.at("mel_length").value(0);
        // Rounded up: 12 mel frames give 2 encoder frames.
        const int64_t frames = (melFrames + 7) / 8;
        const int64_t length = static_cast<int64_t>(std::ceil(melLength / 8));

        int64_t g0 = -1, lastReal = -1;
        std::vector<std::pair<int64_t, int>> tokens;  // (local frame, id)
        for (int64_t t = 0; t < frames; ++t) {
          // Reads sample 1280t of the window, so decoding relies on windows starting on a
          // 1280-sample boundary.
          const float code = m[8 * t];
          const float marker = m[melFrames + 8 * t];
          if (marker > 0) {
            const int64_t g = std::llround(static_cast<double>(marker) / kMarkerScale) - 1;
            // Padding carries no marker, so g0 stays −1 for a window with none and lastReal marks
            // the last frame of real audio.
            if (g0 < 0) g0 = g - t;
            lastReal = t;
          }
          if (code >= 0.5f) tokens.push_back({t, static_cast<int>(std::lround((code - 0.5f) * 65536.0f))});
        }
        // Busy work in place of a real encoder's cost.
        volatile double sink = 0;
        for (int64_t i = 0; i < o.workPerWindow * frames; ++i) sink = sink + std::sqrt(static_cast<double>(i));

        MultiArray enc({1, kHidden, frames}, F32);
        float* e = enc.data<float>();
        // Channel 0 of each frame starts at −1, which the joint reads as blank.
        std::fill(e, e + frames, -1.0f);
        int64_t lastPlaced = -1;
        for (auto [t, id] : tokens) {
          if (o.dropAtSeamFrames > 0) {
            // Drops tokens within dropAtSeamFrames of a window edge, except at the start of the
            // audio and in a window whose real audio reaches lastSpeechFrame.
            if (t < o.dropAtSeamFrames && g0 != 0) continue;
            if (t > lastReal - o.dropAtSeamFrames && g0 + lastReal < o.lastSpeechFrame) continue;
          }
          int64_t placed = t;
          if (o.jitterFrames > 0) {
            // Depends only on id, window start and local frame, so the same token lands the same
            // way on a rerun but may move differently in windows that start elsewhere.
            const uint64_t h = (static_cast<uint64_t>(id) * 2654435761u) ^ (static_cast<uint64_t>(g0 + 7) * 40503u) ^
                               static_cast<uint64_t>(t * 97);
            // An offset in [−jitterFrames, jitterFrames]; with 1 it is h % 3 − 1.
            placed += static_cast<int64_t>(h % static_cast<uint64_t>(2 * o.jitterFrames + 1)) - o.jitterFrames;
          }
          // A model emits nothing past the audio it was given.
          if (placed > lastReal - 2) placed = t;
          // Keeps placements strictly rising and inside the window; a token pushed onto or before
          // the last used frame is dropped on the next line.
          placed = std::clamp<int64_t>(std::max(placed, lastPlaced + 1), 0, frames - 1);
          if (placed <= lastPlaced) continue;
          e[placed] = static_cast<float>(id);
          lastPlaced = placed;
        }
        MultiArray encLength({1}, I32);
        encLength.setValue(0, static_cast<double>(length));
        if (o.onWindow) o.onWindow(g0);
        {
          std::lock_guard lock(shared->mutex);
          // Recorded under the lock because encoder calls can overlap finishedWindows reads.
          shared->finished.push_back(g0);
        }
        return ScriptedModel::Outputs{{"encoder", enc}, {"encoder_length", encLength}};
      });

  const std::string state = "2x1x640";
  decoderModel_ = std::make_unique<ScriptedModel>(
      folder / "Decoder.mlmodelc",
      ScriptedModelSpec{.inputs = {{"targets", I32, "1x1"}, {"target_length", I32, "1"}, {"h_in", F32, state},
                                   {"c_in", F32, state}},
                        .outputs = {{"decoder", F32, "1x640x1"}, {"h_out", F32, state}, {"c_out", F32, state}}},
      [](const platform::ScriptedCall& call) {
        MultiArray out({1, 640, 1}, F32);
        // Only the target id goes into element 0; the states pass through unchanged.
        out.setValue(0, call.inputs.at("targets").value(0));
        return ScriptedModel::Outputs{{"decoder", out},
                                      {"h_out", call.inputs.at("h_in").contiguousCopy()},
                                      {"c_out", call.inputs.at("c_in").contiguousCopy()}};
      });

  jointModel_ = std::make_unique<ScriptedModel>(
      folder / "JointDecisionv3.mlmodelc",
      ScriptedModelSpec{.inputs = {{"encoder_step", F32, "1x1024x1"}, {"decoder_step", F32, "1x640x1"}},
                        .outputs = {{"token_id", I32, "1x1x1"}, {"token_prob", F32, "1x1x1"}, {"duration", I32, "1x1x1"}}},
      [o](const platform::ScriptedCall& call) {
        const double code = call.inputs.at("encoder_step").value(0);
        // A non-negative channel 0 value is the token id; each answer has duration 1, so every
        // encoder frame is visited once.
        const bool token = code >= 0;
        return ScriptedModel::Outputs{{"token_id", scalar3(token ? code : o.blankId, I32)},
                                      {"token_prob", scalar3(0.9, F32)},
                                      {"duration", scalar3(1, I32)}};
      });

  preprocessor_ = preprocessorModel_->load();
  encoder_ = encoderModel_->load();
  decoder_ = decoderModel_->load();
  joint_ = jointModel_->load();
}

sonalith::AsrModels TimelineModels::models(const sonalith::Vocabulary& vocabulary,
                                           sonalith::AsrModelVersion version) const {
  // Hands the four models loaded in the constructor to the pipeline along with the given
  // vocabulary and version.
  return asrModelsOver(preprocessor_, encoder_, decoder_, joint_, vocabulary, version);
}

std::vector<int64_t> TimelineModels::finishedWindows() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy, so the caller can read it while encoder calls keep appending.
  return shared_->finished;
}

}  // namespace parlune::testing
