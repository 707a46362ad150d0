/*
 * Provides mono float sample sources over an owned vector, a borrowed span or a memory-mapped
 * temporary file, each clamping reads through copyLength. AudioSourceFactory decodes a file block
 * by block, averages channels to mono, refuses non-finite samples, resamples with soxr when the
 * file's rate differs from the target, and writes raw floats to a private temporary file. Once
 * flushed and closed, that file is mapped as a DiskBackedAudioSampleSource, whose shared Mapping
 * deletes it when the last copy goes. On failure the file is removed, and std::exception failures
 * reach the caller as AudioSourceError, except AudioInputError, which passes unchanged.
 */
#include "Sonalith/Shared/AudioSampleSource.hpp"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include "Base/AudioFile.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/MappedFile.hpp"
#include "Base/NumberFormat.hpp"
#include "Base/Uuid.hpp"
#include "Base/WriteAll.hpp"

namespace sonalith {

namespace {

// Clamps a copy request to the source; returns the number of samples to copy from `offset`.
std::int64_t copyLength(std::int64_t total, std::int64_t& offset, std::int64_t count) {
  // With total 100: offset -5 and count 10 clamp to offset 0 and copy 10; offset 95 copies 5;
  // offset 100 copies nothing. The clamped offset is written back for the caller to index with.
  if (count <= 0 || total == 0) return 0;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= total) return 0;
  return std::min(count, total - offset);
}

// A failure that goes to the caller under its own text, unlike the generic "creation failed" ones.
struct Failure {
  // makeDiskBackedSource turns this text into AudioSourceError::processingFailed unchanged.
  std::string text;
};

void writeSamples(int fd, const float* data, std::size_t count) {
  // errno is read straight after the failed write, before any other call can change it.
  if (!writeAll(fd, {reinterpret_cast<const char*>(data), count * sizeof(float)}))
    throw std::system_error(errno, std::generic_category(), "Writing the temporary audio file failed");
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  const std::int64_t n = copyLength(sampleCount(), offset, count);
  if (n > 0) std::copy_n(samples.data() + offset, n, destination);
}

void BorrowedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  const std::int64_t n = copyLength(sampleCount(), offset, count);
  if (n > 0) std::copy_n(samples_.data() + offset, n, destination);
}

struct DiskBackedAudioSampleSource::Mapping {
  // Shared among copies of a source through shared_ptr, so the mapping and the file outlive any
  // single copy.
  std::filesystem::path path;
  MappedFile file;
  ~Mapping() {
    // The file holds the user's audio: it goes with the last copy of the source at the latest.
    std::error_code ignored;
    // Errors are ignored because the file may already be gone through cleanup().
    std::filesystem::remove(path, ignored);
  }
};

DiskBackedAudioSampleSource DiskBackedAudioSampleSource::mapFile(const std::filesystem::path& file) {
  // The Mapping exists before open is tried, so if opening or mapping throws, its destructor still
  // removes the file.
  auto mapping = std::make_shared<Mapping>();
  mapping->path = file;
  mapping->file = MappedFile::open(file);
  DiskBackedAudioSampleSource source;
  // Trailing bytes short of a whole float are ignored: a 10-byte file gives 2 samples.
  source.sampleCount_ = std::int64_t(mapping->file.size() / floatStride);
  source.fileURL_ = file;
  source.mapping_ = std::move(mapping);
  return source;
}

std::span<const std::byte> DiskBackedAudioSampleSource::mappedData() const {
  // A default-constructed source has no mapping and gives an empty span.
  if (!mapping_) return {};
  return mapping_->file.bytes();
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
  // A default source has sampleCount_ 0, so copyLength returns 0 and mapping_ is never
  // dereferenced.
  const std::int64_t n = copyLength(sampleCount_, offset, count);
  if (n > 0) std::memcpy(destination, mapping_->file.data() + offset * floatStride, std::size_t(n) * floatStride);
}

void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  // The Mapping's later removal of the same path then finds nothing, and that failure is ignored.
  std::filesystem::remove(fileURL_, ignored);
}

std::uint64_t AudioSourceFactory::streamConvert(AudioFile& file, int fd, double targetRate) const {
  constexpr std::uint32_t inputFrames = 16384;
  const AudioFormat& format = file.processingFormat();
  auto input = PcmBuffer::make(format, inputFrames);
  if (!input) throw Failure{"Failed to allocate input buffer (16384 frames)"};

  // The rate is checked only when conversion is needed, so audio already at targetRate passes
  // whatever its rate.
  const bool resampling = format.sampleRate != targetRate;
  if (resampling) requireSupportedSampleRate(format.sampleRate);
  soxr_t resampler = nullptr;
  if (resampling) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    // One channel, because the audio is downmixed to mono before soxr sees it.
    resampler = soxr_create(format.sampleRate, targetRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler) {
      if (resampler) soxr_delete(resampler);
      throw Failure{"Unsupported audio format " + format.description() + "; failed to create converter"};
    }
  }
  // Frees the resampler on every exit, including throws from reading, checking or writing.
  struct Guard {
    soxr_t r;
    ~Guard() {
      if (r) soxr_delete(r);
    }
  } guard{resampler};

  // Room for one block's output plus slack: 44100 Hz to 16000 Hz gives ceil(16384 × 16000 / 44100)
  // = 5945, plus 64 = 6009 samples.
  const auto outputFrames = std::size_t(std::ceil(double(inputFrames) * targetRate / format.sampleRate)) + 64;
  std::vector<float> mono(inputFrames);
  std::vector<float> output(resampling ? outputFrames : 0);
  std::uint64_t total = 0;
  // Channels are averaged; mono skips the multiply below, so its samples pass through unchanged.
  const float weight = 1.0f / float(format.channelCount);

  auto emit = [&](const float* in, std::size_t n) {
    if (!resampling) {
      writeSamples(fd, in, n);
      total += n;
      return;
    }
    std::size_t consumed = 0;
    // With input, this loops until soxr has consumed all n samples, writing whatever it produces
    // each round. With null input it flushes, looping until a call produces nothing.
    do {
      std::size_t used = 0, produced = 0;
      soxr_error_t error = soxr_process(resampler, in ? in + consumed : nullptr, in ? n - consumed : 0, &used,
                                        output.data(), output.size(), &produced);
      if (error) throw Failure{std::string("Audio conversion failed: ") + error};
      consumed += used;
      if (produced > 0) writeSamples(fd, output.data(), produced);
      total += produced;
      if (!in && produced == 0) return;  // drained
    } while (!in || consumed < n);
  };

  std::uint64_t framesRead = 0;
  for (;;) {
    // Never requests more than the remaining frames or one block; a read that returns 0 frames
    // ends the loop.
    const auto left = std::max<std::int64_t>(file.length() - file.framePosition(), 0);
    const auto n = std::uint32_t(std::min<std::int64_t>(left, inputFrames));
    try {
      file.read(*input, n);
    } catch (const AudioFileError& error) {
      // Wrapped so that the reader's own text reaches the caller.
      throw Failure{std::string("Failed while reading audio: ") + error.what()};
    }
    const std::uint32_t frames = input->frameLength();
    if (frames == 0) break;
    for (std::uint32_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < format.channelCount; ++c) sum += input->floatChannelData(c)[i];
      mono[i] = format.channelCount == 1 ? sum : sum * weight;
    }
    // Checked at the source rate before resampling, so the time refers to the original audio: a
    // bad sample at index 100 of the second 48 kHz block gives (16384 + 100) / 48000 ≈ 0.343 s.
    // Blocks written before it are removed with the file by the caller.
    if (const auto bad = firstNonFiniteSample(std::span<const float>(mono.data(), frames))) {
      throw AudioInputError::nonFiniteSample(double(framesRead + *bad) / format.sampleRate);
    }
    framesRead += frames;
    emit(mono.data(), frames);
  }
  // The final flush drains samples soxr is still holding.
  if (resampling) emit(nullptr, 0);
  // Counts the samples written to fd, at targetRate.
  return total;
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& path,
                                                                    int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  // Checked before any file is opened and outside the try, so there is nothing to remove.
  if (targetSampleRate <= 0) {
    throw AudioSourceError::processingFailed("Invalid target sample rate " + std::to_string(targetSampleRate));
  }
  std::filesystem::path tempPath;
  int fd = -1;
  try {
    AudioFile file = AudioFile::openForReading(path);
    const AudioFormat& format = file.processingFormat();

    std::error_code tempError;
    const auto tempDir = std::filesystem::temp_directory_path(tempError);
    tempPath = tempDir / ("sonalith-streaming-" + Uuid::random().text() + ".raw");
    // Exclusive and private: the file holds the user's audio.
    fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // tempError from temp_directory_path is checked together with the open result.
    if (tempError || fd < 0) {
      const std::string failedPath = tempPath.string();
      tempPath.clear();  // not ours to remove
      throw Failure{"Failed to create temporary audio buffer at " + failedPath};
    }

    logger.debug("Streaming conversion " + formatDouble(format.sampleRate) + "Hz×" +
                 std::to_string(format.channelCount) + "ch → " + formatDouble(double(targetSampleRate)) + "Hz×1ch");

    std::uint64_t written = 0;
    try {
      written = streamConvert(file, fd, double(targetSampleRate));
    } catch (const Failure& failure) {
      logger.error("Streaming conversion failed before file mapping: " + failure.text);
      throw;
    } catch (const std::exception& error) {
      logger.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
      throw;
    }

    // Write errors that surface only on flush or close are reported rather than lost.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "Flushing the audio file failed");
    const int closing = fd;
    // fd is reset to -1 before close, so the catch-all never closes it a second time, even if
    // close fails.
    fd = -1;
    if (::close(closing) != 0)
      throw std::system_error(errno, std::generic_category(), "Closing the audio file failed");

    std::error_code sizeError;
    // The size is only logged; failing to read it is not an error.
    const auto size = std::filesystem::file_size(tempPath, sizeError);
    if (!sizeError) logger.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger.debug("Streaming audio total samples=" + std::to_string(written));

    auto source = DiskBackedAudioSampleSource::mapFile(tempPath);
    // A mismatch is only logged; the source keeps the count derived from the file size.
    if (std::uint64_t(source.sampleCount()) != written) {
      logger.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                     ", tracked=" + std::to_string(written) + "); continuing");
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Result{std::move(source), elapsed};
  } catch (...) {
    // Still set only if the failure came before the explicit close above.
    if (fd >= 0) ::close(fd);
    // Nothing of the user's audio stays behind after a failure.
    if (!tempPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove(tempPath, ignored);
    }
    try {
      // Rethrowing and catching sorts the active exception. Failure becomes processingFailed with
      // its own text; AudioSourceError and AudioInputError pass unchanged; any other
      // std::exception is logged and wrapped under a generic prefix; anything else propagates as
      // it is.
      throw;
    } catch (const Failure& failure) {
      throw AudioSourceError::processingFailed(failure.text);
    } catch (const AudioSourceError&) {
      throw;
    } catch (const AudioInputError&) {
      throw;
    } catch (const std::exception& error) {
      const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
      logger.error(text);
      throw AudioSourceError::processingFailed(text);
    }
  }
}

}  // namespace sonalith
