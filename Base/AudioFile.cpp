/*
 * Opens an audio file through libsndfile and reads it as normalised float frames. Opening records
 * the file's rate, channel count and header length and rejects a file whose format cannot be
 * built. Each read decodes interleaved frames into a scratch vector held by the private Handle,
 * which is reused across reads, then splits them into the buffer's per-channel storage and
 * advances the frame position.
 */
#include "Base/AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <vector>

namespace sonalith {

// Owns the libsndfile handle, closed when the Handle is destroyed, and the interleaved scratch
// space that read() resizes and reuses.
struct AudioFile::Handle {
  SNDFILE* file = nullptr;
  std::vector<float> interleaved;
  ~Handle() {
    if (file) sf_close(file);
  }
};

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
  AudioFile result;
  result.path_ = path;
  result.handle_ = std::make_unique<Handle>();
  SF_INFO info{};
  // sf_strerror(nullptr) below reports why this open failed, since no handle exists.
  result.handle_->file = sf_open(path.c_str(), SFM_READ, &info);
  if (!result.handle_->file) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         "The audio file \"" + path.string() + "\" could not be opened: " + sf_strerror(nullptr));
  }
  // A count of zero or less is passed as 0 rather than cast, so a negative value never becomes a
  // huge unsigned count.
  auto format = AudioFormat::make(SampleFormat::float32, double(info.samplerate),
                                  info.channels > 0 ? std::uint32_t(info.channels) : 0, false);
  if (!format) {
    throw AudioFileError(AudioFileError::Kind::openFailed,
                         "The audio file \"" + path.string() + "\" has no valid sample rate or channel count");
  }
  // Normalised float reads give samples in [-1, 1) whatever the stored format.
  sf_command(result.handle_->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  result.format_ = *format;
  // A negative frame count from the header is reported as 0.
  result.length_ = std::max<sf_count_t>(info.frames, 0);
  return result;
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frames) {
  // The request is capped at the buffer's capacity, and the length is reset first so a failed read
  // leaves an empty buffer.
  frames = std::min(frames, buffer.frameCapacity());
  buffer.setFrameLength(0);
  if (frames == 0) return;
  const std::uint32_t channels = format_.channelCount;
  auto& scratch = handle_->interleaved;
  // Interleaved samples: frames times channels, so 512 stereo frames take 1024 floats.
  scratch.resize(std::size_t(frames) * channels);
  sf_count_t got = sf_readf_float(handle_->file, scratch.data(), frames);
  // Both a negative count and a pending decoder error count as a failure.
  if (got < 0 || sf_error(handle_->file) != SF_ERR_NO_ERROR) {
    throw AudioFileError(AudioFileError::Kind::readFailed, std::string("Reading the audio file failed: ") +
                                                                 sf_strerror(handle_->file));
  }
  const auto n = std::uint32_t(got);
  // Deinterleaves: sample of frame i, channel c is at i * channels + c, so in stereo frame 3's
  // right sample is at index 7.
  for (std::uint32_t c = 0; c < channels; ++c) {
    float* out = buffer.floatChannelData(c);
    // A buffer without float channel storage takes each sample through setSample instead.
    if (!out) {
      for (std::uint32_t i = 0; i < n; ++i) buffer.setSample(i, c, scratch[std::size_t(i) * channels + c]);
      continue;
    }
    for (std::uint32_t i = 0; i < n; ++i) out[i] = scratch[std::size_t(i) * channels + c];
  }
  buffer.setFrameLength(n);
  // The position counts frames actually delivered, which is fewer than requested near the end.
  position_ += n;
}

}  // namespace sonalith
