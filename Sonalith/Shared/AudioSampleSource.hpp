#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/AppLogger.hpp"

namespace sonalith {

class AudioFile;

// Mono 32-bit float samples at a rate the maker chose, read window by window.
class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount - offset) samples from `offset` (negative counts as 0) to the
  // start of `destination`; slots past them are left untouched.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  ArrayAudioSampleSource() = default;
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
  std::int64_t sampleCount() const override { return std::int64_t(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

  std::vector<float> samples;
};

// Samples the caller keeps, borrowed for as long as the source is used: a long recording in
// memory is decoded without a copy of it.
class BorrowedAudioSampleSource final : public AudioSampleSource {
 public:
  explicit BorrowedAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
  std::int64_t sampleCount() const override { return std::int64_t(samples_.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

 private:
  std::span<const float> samples_;
};

// Samples in a temporary file of raw native-endian floats, mapped into memory. Copies share the
// file; it is removed by cleanup() or, at the latest, when the last copy goes away.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  static constexpr int floatStride = 4;

  // Maps `file` read-only; throws std::system_error when it cannot be opened or mapped.
  static DiskBackedAudioSampleSource mapFile(const std::filesystem::path& file);

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
  std::span<const std::byte> mappedData() const;
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // Deletes the file; a file already gone is no failure.
  void cleanup() const;

 private:
  struct Mapping;
  std::shared_ptr<Mapping> mapping_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_ = 0;
};

// The two live inputs of the streaming recognizers.
enum class AudioSource { microphone, system };

class AudioSourceError : public std::runtime_error {
 public:
  enum class Kind { processingFailed };
  static AudioSourceError processingFailed(std::string text) { return AudioSourceError(std::move(text)); }
  Kind kind() const { return Kind::processingFailed; }
  const std::string& text() const { return text_; }

 private:
  explicit AudioSourceError(std::string text)
      : std::runtime_error("Processing failed: " + text), text_(std::move(text)) {}
  std::string text_;
};

// Turns an audio file of any readable format into a disk-backed source by streaming conversion:
// only one conversion buffer of audio is decoded at a time.
class AudioSourceFactory {
 public:
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration = 0;  // seconds the whole call took
  };

  AudioSourceFactory() : logger("AudioSourceFactory") {}

  // Mono float at `targetSampleRate`. Throws AudioSourceError; the temporary file (created 0600)
  // is removed again on any failure.
  Result makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

  AppLogger logger;

 private:
  std::uint64_t streamConvert(AudioFile& file, int fd, double targetRate) const;
};

}  // namespace sonalith
