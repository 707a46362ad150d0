#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace sonalith {

class MelSpectrogramError : public std::runtime_error {
 public:
  enum class Kind { invalidSampleRate, invalidMelCount, invalidFFTSize, invalidHopLength, invalidWindowLength };
  explicit MelSpectrogramError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class RealFft;

// Log-mel features: Hann-windowed frames, power spectrum through a single-precision FFTW plan,
// Slaney mel filterbank, natural log with a floor. Calls on one instance are serialised by its own
// lock (the scratch buffers are shared); separate instances run in parallel.
class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  struct Options {
    int sampleRate = 16000;
    int nMels = 128;
    int nFFT = 512;
    int hopLength = 160;
    int winLength = 400;
    float preemph = 0.97f;
    int padTo = 1;
    float logFloor = 5.9604645e-8f;  // 2^-24
    LogFloorMode logFloorMode = LogFloorMode::additive;
    bool windowPeriodic = false;
  };

  // (mel [1][nMels][frames], melLength)
  struct Nested {
    std::vector<std::vector<std::vector<float>>> mel;
    int melLength = 0;
  };
  // Band-major (`computeFlat`) or frame-major (`computeFlatTransposed`).
  struct Flat {
    std::vector<float> mel;
    int melLength = 0;
    int numFrames = 0;
  };

  // Throws MelSpectrogramError for a rate, band count or DFT size below 1, a hop length below 1,
  // or a window longer than the DFT (or negative).
  AudioMelSpectrogram();
  explicit AudioMelSpectrogram(const Options& options);
  // The same features from scratch buffers and a lock of its own, so the two run in parallel. The
  // window, filterbank and FFT plan, never written after construction, are shared, not rebuilt.
  AudioMelSpectrogram(const AudioMelSpectrogram& other);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  Nested compute(std::span<const float> audio) const;
  Flat computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f) const;
  Flat computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f,
                             PaddingMode paddingMode = PaddingMode::center,
                             std::optional<int> expectedFrameCount = std::nullopt) const;
  // The rows computeFlatTransposed(audio, lastAudioSample, center) gives the frames `wanted`
  // marks, the same values, written frame-major into `rows` (wanted.size() × nMels); the other
  // rows are left as they are.
  void computeFramesTransposed(std::span<const float> audio, float lastAudioSample, std::span<const uint8_t> wanted,
                               float* rows) const;

  int sampleRate() const { return sampleRate_; }
  int nFFT() const { return nFFT_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }
  float fMin() const { return fMin_; }
  float fMax() const { return fMax_; }
  float preemph() const { return preemph_; }
  float logFloor() const { return logFloor_; }
  LogFloorMode logFloorMode() const { return logFloorMode_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }
  bool windowPeriodic() const { return windowPeriodic_; }
  const std::vector<float>& hannWindow() const { return tables_->hannWindow; }
  const std::vector<std::vector<float>>& melFilterbank() const { return tables_->melFilterbank; }
  const std::vector<float>& melFilterbankFlat() const { return tables_->melFilterbankFlat; }

  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                              float fMax);
  static float hertzToMel(float hertz);
  static float melToHertz(float mel);

  // The usual preemphasis coefficient offered to callers (0.97 at start); instances read only
  // their own `preemph`.
  static float defaultPreemph();
  static void setDefaultPreemph(float value);

 private:
  struct Tables {
    std::vector<float> hannWindow;
    std::vector<std::vector<float>> melFilterbank;
    std::vector<float> melFilterbankFlat;
    // First and one-past-last non-zero bin of each band, so the product skips the zeros.
    std::vector<std::pair<int, int>> bandRanges;
  };
  struct Fft;
  // Fills powerSpec_ from frame_ (nFFT values).
  void powerSpectrum() const;
  // Band energies of powerSpec_, logged, into `out` with `stride` between bands.
  void logMel(float* out, std::size_t stride) const;
  void flatFrame(const std::vector<float>& padded, int i, float* out, std::size_t stride) const;
  std::vector<float> paddedSignal(std::span<const float> audio, float lastAudioSample, int left,
                                  bool preemphasise) const;

  int sampleRate_, nFFT_, hopLength_, winLength_;
  float fMin_, fMax_, preemph_, logFloor_;
  LogFloorMode logFloorMode_;
  int nMels_, padTo_;
  bool windowPeriodic_;
  std::shared_ptr<const Tables> tables_;
  float logOfFloor_;

  std::shared_ptr<const RealFft> plan_;
  mutable std::mutex mutex_;
  std::unique_ptr<Fft> fft_;  // scratch of this instance
};

}  // namespace sonalith
