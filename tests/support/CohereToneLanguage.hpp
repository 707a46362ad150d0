/*
 * Loads a words.json description of a tone language and synthesizes test recordings from it. The
 * constructor reads the pitch table, burst timing, amplitude, the mel front-end Config and the
 * word lists of each language code. sentence picks words with a seeded generator and hands them to
 * speak, which turns them into 16 kHz samples and their space-joined text. Each word's pitches are
 * indices into pitchesHz, and each piece is a ramped sine burst followed by silence.
 */
#pragma once

// The tone language of the generated Cohere models (tools/make_cohere_models.py, words.json):
// a word is a burst at one pitch per piece; sentences become recordings with known text.
// Header-only so that benchmarks can use it without the GoogleTest support library.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace parlune::testing {

class CohereToneLanguage {
 public:
  struct Word {
    std::string text;
    std::vector<int> pitches;
  };

  explicit CohereToneLanguage(const std::filesystem::path& wordsJson) {
    std::ifstream in(wordsJson);
    // json::parse throws when the stream is empty or does not hold valid JSON, so a missing file
    // fails construction.
    const auto j = nlohmann::json::parse(in);
    for (const auto& p : j["pitchesHz"]) pitches_.push_back(p.get<double>());
    burst_ = j["burstSeconds"].get<double>();
    gap_ = j["gapSeconds"].get<double>();
    ramp_ = j["rampSeconds"].get<double>();
    amplitude_ = j["amplitude"].get<double>();
    const auto& m = j["mel"];
    // Braced initialization fills Config's members in their declared order, so this list of keys
    // has to follow that order.
    mel_ = {m["sampleRate"].get<int>(), m["winLength"].get<int>(), m["hopLength"].get<int>(), m["nMels"].get<int>(),
            m["fMin"].get<float>(), m["fMax"].get<float>(), m["preemph"].get<float>(), m["magPower"].get<float>(),
            m["logZeroGuard"].get<float>(), m["cmvnEpsilon"].get<float>()};
    for (const auto& [code, list] : j["words"].items()) {
      for (const auto& w : list) words_[code].push_back({w["text"].get<std::string>(), w["pitches"].get<std::vector<int>>()});
    }
  }

  // The front end the generated encoder was made for.
  const sonalith::CohereMelSpectrogram::Config& melConfig() const { return mel_; }
  // at throws std::out_of_range for a language code the file did not list.
  const std::vector<Word>& words(const std::string& code) const { return words_.at(code); }
  // One piece lasts a burst plus the gap that follows it.
  double secondsPerPiece() const { return burst_ + gap_; }

  struct Recording {
    std::vector<float> samples;
    std::string text;
  };

  // `count` words drawn at random (seeded) from the language's list, spoken from `lead` seconds.
  Recording sentence(const std::string& code, int count, uint32_t seed, double lead = 0.1) const {
    // The same seed picks the same words with a given standard library, since the distribution's
    // algorithm is left to each implementation.
    std::mt19937 random(seed);
    const auto& list = words(code);
    std::uniform_int_distribution<std::size_t> pick(0, list.size() - 1);
    std::vector<const Word*> chosen;
    for (int i = 0; i < count; ++i) chosen.push_back(&list[pick(random)]);
    return speak(chosen, lead);
  }

  Recording speak(const std::vector<const Word*>& chosen, double lead = 0.1) const {
    Recording r;
    // The rate is fixed at 16 kHz, whatever melConfig's sampleRate says.
    const double rate = 16000.0;
    // The lead is silence; 0.1 s at 16000 Hz gives 1600 zero samples.
    r.samples.assign(std::size_t(lead * rate), 0.0f);
    for (const Word* w : chosen) {
      if (!r.text.empty()) r.text += ' ';
      r.text += w->text;
      for (int p : w->pitches) {
        const auto burst = std::size_t(burst_ * rate), ramp = std::size_t(ramp_ * rate);
        for (std::size_t i = 0; i < burst; ++i) {
          double envelope = 1.0;
          // edge is the distance to the nearer end of the burst. Within ramp samples of either
          // end, a raised cosine fades the envelope between 0 and 1, so the burst has no abrupt
          // step.
          const std::size_t edge = std::min(i, burst - 1 - i);
          if (edge < ramp) envelope = 0.5 * (1.0 - std::cos(std::numbers::pi * double(edge) / double(ramp)));
          // i counts within the burst, so every burst's sine starts at phase zero.
          r.samples.push_back(float(amplitude_ * envelope *
                                    std::sin(2.0 * std::numbers::pi * pitches_[std::size_t(p)] * double(i) / rate)));
        }
        // Every piece is followed by gap silence, the last piece of the sentence included.
        r.samples.insert(r.samples.end(), std::size_t(gap_ * rate), 0.0f);
      }
    }
    return r;
  }

 private:
  std::vector<double> pitches_;
  double burst_ = 0, gap_ = 0, ramp_ = 0, amplitude_ = 0;
  sonalith::CohereMelSpectrogram::Config mel_;
  std::map<std::string, std::vector<Word>> words_;
};

}  // namespace parlune::testing
