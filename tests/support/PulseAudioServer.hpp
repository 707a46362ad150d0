#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// A private PulseAudio daemon for one test process, in a folder of its own (runtime, state and
// configuration all there, no system configuration read): a null sink "parlune_test_sink" and a
// source "parlune_test_mic" that records the sink's monitor (Qt does not list monitors), which is
// the default source. The constructor points this process at the daemon (PULSE_SERVER and
// friends, restored by the destructor); create it before anything opens audio. Throws
// std::runtime_error when the daemon does not come up.
class PulseAudioServer {
 public:
  static constexpr const char* sinkName = "parlune_test_sink";
  static constexpr const char* sourceName = "parlune_test_mic";
  static constexpr const char* sourceDescription = "Parlune Test Mic";

  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // "unix:<folder>/native"
  const std::string& serverAddress() const { return address_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Runs pactl against the daemon; its exit status.
  int pactl(const std::vector<std::string>& arguments) const;
  // Plays a file into the null sink in the background; stopped by stopPlaying() or the destructor.
  void play(const std::filesystem::path& file);
  // Waits for the player to end by itself (true) or gives up after `seconds`.
  bool waitForPlayback(double seconds);
  void stopPlaying();
  // Records what the null sink plays (its monitor) into a 48 kHz mono float WAV until
  // stopRecording() or the destructor, which finish the file.
  void record(const std::filesystem::path& file);
  void stopRecording();
  // The module index of the test source, for tests that make it vanish.
  std::optional<int> sourceModule() const { return sourceModule_; }
  // Puts the daemon back as it started, for the next test in the process: no player or recorder,
  // no remapped source but the test source (loaded again if a test unplugged it), the defaults.
  void reset();

 private:
  // "pactl list short modules" as lines.
  std::vector<std::string> modules() const;
  void findSourceModule();

  TempDir dir_{"parlune-pulse"};
  std::string address_;
  pid_t daemon_ = -1;
  pid_t player_ = -1;
  pid_t recorder_ = -1;
  std::optional<int> sourceModule_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};

// Writes a 16-bit mono WAV of a sine tone, mode 0600.
void writeToneWav(const std::filesystem::path& file, double frequency, double amplitude, double seconds,
                  double sampleRate = 48000);

}  // namespace parlune::testing
