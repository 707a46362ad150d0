/*
 * Builds random recordings from a word list read once from JSON: each word is a sine tone at its
 * own frequency, and a recording is silence in 1280-sample frames with tone bursts laid into it.
 * randomRecording draws burst onsets and lengths from the caller's generator, then writes the
 * samples. Recording::text joins the picked words into the expected transcript. Bursts hold
 * positions in words().words, so text() and the sample pass both read that list.
 */
#pragma once

// Random word-and-pause recordings for the generated unified set (tools/make_unified_models.py):
// quiet tones, one pitch per word, no word twice in a row; burst edges 320 samples into a frame.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.hpp"

namespace parlune::testing::unified {

struct Word {
  std::string piece;
  double frequency = 0;
  int64_t id = 0;
};

struct Words {
  std::vector<Word> words;
  double amplitude = 0;
};

inline std::filesystem::path modelFolder() { return testDataDir() / "unified" / "parakeet-unified-en-0.6b"; }

// Parsed on the first call only and kept for later calls; a missing file throws runtime_error, and
// a missing key throws from nlohmann's at.
inline const Words& words() {
  static const Words loaded = [] {
    std::ifstream in(testDataDir() / "unified" / "words.json");
    if (!in) throw std::runtime_error("generated unified test data missing");
    const auto j = nlohmann::json::parse(in);
    Words w;
    w.amplitude = j.at("amplitude").get<double>();
    for (const auto& x : j.at("words"))
      w.words.push_back({x.at("piece").get<std::string>(), x.at("frequency").get<double>(), x.at("id").get<int64_t>()});
    return w;
  }();
  return loaded;
}

struct Burst {
  // Position in words().words, not the token id.
  std::size_t word = 0;
  int64_t frame = 0;  // onset frame
  int64_t length = 0;
};

struct Recording {
  std::vector<Burst> bursts;
  int64_t frames = 0;
  std::vector<float> samples;
  std::string text() const {
    std::string t;
    // Drops the first three bytes of each piece and puts one space between words.
    for (const auto& b : bursts) t += (t.empty() ? "" : " ") + words().words[b.word].piece.substr(3);
    return t;
  }
};

constexpr int64_t kFrame = 1280;
constexpr int64_t kEdge = 320;

// Words of 2 to 5 frames after pauses of 3 to 7 frames, until `frames` frames; silence at the end.
inline Recording randomRecording(std::mt19937& rng, int64_t frames) {
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto& w = words();
  Recording r;
  r.frames = frames;
  int64_t frame = uniform(3, 8);
  // One past every index, so the first draw is never refused.
  std::size_t last = w.words.size();
  for (;;) {
    const int64_t length = uniform(2, 5);
    // Keeps at least three silent frames after the last burst: with 20 frames, onset 12 and length
    // 5 just fit (20), while onset 15 and length 3 do not (21).
    if (frame + length + 3 > frames) break;
    std::size_t word = 0;
    do word = static_cast<std::size_t>(uniform(0, int(w.words.size()) - 1));
    while (word == last);
    r.bursts.push_back({word, frame, length});
    last = word;
    frame += length + uniform(3, 7);
  }
  r.samples.assign(static_cast<std::size_t>(frames * kFrame), 0.0f);
  for (const auto& b : r.bursts) {
    const double f = w.words[b.word].frequency;
    // Onset frame 5 with length 3 spans samples 6720 to 10560, so each burst starts and stops 320
    // samples into a frame; the phase restarts at zero for each burst.
    const int64_t from = b.frame * kFrame + kEdge, to = (b.frame + b.length) * kFrame + kEdge;
    for (int64_t i = from; i < to; ++i)
      r.samples[std::size_t(i)] = float(w.amplitude * std::sin(2 * M_PI * f * double(i - from) / 16000.0));
  }
  return r;
}

}  // namespace parlune::testing::unified
