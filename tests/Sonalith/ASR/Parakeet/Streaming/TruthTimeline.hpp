#pragma once

// Random word-and-pause recordings for the generated streaming model sets, whose encoders read
// a word from the pitch of each burst (tools/make_eou_models.py): the truth is known per frame.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/PcmBuffer.hpp"

namespace parlune::testing::streaming {

struct Word {
  std::string piece;  // "▁hello"
  double frequency = 0;
};

inline std::vector<Word> loadWords(const std::filesystem::path& wordsJson) {
  std::ifstream in(wordsJson);
  if (!in) throw std::runtime_error("generated test data missing: " + wordsJson.string());
  const auto j = nlohmann::json::parse(in);
  std::vector<Word> words;
  for (const auto& w : j.at("words")) words.push_back({w.at("piece").get<std::string>(), w.at("frequency").get<double>()});
  return words;
}

struct Burst {
  std::size_t word = 0;
  int64_t start = 0, end = 0;  // samples at 16 kHz
};

struct Recording {
  std::vector<Burst> bursts;
  int64_t samples = 0;
  std::vector<std::string> words;  // the truth, word by word
  std::string text() const {
    std::string t;
    for (const auto& w : words) t += (t.empty() ? "" : " ") + w;
    return t;
  }
};

// Burst edges lie 320 samples into an 80 ms frame, clear of the 40 and 80 ms frame edges by
// more than a mel window's reach, so every encoder frame is plainly sound or silence.
constexpr int64_t kFrame = 1280;
constexpr int64_t kEdge = 320;

// `sentences` sentences of 3 to 6 words; pauses of 3 to 7 frames between words, of
// `sentencePause` frames (a range) between sentences; `tailFrames` of silence after the last word.
inline Recording randomRecording(std::mt19937& rng, const std::vector<Word>& words, int sentences,
                                 std::pair<int, int> sentencePause = {20, 32}, int tailFrames = 2) {
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Recording r;
  int64_t frame = uniform(3, 8);
  for (int s = 0; s < sentences; ++s) {
    if (s > 0) frame += uniform(sentencePause.first, sentencePause.second);
    const int count = uniform(3, 6);
    for (int w = 0; w < count; ++w) {
      if (w > 0) frame += uniform(3, 7);
      const int length = uniform(2, 5);
      const auto word = static_cast<std::size_t>(uniform(0, int(words.size()) - 1));
      r.bursts.push_back({word, frame * kFrame + kEdge, (frame + length) * kFrame + kEdge});
      r.words.push_back(words[word].piece.substr(3));  // without "▁"
      frame += length;
    }
  }
  r.samples = (frame + tailFrames) * kFrame;
  return r;
}

// Mono samples at `rate` hertz; each burst a tone of amplitude 0.5 at its word's pitch.
inline std::vector<float> render(const Recording& r, const std::vector<Word>& words, double rate = 16000) {
  const double scale = rate / 16000.0;
  std::vector<float> out(static_cast<std::size_t>(std::llround(double(r.samples) * scale)), 0.0f);
  for (const auto& b : r.bursts) {
    const auto from = static_cast<std::size_t>(std::llround(double(b.start) * scale));
    const auto to = static_cast<std::size_t>(std::llround(double(b.end) * scale));
    for (std::size_t i = from; i < to && i < out.size(); ++i)
      out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * words[b.word].frequency * double(i) / rate));
  }
  return out;
}

inline sonalith::PcmBuffer monoBuffer(const float* samples, std::size_t count) {
  auto buffer = sonalith::PcmBuffer::make(*sonalith::AudioFormat::monoFloat(16000), static_cast<uint32_t>(count));
  buffer->setFrameLength(static_cast<uint32_t>(count));
  std::copy(samples, samples + count, buffer->floatChannelData(0));
  return *buffer;
}

// 16 kHz mono buffers of random sizes (1 to 5000 samples).
inline std::vector<sonalith::PcmBuffer> randomMonoBuffers(const std::vector<float>& samples, std::mt19937& rng) {
  std::vector<sonalith::PcmBuffer> buffers;
  std::size_t at = 0;
  while (at < samples.size()) {
    const auto n = std::min<std::size_t>(samples.size() - at, std::uniform_int_distribution<std::size_t>(1, 5000)(rng));
    buffers.push_back(monoBuffer(samples.data() + at, n));
    at += n;
  }
  return buffers;
}

// 48 kHz stereo (the same signal in both channels) in buffers of a capture size.
inline std::vector<sonalith::PcmBuffer> stereoBuffers(const std::vector<float>& samples48k, uint32_t frames) {
  const auto format = sonalith::AudioFormat::make(sonalith::SampleFormat::float32, 48000, 2, false);
  std::vector<sonalith::PcmBuffer> buffers;
  for (std::size_t at = 0; at < samples48k.size(); at += frames) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(frames, samples48k.size() - at));
    auto buffer = sonalith::PcmBuffer::make(*format, n);
    buffer->setFrameLength(n);
    std::copy(samples48k.begin() + static_cast<std::ptrdiff_t>(at),
              samples48k.begin() + static_cast<std::ptrdiff_t>(at + n), buffer->floatChannelData(0));
    std::copy(samples48k.begin() + static_cast<std::ptrdiff_t>(at),
              samples48k.begin() + static_cast<std::ptrdiff_t>(at + n), buffer->floatChannelData(1));
    buffers.push_back(std::move(*buffer));
  }
  return buffers;
}

// What the end-of-utterance set's encoder computes per frame of `frameSamples`, and from it the
// time (ms) at which the manager's debounce rule confirms the first end of utterance: chunk k
// decodes frames [k * valid, (k + 1) * valid) and advances `shiftSamples`.
inline std::optional<int64_t> expectedEouMs(const Recording& r, int64_t frameSamples, int64_t valid,
                                            int64_t shiftSamples, int64_t pauseMs, int64_t debounceMs) {
  // finish() decodes until every real sample was in a decoded stretch.
  const int64_t chunks = (r.samples + shiftSamples - 1) / shiftSamples;
  const int64_t pause = pauseMs * 16 / frameSamples;
  std::vector<bool> sound(std::size_t(chunks * valid), false), onset(sound.size(), false);
  for (const auto& b : r.bursts)
    for (int64_t g = b.start / frameSamples; g * frameSamples < b.end && g < int64_t(sound.size()); ++g)
      sound[std::size_t(g)] = true;
  std::vector<int64_t> run(sound.size(), 0);
  std::vector<bool> heard(sound.size(), false);
  int64_t silent = 0;
  bool any = false;
  for (std::size_t g = 0; g < sound.size(); ++g) {
    onset[g] = sound[g] && (g == 0 || !sound[g - 1]);
    silent = sound[g] ? 0 : silent + 1;
    any = any || sound[g];
    run[g] = silent;
    heard[g] = any;
  }
  std::optional<int64_t> first;
  for (int64_t k = 0; k < chunks; ++k) {
    bool tokens = false, eou = false;
    for (int64_t g = k * valid; g < (k + 1) * valid; ++g) {
      if (onset[std::size_t(g)]) tokens = true;
      bool laterOnset = false;
      for (int64_t h = g + 1; h < (k + 1) * valid; ++h) laterOnset = laterOnset || onset[std::size_t(h)];
      if (!sound[std::size_t(g)] && run[std::size_t(g)] >= pause && heard[std::size_t(g)] && !laterOnset) eou = true;
    }
    const int64_t n = (k + 1) * shiftSamples;
    if (tokens) {
      first.reset();
    } else if (first || eou) {
      if (!first) first = n;
      if ((n - *first) * 1000 / 16000 >= debounceMs) return n * 1000 / 16000;
    }
  }
  return std::nullopt;
}

}  // namespace parlune::testing::streaming
