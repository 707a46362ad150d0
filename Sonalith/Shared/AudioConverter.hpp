#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Base/PcmBuffer.hpp"

namespace sonalith {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Kind { conversionFailed, failedToCreateConverter, failedToCreateBuffer, failedToCreateSourceFormat };

  // `underlying` is the resampler's own reason, when it gave one.
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError failedToCreateSourceFormat();

  Kind kind() const { return kind_; }
  const std::optional<std::string>& underlying() const { return underlying_; }

 private:
  AudioConverterError(Kind kind, const std::string& message, std::optional<std::string> underlying = {})
      : std::runtime_error(message), kind_(kind), underlying_(std::move(underlying)) {}
  Kind kind_;
  std::optional<std::string> underlying_;
};

// Turns PCM buffers, audio files and sample arrays into the models' input: 32-bit float mono at
// the target rate (16 kHz by default). Holds no state beyond its target, so one converter may
// serve several threads at once; every call builds its own resampler.
class AudioConverter {
 public:
  // No format: 32-bit float, 16000 Hz, mono, non-interleaved. Throws failedToCreateSourceFormat
  // for an invalid format.
  explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
  // 32-bit float mono non-interleaved at `sampleRate`; a rate that is not positive and finite
  // throws failedToCreateSourceFormat.
  explicit AudioConverter(double sampleRate, bool debug = false);

  const AudioFormat& targetFormat() const { return targetFormat_; }
  bool debug() const { return debug_; }

  // Each of the three below throws AudioInputError, before any conversion, for a source rate
  // (when it is not the target's) outside what can be resampled, or for a NaN or infinite sample,
  // named by its time at the source rate. A rate that is not a positive number is
  // failedToCreateSourceFormat.
  std::vector<float> resampleBuffer(const PcmBuffer& buffer) const;
  // The same samples, read in place from a buffer already in the target format (streaming hands
  // over a small buffer many times a second); others are converted into `scratch`.
  std::span<const float> targetSamples(const PcmBuffer& buffer, std::vector<float>& scratch) const;
  // Mono samples at `sampleRate` hertz.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  // Throws AudioFileError when the file cannot be opened, or fails on its first read, and
  // AudioInputError for a NaN or infinite sample or a rate outside what can be resampled.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;

 private:
  bool isTargetFormat(const AudioFormat& format) const;
  void requireConvertible(const PcmBuffer& buffer) const;
  std::vector<float> convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const;
  std::vector<float> linearResample(const PcmBuffer& buffer, const AudioFormat& format) const;
  std::vector<float> resampleMono(std::span<const float> samples, double from, double to) const;
  std::vector<float> extractMonoFloat32(const PcmBuffer& buffer) const;

  AppLogger logger_;
  AudioFormat targetFormat_;
  bool debug_;
};

class AudioWAVError : public std::runtime_error {
 public:
  enum class Kind { sampleRateOutOfRange, dataTooLarge };
  explicit AudioWAVError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Packs mono float samples into a 16-bit PCM WAV file image.
struct AudioWAV {
  // Throws AudioWAVError when the rate (or twice it) does not fit the header's 32-bit fields or is
  // below 1 Hz, or when the data would not fit a RIFF chunk.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace sonalith
