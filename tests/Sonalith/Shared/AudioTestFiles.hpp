#pragma once

// Writes the audio files the audio tests read, through libsndfile.

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace audio_test {

// Channel c of frame i is `sample(i, c)`; `format` is libsndfile's major | subtype.
inline void writeAudioFile(const std::filesystem::path& path, int format, int rate, int channels, long frames,
                           const std::function<double(long, int)>& sample) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) throw std::runtime_error(std::string("cannot write test file: ") + sf_strerror(nullptr));
  std::vector<float> block;
  for (long start = 0; start < frames; start += 4096) {
    const long n = std::min<long>(4096, frames - start);
    block.resize(std::size_t(n * channels));
    for (long i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) block[std::size_t(i * channels + c)] = float(sample(start + i, c));
    sf_writef_float(file, block.data(), n);
  }
  sf_close(file);
}

inline double sine(double freq, double amplitude, double rate, long i) {
  return amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate);
}

}  // namespace audio_test
