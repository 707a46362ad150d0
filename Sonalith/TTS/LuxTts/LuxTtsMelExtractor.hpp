#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonalith {

class RealFft;

// One log-mel frame: 100 bands, the lowest first.
using LuxTtsMelFrame = std::array<float, 100>;

// The prompt's 100-band HTK log-mel at 24 kHz: 1024-point periodic-Hann frames every 256 samples
// (reflect-padded by 512), magnitude spectrum, triangles without area normalization, floored at
// 1e-7, natural log. The window and filter bank are made once per process; the FFT plan per
// extractor. One extractor may serve several threads at once.
class LuxTtsMelExtractor {
 public:
  static constexpr int nFFT = 1024;
  static constexpr int hop = 256;
  static constexpr int nMels = 100;
  static constexpr int sampleRate = 24000;
  static constexpr int bins = nFFT / 2 + 1;

  LuxTtsMelExtractor();
  ~LuxTtsMelExtractor();
  LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
  LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

  // (sampleCount + 128) / 256, rounded down.
  static int64_t frameCount(int64_t sampleCount);
  // No frames for fewer than 128 samples.
  std::vector<LuxTtsMelFrame> extract(std::span<const float> audio) const;

  static std::vector<float> periodicHannWindow(int length);
  // nMels × (nFFT / 2 + 1) weights, band-major.
  static std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate);

  const std::vector<float>& hannWindow() const;
  const std::vector<float>& melFilterbankFlat() const;

 private:
  struct Tables;
  static const Tables& sharedTables();
  const Tables& tables_;
  std::unique_ptr<RealFft> fft_;
};

}  // namespace sonalith
