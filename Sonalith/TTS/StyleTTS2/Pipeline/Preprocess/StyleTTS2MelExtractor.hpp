#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonalith {

class RealFft;

// The normalised log-mel spectrogram the StyleTTS2 reference encoder reads: periodic Hann window
// centred in the DFT frame, reflect padding, HTK mel bank without area normalisation,
// (ln(eps + energy) − mean) / std. Immutable after construction; compute may run on several
// threads at once.
class StyleTTS2MelExtractor {
 public:
  struct Result {
    std::vector<float> mel;  // [nMels, frames], band-major
    int64_t frames = 0;
  };

  // winLength ≤ nFFT and hopLength ≥ 1 are the caller's to keep. The bank covers 0 to
  // filterSampleRate / 2.
  StyleTTS2MelExtractor(int64_t nFFT, int64_t winLength, int64_t hopLength, int64_t nMels, int64_t filterSampleRate,
                        float mean, float std, float logEpsilon);
  ~StyleTTS2MelExtractor();
  StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
  StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

  // Mono samples at 24 kHz (neither checked nor resampled). Every input, even an empty one,
  // gives at least one frame with the engine's constants.
  Result compute(std::span<const float> audio) const;

  // p samples mirrored on each side without repeating the edge; a short input stops the mirror at
  // its last sample; an empty one gives 2p zeros.
  static std::vector<float> reflectPad(std::span<const float> audio, int64_t p);

  int64_t nFFT() const { return nFFT_; }
  int64_t winLength() const { return winLength_; }
  int64_t hopLength() const { return hopLength_; }
  int64_t nMels() const { return nMels_; }
  int64_t nFreqBins() const { return nFreqBins_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

 private:
  int64_t nFFT_, winLength_, hopLength_, nMels_, nFreqBins_;
  float mean_, std_, logEps_;
  std::vector<float> window_;
  std::vector<float> melFilterbankFlat_;
  // First and one-past-last non-zero bin of each band.
  std::vector<std::pair<int64_t, int64_t>> bandRanges_;
  // Absent when FFTW refused the plan: every spectrum then counts as zero.
  std::unique_ptr<RealFft> fft_;
};

}  // namespace sonalith
