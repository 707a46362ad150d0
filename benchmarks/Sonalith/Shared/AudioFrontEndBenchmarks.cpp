// Speed of the audio front end, each figure next to a reference in the same run:
//  - log-mel features of 60 s of 16 kHz audio, FFTW against the naive double-precision DFT;
//  - conversion of a 10-minute 48 kHz stereo file to 16 kHz mono, in memory and disk-backed.
// Counters: `x_realtime` is seconds of audio per second of processing on one core.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "tests/support/NaiveMelReference.hpp"

namespace {

// Builds `seconds * 16000` samples of 16 kHz audio, so 60 s gives 960,000 samples. Each sample is
// a 220 Hz tone at amplitude 0.3, plus an 1800 Hz tone at 0.1, plus Gaussian noise with standard
// deviation 0.05. The generator is seeded with 1, so every run measures identical input.
std::vector<float> speechLikeAudio(double seconds) {
  const auto n = std::size_t(seconds * 16000);
  std::vector<float> out(n);
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    out[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1800 * t)) +
             noise(gen);
  }
  return out;
}

// The function-local static builds the buffer once, on first use, and all three mel benchmarks
// share it. Generating the audio therefore stays outside every timed loop.
const std::vector<float>& sixtySeconds() {
  static const auto audio = speechLikeAudio(60.0);
  return audio;
}

// With kIsRate, the library divides the counter by elapsed time, and the value is the total audio
// processed across iterations. For example, 60 s per iteration at 120 ms per iteration reports 500
// times real time.
void setRealtime(benchmark::State& state, double audioSeconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audioSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelFlatTransposed_60s(benchmark::State& state) {
  sonalith::AudioMelSpectrogram mel;
  const auto& audio = sixtySeconds();
  // Passing the returned result to DoNotOptimize keeps the compiler from discarding the
  // computation it measures.
  for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlatTransposed(audio));
  setRealtime(state, 60.0);
}
BENCHMARK(BM_MelFlatTransposed_60s)->Unit(benchmark::kMillisecond);

void BM_MelFlat_60s(benchmark::State& state) {
  sonalith::AudioMelSpectrogram mel;
  const auto& audio = sixtySeconds();
  for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlat(audio));
  setRealtime(state, 60.0);
}
BENCHMARK(BM_MelFlat_60s)->Unit(benchmark::kMillisecond);

void BM_MelNaiveReference_60s(benchmark::State& state) {
  sonalith::AudioMelSpectrogram mel;
  // The reference is built over the same mel object the FFTW benchmarks use, so both sides run on
  // one configuration.
  parlune::testing::NaiveMelReference reference(mel);
  const auto& audio = sixtySeconds();
  for (auto _ : state) benchmark::DoNotOptimize(reference.computeFlat(audio));
  setRealtime(state, 60.0);
}
// The naive DFT runs exactly one iteration.
BENCHMARK(BM_MelNaiveReference_60s)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 10-minute 48 kHz stereo 16-bit WAV, written once per run into the temporary folder.
class LongFile {
 public:
  LongFile() {
    // The process id in the name keeps runs happening at the same time from writing the same file.
    path_ = std::filesystem::temp_directory_path() / ("sonalith-bench-" + std::to_string(::getpid()) + ".wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path_.c_str(), SFM_WRITE, &info);
    std::vector<float> block(2 * 48000);
    // Writes 600 one-second blocks, which makes 10 minutes. Each block holds 48,000 interleaved
    // frames: left (440 Hz) at even indices and right (660 Hz) at odd ones. `t` comes from the
    // absolute frame index, so each sine continues without a jump across block boundaries.
    for (long s = 0; s < 600; ++s) {
      for (long i = 0; i < 48000; ++i) {
        const double t = double(s * 48000 + i) / 48000;
        block[std::size_t(2 * i)] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
        block[std::size_t(2 * i + 1)] = float(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
      }
      sf_writef_float(f, block.data(), 48000);
    }
    sf_close(f);
  }
  // The file is deleted when the static in longFile is destroyed at program exit.
  ~LongFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const LongFile& longFile() {
  // The file is written on first use by either file benchmark, outside their timed loops, and both
  // benchmarks then reuse it.
  static LongFile file;
  return file;
}

void BM_ConvertFile_10min_48kStereo(benchmark::State& state) {
  const auto& file = longFile();
  sonalith::AudioConverter converter;
  for (auto _ : state) benchmark::DoNotOptimize(converter.resampleAudioFile(file.path()));
  setRealtime(state, 600.0);
}
// UseRealTime reports wall-clock time rather than CPU time. This means time spent waiting on file
// reads is included.
BENCHMARK(BM_ConvertFile_10min_48kStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiskBackedSource_10min_48kStereo(benchmark::State& state) {
  const auto& file = longFile();
  sonalith::AudioSourceFactory factory;
  for (auto _ : state) {
    // Each iteration builds a fresh disk-backed source from the file. The cleanup call is inside
    // the timed loop, so its cost counts toward every iteration.
    auto result = factory.makeDiskBackedSource(file.path(), 16000);
    benchmark::DoNotOptimize(result.source.sampleCount());
    result.source.cleanup();
  }
  setRealtime(state, 600.0);
}
BENCHMARK(BM_DiskBackedSource_10min_48kStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
