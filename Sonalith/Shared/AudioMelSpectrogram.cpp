/*
 * Builds log-mel spectrogram features. The constructor checks the options, then builds the window,
 * the mel filterbank, a flattened copy of the filterbank with each band's non-zero bin range, and
 * an FFT plan; copies share all of these read-only. The per-instance Fft scratch is written by
 * every call under mutex_. Each frame takes the same path: samples are windowed into the scratch
 * frame, then powerSpectrum, then logMel. compute frames the raw audio with no padding into nested
 * vectors. The other entry points pad and preemphasise the signal and share flatFrame; they differ
 * in padding, frame count and band-major versus frame-major layout.
 */
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include "Sonalith/Shared/RealFft.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>

namespace sonalith {

namespace {

// Atomic, so the static getter and setter may run from any thread without a lock.
std::atomic<float> gDefaultPreemph{0.97f};

// The mel scale is linear below kBreakHertz and logarithmic above it: 500 Hz maps to 500 /
// 66.666664 ≈ 7.5 mel, and melToHertz(7.5) gives about 500 back.
constexpr float kLinearStep = 66.666664f;    // 200 / 3 hertz per mel
constexpr float kBreakHertz = 1000.0f;
constexpr float kBreakMel = 15.000001f;      // 1000 / kLinearStep in single precision
constexpr float kLogStep = 0.068751775f;     // ln(6.4) / 27
constexpr float kTwoPi = 6.283185f;

const char* message(MelSpectrogramError::Kind kind) {
  switch (kind) {
    case MelSpectrogramError::Kind::invalidSampleRate: return "The mel spectrogram's sample rate must be positive";
    case MelSpectrogramError::Kind::invalidMelCount: return "The mel spectrogram needs at least one mel band";
    case MelSpectrogramError::Kind::invalidFFTSize: return "The mel spectrogram's DFT size must be positive";
    case MelSpectrogramError::Kind::invalidHopLength: return "The mel spectrogram's hop length must be positive";
    case MelSpectrogramError::Kind::invalidWindowLength:
      return "The mel spectrogram's window length must lie between 0 and the DFT size";
  }
  // Reached only for a value outside the enum's named kinds.
  return "Invalid mel spectrogram settings";
}

}  // namespace

MelSpectrogramError::MelSpectrogramError(Kind kind) : std::runtime_error(message(kind)), kind_(kind) {}

// frame holds nFFT windowed samples; spectrum and power hold nFFT/2 + 1 bins (257 for the default
// 512), the only bins a real input needs.
struct AudioMelSpectrogram::Fft {
  std::vector<float> frame;
  std::vector<std::complex<float>> spectrum;
  std::vector<float> power;

  explicit Fft(int size)
      : frame(std::size_t(size)), spectrum(std::size_t(size / 2 + 1)), power(std::size_t(size / 2 + 1)) {}
};

float AudioMelSpectrogram::defaultPreemph() { return gDefaultPreemph.load(); }
void AudioMelSpectrogram::setDefaultPreemph(float value) { gDefaultPreemph.store(value); }

float AudioMelSpectrogram::hertzToMel(float hertz) {
  if (hertz < kBreakHertz) return hertz / kLinearStep;
  // Each kLogStep of log-ratio above 1000 Hz adds one mel, starting from kBreakMel, so the two
  // pieces meet at the break.
  return kBreakMel + std::log(hertz / 1000.0f) / kLogStep;
}

float AudioMelSpectrogram::melToHertz(float mel) {
  if (mel < kBreakMel) return kLinearStep * mel;
  return 1000.0f * std::exp((mel - kBreakMel) * kLogStep);
}

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  // Periodic divides by length and symmetric by length - 1: for length 4, symmetric gives 0, 0.75,
  // 0.75, 0 and periodic gives 0, 0.5, 1, 0.5.
  const int d = periodic ? length : length - 1;
  std::vector<float> w(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    // A symmetric window of length 1 has D = 0; its single value is the window's peak.
    const float x = d > 0 ? kTwoPi * float(i) / float(d) : 0.0f;
    w[std::size_t(i)] = d > 0 ? (1.0f - std::cos(x)) * 0.5f : 1.0f;
  }
  return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
  // There are nMels + 2 edge frequencies, evenly spaced in mel from fMin to fMax. Band j rises
  // from edge j, peaks at edge j + 1 and falls to zero at edge j + 2, so neighbouring triangles
  // overlap by half.
  const float melMin = hertzToMel(fMin);
  const float melMax = hertzToMel(fMax);
  std::vector<float> h(std::size_t(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    h[std::size_t(i)] = melToHertz(melMin + (melMax - melMin) * float(i) / float(nMels + 1));
  }
  const int bins = nFFT / 2 + 1;
  std::vector<float> f(static_cast<std::size_t>(bins));
  // Centre frequency of bin k: at 16 kHz with nFFT 512, bins are 31.25 Hz apart, and the last one
  // (256) sits at 8000 Hz.
  for (int k = 0; k < bins; ++k) f[std::size_t(k)] = float(sampleRate) * float(k) / float(nFFT);

  std::vector<std::vector<float>> bank(std::size_t(nMels), std::vector<float>(std::size_t(bins), 0.0f));
  for (int j = 0; j < nMels; ++j) {
    const float left = h[std::size_t(j)], centre = h[std::size_t(j) + 1], right = h[std::size_t(j) + 2];
    // A peak height of 2 / (right - left) gives every triangle an area of 1 whatever its width, so
    // wide high bands do not outweigh narrow low ones.
    const float scale = 2.0f / (right - left);
    for (int k = 0; k < bins; ++k) {
      const float fk = f[std::size_t(k)];
      float w = 0.0f;
      // The lower test is half-open and the upper one closed, so a bin exactly at the centre falls
      // on the falling side and gets the full peak weight.
      if (left <= fk && fk < centre) {
        w = scale * (fk - left) / (centre - left);
      } else if (centre <= fk && fk <= right) {
        w = scale * (right - fk) / (right - centre);
      }
      bank[std::size_t(j)][std::size_t(k)] = w;
    }
  }
  return bank;
}

AudioMelSpectrogram::AudioMelSpectrogram(const Options& o)
    : sampleRate_(o.sampleRate),
      nFFT_(o.nFFT),
      hopLength_(o.hopLength),
      winLength_(o.winLength),
      fMin_(0.0f),
      fMax_(float(o.sampleRate) * 0.5f),
      preemph_(o.preemph),
      logFloor_(o.logFloor),
      logFloorMode_(o.logFloorMode),
      nMels_(o.nMels),
      padTo_(std::max(o.padTo, 1)),
      windowPeriodic_(o.windowPeriodic) {
  using K = MelSpectrogramError::Kind;
  // The checks run after the member initialisers, so fMax_ is already derived from the rate, and a
  // padTo below 1 has been raised to 1 rather than refused.
  if (sampleRate_ < 1) throw MelSpectrogramError(K::invalidSampleRate);
  if (nMels_ < 1) throw MelSpectrogramError(K::invalidMelCount);
  if (nFFT_ < 1) throw MelSpectrogramError(K::invalidFFTSize);
  if (hopLength_ < 1) throw MelSpectrogramError(K::invalidHopLength);
  if (winLength_ < 0 || winLength_ > nFFT_) throw MelSpectrogramError(K::invalidWindowLength);

  auto tables = std::make_shared<Tables>();
  tables->hannWindow = createHannWindow(winLength_, windowPeriodic_);
  tables->melFilterbank = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  const int bins = nFFT_ / 2 + 1;
  tables->melFilterbankFlat.reserve(std::size_t(nMels_) * std::size_t(bins));
  tables->bandRanges.reserve(std::size_t(nMels_));
  for (const auto& row : tables->melFilterbank) {
    tables->melFilterbankFlat.insert(tables->melFilterbankFlat.end(), row.begin(), row.end());
    // Leading and trailing zero weights are trimmed. A band with no non-zero bin (one narrower
    // than the bin spacing) ends with first == last == bins, so its energy sums to zero.
    int first = 0, last = bins;
    while (first < bins && row[std::size_t(first)] == 0.0f) ++first;
    while (last > first && row[std::size_t(last) - 1] == 0.0f) --last;
    tables->bandRanges.emplace_back(first, last);
  }
  tables_ = std::move(tables);
  // Precomputed for clamped mode, where any energy at or below the floor maps to this value.
  logOfFloor_ = std::log(logFloor_);
  // plan_ is const and shared with copies. fft_ is the only buffer the calls write, which is why
  // each call locks mutex_.
  plan_ = std::make_shared<const RealFft>(nFFT_);
  fft_ = std::make_unique<Fft>(nFFT_);
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Options{}) {}

// The mutex is not in this list, so it is default-constructed fresh; fft_ is the only other member
// rebuilt.
AudioMelSpectrogram::AudioMelSpectrogram(const AudioMelSpectrogram& other)
    : sampleRate_(other.sampleRate_),
      nFFT_(other.nFFT_),
      hopLength_(other.hopLength_),
      winLength_(other.winLength_),
      fMin_(other.fMin_),
      fMax_(other.fMax_),
      preemph_(other.preemph_),
      logFloor_(other.logFloor_),
      logFloorMode_(other.logFloorMode_),
      nMels_(other.nMels_),
      padTo_(other.padTo_),
      windowPeriodic_(other.windowPeriodic_),
      tables_(other.tables_),
      logOfFloor_(other.logOfFloor_),
      plan_(other.plan_),
      fft_(std::make_unique<Fft>(nFFT_)) {}
AudioMelSpectrogram::~AudioMelSpectrogram() = default;

void AudioMelSpectrogram::powerSpectrum() const {
  const int bins = nFFT_ / 2 + 1;
  // Turns the scratch frame into the squared magnitude of each of the nFFT/2 + 1 bins.
  plan_->forward(fft_->frame.data(), fft_->spectrum.data());
  for (int k = 0; k < bins; ++k) {
    const float re = fft_->spectrum[std::size_t(k)].real(), im = fft_->spectrum[std::size_t(k)].imag();
    fft_->power[std::size_t(k)] = re * re + im * im;
  }
}

void AudioMelSpectrogram::logMel(float* out, std::size_t stride) const {
  const int bins = nFFT_ / 2 + 1;
  const float* power = fft_->power.data();
  const float* bank = tables_->melFilterbankFlat.data();
  const auto* ranges = tables_->bandRanges.data();
  for (int m = 0; m < nMels_; ++m) {
    const float* row = bank + std::size_t(m) * std::size_t(bins);
    const auto [first, last] = ranges[std::size_t(m)];
    float e = 0.0f;
    // Only bins inside the band's trimmed range are summed; the zero weights outside it would add
    // nothing.
    for (int k = first; k < last; ++k) e += row[k] * power[k];
    float v;
    // Additive mode shifts every energy by the floor, so zero energy gives log(floor), about
    // -16.64 for the default 2^-24. Clamped mode leaves energies above the floor exact.
    if (logFloorMode_ == LogFloorMode::additive) {
      v = std::log(e + logFloor_);
    } else {
      v = e <= logFloor_ ? logOfFloor_ : std::log(e);
    }
    out[std::size_t(m) * stride] = v;
  }
}

AudioMelSpectrogram::Nested AudioMelSpectrogram::compute(std::span<const float> audio) const {
  const long count = long(audio.size());
  // No centre padding or preemphasis here. Division truncates toward zero: 16000 samples with
  // window 400 and hop 160 give 15600/160 + 1 = 98 frames; 300 samples give (-100)/160 + 1 = 1
  // frame; 240 give 0 frames and an empty result.
  const long frames = (count - winLength_) / hopLength_ + 1;
  Nested result;
  if (frames <= 0) return result;
  // The lock is taken only after the empty case has returned.
  std::lock_guard lock(mutex_);
  result.mel.assign(1, std::vector<std::vector<float>>(std::size_t(nMels_), std::vector<float>(std::size_t(frames))));
  std::vector<float> bands(static_cast<std::size_t>(nMels_));
  const auto& window = tables_->hannWindow;
  for (long i = 0; i < frames; ++i) {
    std::fill(fft_->frame.begin(), fft_->frame.end(), 0.0f);
    // The window starts at the frame's first sample rather than centred in the DFT, and samples
    // past the end of the audio stay zero.
    for (long j = 0; j < winLength_ && i * hopLength_ + j < count; ++j) {
      fft_->frame[std::size_t(j)] = audio[std::size_t(i * hopLength_ + j)] * window[std::size_t(j)];
    }
    powerSpectrum();
    logMel(bands.data(), 1);
    for (int m = 0; m < nMels_; ++m) result.mel[0][std::size_t(m)][std::size_t(i)] = bands[std::size_t(m)];
  }
  result.melLength = int(frames);
  return result;
}

std::vector<float> AudioMelSpectrogram::paddedSignal(std::span<const float> audio, float lastAudioSample, int left,
                                                     bool preemphasise) const {
  const std::size_t count = audio.size();
  // Zeros, not reflected audio, fill `left` slots on each side. Callers return before this on
  // empty audio, because audio[0] is read.
  std::vector<float> padded(count + 2 * std::size_t(left), 0.0f);
  float* dst = padded.data() + left;
  if (preemphasise) {
    // lastAudioSample stands for the sample before this chunk, so preemphasis carries across chunk
    // boundaries; 0 suits a first chunk.
    dst[0] = audio[0] - preemph_ * lastAudioSample;
    for (std::size_t i = 1; i < count; ++i) dst[i] = audio[i] - preemph_ * audio[i - 1];
  } else {
    std::copy(audio.begin(), audio.end(), dst);
  }
  return padded;
}

void AudioMelSpectrogram::flatFrame(const std::vector<float>& padded, int i, float* out, std::size_t stride) const {
  std::fill(fft_->frame.begin(), fft_->frame.end(), 0.0f);
  const long p = long(padded.size());
  // o centres the window in the DFT frame: with nFFT 512 and window 400, o = 56, and frame 2 reads
  // the padded signal from 2 × 160 + 56 = 376.
  const long o = (nFFT_ - winLength_) / 2;
  const long s = long(i) * hopLength_ + o;
  // Near the end, p - s may drop below the window length or below zero. The loop then copies fewer
  // or no samples, and the zero-filled rest of the frame comes out at the log floor.
  const long length = std::min<long>(p - s, winLength_);
  const float* window = tables_->hannWindow.data();
  for (long j = 0; j < length; ++j) {
    fft_->frame[std::size_t(o + j)] = padded[std::size_t(s + j)] * window[std::size_t(j)];
  }
  powerSpectrum();
  logMel(out, stride);
}

AudioMelSpectrogram::Flat AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) const {
  const long half = nFFT_ / 2;
  // Centre padding adds nFFT/2 on each side: 16000 samples give p = 16512 and (16512 - 400)/160 +
  // 1 = 101 frames.
  const long p = long(audio.size()) + 2 * half;
  const long frames = (p - winLength_) / hopLength_ + 1;
  Flat result;
  // Empty audio yields one column of zeros with melLength 0, so the result is never empty.
  if (frames <= 0 || audio.empty()) {
    result.mel.assign(std::size_t(nMels_), 0.0f);
    result.numFrames = 1;
    return result;
  }
  // Rounds up to a multiple of padTo: 101 frames with padTo 8 become 104, and the last 3 columns
  // stay 0.
  const long numFrames = ((frames - 1) / padTo_ + 1) * padTo_;
  // Preemphasis is applied here whatever preemph_ is, unlike computeFlatTransposed.
  const auto padded = paddedSignal(audio, lastAudioSample, int(half), true);
  result.mel.assign(std::size_t(nMels_) * std::size_t(numFrames), 0.0f);
  std::lock_guard lock(mutex_);
  // Band-major: frame i of band m lands at m × numFrames + i, hence the stride of numFrames.
  for (long i = 0; i < frames; ++i) flatFrame(padded, int(i), result.mel.data() + i, std::size_t(numFrames));
  result.melLength = int(frames);
  result.numFrames = int(numFrames);
  return result;
}

AudioMelSpectrogram::Flat AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode paddingMode,
                                                                     std::optional<int> expectedFrameCount) const {
  const long count = long(audio.size());
  long available;
  if (paddingMode == PaddingMode::center) {
    available = (count + 2 * long(nFFT_ / 2) - winLength_) / hopLength_ + 1;
  } else {
    // prePadded counts whole nFFT spans with no added padding, clamped at 0: 300 samples with nFFT
    // 512 give 0 frames, and 400 give (-112)/160 + 1 = 1.
    available = std::max<long>(0, (count - nFFT_) / hopLength_ + 1);
  }
  // An expected count overrides the computed one; frames past the audio come out at the log floor
  // rather than zero.
  const long n = expectedFrameCount ? long(*expectedFrameCount) : available;
  Flat result;
  if (n <= 0 || audio.empty()) {
    result.mel.assign(std::size_t(nMels_), 0.0f);
    result.numFrames = 1;
    return result;
  }
  const long numFrames = ((n - 1) / padTo_ + 1) * padTo_;
  const int left = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  // With preemph_ at 0 the audio is copied unchanged.
  const auto padded = paddedSignal(audio, lastAudioSample, left, preemph_ != 0.0f);
  result.mel.assign(std::size_t(nMels_) * std::size_t(numFrames), 0.0f);
  std::lock_guard lock(mutex_);
  for (long i = 0; i < n; ++i) {
    // Frame-major: frame i occupies nMels consecutive floats starting at i × nMels.
    flatFrame(padded, int(i), result.mel.data() + std::size_t(i) * std::size_t(nMels_), 1);
  }
  result.melLength = int(n);
  result.numFrames = int(numFrames);
  return result;
}

void AudioMelSpectrogram::computeFramesTransposed(std::span<const float> audio, float lastAudioSample,
                                                  std::span<const uint8_t> wanted, float* rows) const {
  // Empty audio leaves `rows` untouched. Otherwise frames are indexed by their position in
  // `wanted`, with centre padding.
  if (audio.empty()) return;
  const auto padded = paddedSignal(audio, lastAudioSample, nFFT_ / 2, preemph_ != 0.0f);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // `rows` must hold wanted.size() × nMels floats, since each marked index writes its full row.
    if (wanted[i]) flatFrame(padded, int(i), rows + i * std::size_t(nMels_), 1);
  }
}

}  // namespace sonalith
