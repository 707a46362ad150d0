#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Base/PcmBuffer.hpp"

namespace sonalith {

// A file that could not be opened or read; what() carries the decoder's reason.
class AudioFileError : public std::runtime_error {
 public:
  enum class Kind { openFailed, readFailed };
  AudioFileError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An audio file opened for reading through libsndfile (WAV, FLAC, Ogg/Vorbis, MP3 and what else the
// installed library decodes). Reads deliver the processing format: non-interleaved 32-bit float at
// the file's own rate and channel count.
class AudioFile {
 public:
  static AudioFile openForReading(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;

  const std::filesystem::path& path() const { return path_; }
  const AudioFormat& processingFormat() const { return format_; }
  // Frames in the file, as its header reports them.
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return position_; }

  // Reads up to `frames` frames (at most the buffer's capacity) into a buffer of the processing
  // format and sets its frame length; 0 frames at the end. Throws AudioFileError on a decoder failure.
  void read(PcmBuffer& buffer, std::uint32_t frames);

 private:
  AudioFile() = default;
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::filesystem::path path_;
  AudioFormat format_;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

}  // namespace sonalith
