#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/Audio/AudioCaptureEngine.hpp"

namespace platform {

// Plays an audio file as if it were the microphone: buffers in the file's own format reach the
// tap at the pace of real time, and after the end of the file the "microphone" hears silence
// until it is stopped. Device choice is accepted and ignored. For tests and for trying the
// application on a machine without a microphone.
class FileAudioCaptureEngine final : public AudioCaptureEngine {
 public:
  explicit FileAudioCaptureEngine(std::filesystem::path file);
  ~FileAudioCaptureEngine() override;

  int32_t selectInputDevice(uint32_t) override { return 0; }
  void installTap(uint32_t framesPerBuffer, Tap tap) override;
  void removeTap() override;
  // Throws AudioEngineError when the file cannot be opened.
  void start() override;
  void stop() override;
  void setConfigurationChangeHandler(std::function<void()>) override {}

 private:
  void run(std::stop_token stop);

  std::filesystem::path file_;
  std::mutex mutex_;
  Tap tap_;
  uint32_t framesPerBuffer_ = 1024;
  std::jthread thread_;
};

class FileAudioCaptureEngineFactory final : public AudioCaptureEngineFactory {
 public:
  explicit FileAudioCaptureEngineFactory(std::filesystem::path file) : file_(std::move(file)) {}
  std::unique_ptr<AudioCaptureEngine> makeEngine() override { return std::make_unique<FileAudioCaptureEngine>(file_); }

 private:
  std::filesystem::path file_;
};

}  // namespace platform
