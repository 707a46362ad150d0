/*
 * End-to-end capture tests against a real PulseAudio daemon from the test support code, using Qt's
 * device system and capture engine, plus a file-backed engine that plays a WAV file as the
 * microphone. Tone files with a known frequency and amplitude are played into the server. The
 * received chunks are then checked for level, for frequency, and for how they line up with the
 * final recording. One daemon serves every test in the process and is reset after each test, while
 * each test builds its own QCoreApplication. Waits use kWait because a real server can be slow.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <sys/stat.h>

#include "Parlune/Audio/AudioDeviceManager.hpp"
#include "Parlune/Audio/AudioRecorder.hpp"
#include "Platform/Audio/FakeAudioDeviceSystem.hpp"
#include "Platform/Audio/FileAudioCaptureEngine.hpp"
#include "Platform/Audio/QtAudioCaptureEngine.hpp"
#include "Platform/Audio/QtAudioDeviceSystem.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/PulseAudioServer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using testing::PulseAudioServer;
using testing::processEventsUntil;

// A real sound server under a loaded machine: more time than the usual wait.
constexpr int kWait = 60000;

// Root mean square of the samples, or 0 for an empty vector. A sine of amplitude 0.5 gives 0.5 /
// √2 ≈ 0.354.
double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// Sign changes per second: twice the frequency of a clean tone.
double crossingsPerSecond(const std::vector<float>& v) {
  // Counts adjacent pairs on opposite sides of zero, treating 0 as non-negative, and divides by
  // the duration at 16 kHz. A 4096-sample chunk lasts 0.256 s, so a 1000 Hz tone gives about 2000.
  int n = 0;
  for (size_t i = 1; i < v.size(); ++i) n += (v[i - 1] < 0) != (v[i] < 0);
  return n / (double(v.size()) / 16000.0);
}

class RealCapture : public ::testing::Test {
 protected:
  // One daemon for the whole process, started before Qt opens audio: Qt keeps its connection to
  // the first sound server it meets for the life of the process, past the application object.
  static PulseAudioServer& sharedServer() {
    static PulseAudioServer daemon;
    return daemon;
  }
  // Each test leaves the daemon as it found it.
  void TearDown() override { server.reset(); }

  // Taken from sharedServer so that the daemon exists before the QCoreApplication and the device
  // system below are built. The member order guarantees this.
  PulseAudioServer& server = sharedServer();
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  testing::TempDir dir;
  Settings settings{dir / "settings.json"};
  platform::QtAudioDeviceSystem devices;

  // Everything a test observes from one recording: the stream or error from start, the callback
  // flags, the highest level, and the chunks drained so far.
  struct Capture {
    std::optional<ChunkStream> chunks;
    std::string error;
    bool firstAudio = false;
    bool interrupted = false;
    float maxLevel = 0;
    std::vector<std::vector<float>> received;
  };
  void attach(AudioRecorder& recorder, Capture& capture) {
    recorder.onFirstAudio = [&] { capture.firstAudio = true; };
    recorder.onLevel = [&](float level) { capture.maxLevel = std::max(capture.maxLevel, level); };
    recorder.onInterrupted = [&] { capture.interrupted = true; };
  }
  void start(AudioRecorder& recorder, Capture& capture, std::optional<uint32_t> device = std::nullopt) {
    bool done = false;
    // done is set on both outcomes, so the wait ends either way. An error then fails the check on
    // capture.error.
    recorder.start(device, 4096, [&](ChunkStream chunks, std::exception_ptr error) {
      done = true;
      if (!error) {
        capture.chunks = chunks;
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        capture.error = e.what();
      }
    });
    ASSERT_TRUE(processEventsUntil([&] { return done; }, kWait));
    ASSERT_EQ(capture.error, "");
  }
  void drain(Capture& capture) {
    // Before a successful start there is no stream, so drain does nothing.
    if (!capture.chunks) return;
    while (auto c = capture.chunks->tryNext()) capture.received.push_back(std::move(*c));
  }
  size_t loudChunks(const Capture& capture) const {
    // A chunk counts as loud above an rms of 0.2. This separates the tone's 0.354 from silence and
    // from chunks that hold the tone only in part.
    return size_t(std::count_if(capture.received.begin(), capture.received.end(),
                                [](const auto& c) { return rms(c) > 0.2; }));
  }
};

TEST_F(RealCapture, VirtualMicrophoneIsListedAsTheDefaultInput) {
  AudioDeviceManager manager(devices, settings);
  // The server may list the virtual source only after a delay, so refresh is repeated inside the
  // wait.
  ASSERT_TRUE(processEventsUntil([&] {
    manager.refresh();
    return manager.defaultInputDevice().has_value();
  }, kWait));
  EXPECT_EQ(manager.defaultInputDevice()->uid, PulseAudioServer::sourceName);
  EXPECT_EQ(manager.defaultInputDevice()->name, PulseAudioServer::sourceDescription);
  EXPECT_NE(std::find(manager.inputDevices().begin(), manager.inputDevices().end(), *manager.defaultInputDevice()),
            manager.inputDevices().end());
  // Choosing the default device by its UID still resolves to systemDefault.
  manager.setSelectedDeviceUID(PulseAudioServer::sourceName);
  EXPECT_EQ(manager.resolveInputDevice().resolution, AudioDeviceManager::InputResolution::systemDefault());
}

TEST_F(RealCapture, RecordsAToneFromTheNullSinkMonitorIntoChunks) {
  const auto tone = dir / "tone.wav";
  // A 1000 Hz tone at amplitude 0.5 lasting 6 s.
  testing::writeToneWav(tone, 1000, 0.5, 6.0);
  struct stat info {};
  ASSERT_EQ(stat(tone.c_str(), &info), 0);
  // The tone file must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  AudioRecorder recorder(std::make_shared<platform::QtAudioCaptureEngineFactory>(), devices);
  Capture capture;
  attach(recorder, capture);
  start(recorder, capture);
  if (HasFatalFailure()) return;
  server.play(tone);
  // Chunks are drained inside the wait so they are collected while the tone plays. Six loud chunks
  // are about 1.5 s of tone.
  ASSERT_TRUE(processEventsUntil([&] {
    drain(capture);
    return loudChunks(capture) >= 6;
  }, kWait)) << "chunks received: " << capture.received.size();
  std::optional<Recording> recording;
  recorder.stop([&](Recording r) { recording = std::move(r); });
  ASSERT_TRUE(processEventsUntil([&] { return recording.has_value(); }, kWait));
  drain(capture);
  EXPECT_TRUE(capture.chunks->isFinished());
  EXPECT_TRUE(capture.firstAudio);
  // The level mapping turns −9 dB into (−9 + 50) / 50 ≈ 0.82, above the 0.7 required.
  EXPECT_GT(capture.maxLevel, 0.7f);  // a 0.5 sine is about -9 dBFS

  // The chunks tile the recording from its first sample.
  ASSERT_GE(recording->samples.size(), capture.received.size() * 4096);
  // Chunks are cut from the recording's first sample with no gaps, so chunk i equals the samples
  // starting at i × 4096.
  for (size_t i = 0; i < capture.received.size(); ++i)
    ASSERT_TRUE(std::equal(capture.received[i].begin(), capture.received[i].end(),
                           recording->samples.begin() + std::ptrdiff_t(i * 4096)))
        << "chunk " << i;
  // The loud chunks hold the tone: its level and its frequency.
  for (const auto& chunk : capture.received) {
    if (rms(chunk) < 0.34) continue;  // onset or silence
    // A full chunk of tone has an rms of 0.5 / √2 ≈ 0.354 and about two sign changes per cycle.
    EXPECT_NEAR(rms(chunk), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(crossingsPerSecond(chunk), 2000, 40);
  }
}

TEST_F(RealCapture, ChosenDeviceRecordsAndItsRemovalInterrupts) {
  // Adds a second source that remaps the null sink's monitor, so it carries the same played audio
  // under its own name and description.
  ASSERT_EQ(server.pactl({"load-module", "module-remap-source", "source_name=parlune_second_mic",
                          std::string("master=") + PulseAudioServer::sinkName + ".monitor",
                          "source_properties=device.description=Second"}),
            0);
  AudioDeviceManager manager(devices, settings);
  manager.setSelectedDeviceUID("parlune_second_mic");
  AudioDeviceManager::Resolved resolved;
  // The new source appears after some delay, so resolution is retried until it names a device.
  ASSERT_TRUE(processEventsUntil([&] {
    resolved = manager.resolveInputDevice();
    return resolved.resolution.kind == AudioDeviceManager::InputResolution::Kind::device;
  }, kWait));
  EXPECT_FALSE(resolved.fellBackToDefault);

  const auto tone = dir / "tone.wav";
  // A 500 Hz tone lasting 20 s keeps the source carrying sound through the removal below.
  testing::writeToneWav(tone, 500, 0.5, 20.0);
  AudioRecorder recorder(std::make_shared<platform::QtAudioCaptureEngineFactory>(), devices);
  Capture capture;
  attach(recorder, capture);
  start(recorder, capture, resolved.resolution.deviceID);
  if (HasFatalFailure()) return;
  server.play(tone);
  ASSERT_TRUE(processEventsUntil([&] {
    drain(capture);
    return loudChunks(capture) >= 2;
  }, kWait));
  // Unplug every remapped source, the chosen one among them.
  ASSERT_EQ(server.pactl({"unload-module", "module-remap-source"}), 0);
  // Removing the source being recorded must reach the recorder as an interruption.
  ASSERT_TRUE(processEventsUntil([&] { return capture.interrupted; }, kWait));
  std::optional<Recording> recording;
  recorder.stop([&](Recording r) { recording = std::move(r); });
  ASSERT_TRUE(processEventsUntil([&] { return recording.has_value(); }, kWait));
  EXPECT_GE(recording->samples.size(), 2u * 4096u);
  // With the chosen source gone, the choice now falls back to the default.
  EXPECT_EQ(manager.resolveInputDevice().fellBackToDefault, true);
}

TEST(FileCapture, PlaysAWavFileAsTheMicrophone) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  testing::TempDir dir;
  const auto tone = dir / "tone.wav";
  // A 400 Hz tone at 44.1 kHz lasting 0.6 s. At 16 kHz a 4096-sample chunk lasts 0.256 s, so
  // chunks 0 and 1 are all tone, chunk 2 straddles the end, and chunk 3 (0.768 s to 1.024 s) is
  // silence.
  testing::writeToneWav(tone, 400, 0.5, 0.6, 44100);
  // The file engine needs no real devices, so a fake device system is enough.
  platform::FakeAudioDeviceSystem devices;
  AudioRecorder recorder(std::make_shared<platform::FileAudioCaptureEngineFactory>(tone), devices);
  std::optional<ChunkStream> chunks;
  recorder.start(std::nullopt, 4096, [&](ChunkStream c, std::exception_ptr error) {
    EXPECT_FALSE(error);
    chunks = c;
  });
  ASSERT_TRUE(processEventsUntil([&] { return chunks.has_value(); }, kWait));
  std::vector<std::vector<float>> received;
  // 0.6 s of tone, then the silence after the end of the file.
  ASSERT_TRUE(processEventsUntil([&] {
    while (auto c = chunks->tryNext()) received.push_back(*c);
    return received.size() >= 4;
  }, kWait));
  std::optional<Recording> recording;
  recorder.stop([&](Recording r) { recording = std::move(r); });
  ASSERT_TRUE(processEventsUntil([&] { return recording.has_value(); }, kWait));
  EXPECT_NEAR(rms(received[0]), 0.5 / std::sqrt(2.0), 0.02);
  // 800 sign changes per second is twice the 400 Hz of the tone.
  EXPECT_NEAR(crossingsPerSecond(received[1]), 800, 16);
  EXPECT_LT(rms(received[3]), 0.01);
}

TEST(FileCapture, MissingFileFailsTheStart) {
  platform::FileAudioCaptureEngine engine("/nonexistent/parlune.wav");
  // A file that cannot be found makes start throw AudioEngineError.
  EXPECT_THROW(engine.start(), platform::AudioEngineError);
}

}  // namespace
}  // namespace parlune
