/*
 * start only checks that the file opens and then launches a jthread running run(). run reopens the
 * file and hands the tap one buffer per buffer period, timed on a steady clock, then pads the last
 * piece and sends silence until stopped. The mutex shares the tap and the buffer size between the
 * caller's thread and the playback thread; stop requests the stop and joins.
 * makeDefaultCaptureEngineFactory chooses this engine only when PARLUNE_AUDIO_INPUT_FILE is set
 * and non-empty.
 */
#include "Platform/Audio/FileAudioCaptureEngine.hpp"

#include <chrono>
#include <condition_variable>

#include "Platform/Audio/QtAudioCaptureEngine.hpp"
#include "Base/AudioFile.hpp"
#include "Base/Environment.hpp"

namespace platform {

FileAudioCaptureEngine::FileAudioCaptureEngine(std::filesystem::path file) : file_(std::move(file)) {}

// Joining here keeps run from touching members after destruction.
FileAudioCaptureEngine::~FileAudioCaptureEngine() { stop(); }

void FileAudioCaptureEngine::installTap(uint32_t framesPerBuffer, Tap tap) {
  std::lock_guard lock(mutex_);
  // Zero selects 1024 frames.
  framesPerBuffer_ = framesPerBuffer == 0 ? 1024 : framesPerBuffer;
  tap_ = std::move(tap);
}

void FileAudioCaptureEngine::removeTap() {
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
}

void FileAudioCaptureEngine::start() {
  // A second start while playing does nothing; a start after stop plays again from the beginning,
  // because run opens the file itself.
  if (thread_.joinable()) return;
  try {
    (void)sonalith::AudioFile::openForReading(file_);
  } catch (const std::exception& e) {
    throw AudioEngineError(e.what());
  }
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void FileAudioCaptureEngine::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
}

void FileAudioCaptureEngine::run(std::stop_token stop) {
  std::optional<sonalith::AudioFile> file;
  try {
    file.emplace(sonalith::AudioFile::openForReading(file_));
  } catch (const std::exception&) {
    return;
  }
  const sonalith::AudioFormat format = file->processingFormat();
  uint32_t frames;
  {
    std::lock_guard lock(mutex_);
    // The size is read once; a later installTap can change only the tap.
    frames = framesPerBuffer_;
  }
  auto buffer = sonalith::PcmBuffer::make(format, frames);
  if (!buffer) return;
  // For example, 1024 frames at 48000 Hz give a period of about 21.3 ms.
  const auto period = std::chrono::duration<double>(frames / format.sampleRate);
  auto due = std::chrono::steady_clock::now();
  std::mutex waitMutex;
  std::condition_variable_any wake;
  bool atEnd = false;
  while (!stop.stop_requested()) {
    // Deadlines advance from the first one, not from each wake-up, so time spent reading and in
    // the tap does not add up to drift.
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    {
      // The mutex and condition variable are local; they serve only as a sleep that a stop request
      // can cut short.
      std::unique_lock lock(waitMutex);
      // Wakes early only to stop.
      wake.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (!atEnd) {
      try {
        file->read(*buffer, frames);
      } catch (const std::exception&) {
        // A read error is treated as the end of the file, and silence follows.
        buffer->setFrameLength(0);
      }
      if (buffer->frameLength() < frames) {
        // Pad the last piece with silence, then keep hearing silence.
        for (uint32_t f = buffer->frameLength(); f < frames; ++f)
          for (uint32_t c = 0; c < format.channelCount; ++c) buffer->setSample(f, c, 0);
        buffer->setFrameLength(frames);
        atEnd = true;
      }
    } else {
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < format.channelCount; ++c) buffer->setSample(f, c, 0);
      buffer->setFrameLength(frames);
    }
    // The tap runs under the mutex, so removeTap waits for a running call and no buffer reaches a
    // removed tap.
    std::lock_guard lock(mutex_);
    if (tap_) tap_(*buffer);
  }
}

std::shared_ptr<AudioCaptureEngineFactory> makeDefaultCaptureEngineFactory() {
  if (auto file = sonalith::Environment::get("PARLUNE_AUDIO_INPUT_FILE"); file && !file->empty())
    return std::make_shared<FileAudioCaptureEngineFactory>(*file);
  return std::make_shared<QtAudioCaptureEngineFactory>();
}

}  // namespace platform
