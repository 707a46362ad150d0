#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonalith {

class RealFft;

// The Cohere recognizer's log-mel front end: pre-emphasis, a symmetric Hann window centred in
// an FFT frame, the plain DFT, a Slaney mel bank, ln(guard + energy) and per-row mean and
// variance normalization over the frames that carry audio. Immutable once made; compute() keeps
// its scratch buffers local, so calls may run at the same time.
class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate = 0;
    int winLength = 0;
    int hopLength = 0;
    int nMels = 0;
    float fMin = 0;
    float fMax = 0;
    float preemph = 0;  // 0: no pre-emphasis
    float magPower = 0;
    float logZeroGuard = 0;  // added to each mel energy before the log
    float cmvnEpsilon = 0;   // added to the standard deviation
  };

  // nMels rows, one value per frame; frames from validFrames on are 0.
  struct Output {
    std::vector<std::vector<float>> mel;
    int64_t validFrames = 0;
  };

  struct Padded {
    std::vector<std::vector<float>> mel;
    int64_t featureLength = 0;
  };

  // Throws std::invalid_argument for a configuration it cannot run: a rate or hop below 1, no
  // mel row, a window below 2 samples (or past 2^24), or an FFT plan refused.
  explicit CohereMelSpectrogram(const Config& config);
  ~CohereMelSpectrogram();
  CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept;
  CohereMelSpectrogram& operator=(CohereMelSpectrogram&&) noexcept;

  const Config& config() const { return config_; }
  int nFFT() const { return nFFT_; }
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  int64_t validFrameCount(int64_t samples) const;
  Output compute(std::span<const float> audio) const;

  // Every row brought to `fixedFrames` columns (cut or zero-padded, judged by the first row);
  // featureLength = min(fixedFrames, validFrames), 0 for a matrix without rows.
  static Padded padOrTruncate(std::vector<std::vector<float>> mel, int64_t validFrames, int64_t fixedFrames);

 private:
  static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

  Config config_;
  int nFFT_ = 0;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  // First and one-past-last non-zero weight of each row, so the product skips the zeros.
  std::vector<std::pair<int, int>> filterRanges_;
  std::unique_ptr<RealFft> fft_;
};

}  // namespace sonalith
