/*
 * Tests the audio recorder, driven by a scripted capture engine factory and a fake device system,
 * and the chunk stream it hands to readers. start delivers a ChunkStream or an error to its
 * callback while events run. Fed buffers are converted to 16 kHz mono, added to the recording, cut
 * into fixed-size chunks for the stream, and reported as first-audio and level events. stop
 * returns the whole recording and finishes the stream. A configuration change restarts the engine
 * up to three times per recording before the recorder interrupts, and an unusable input interrupts
 * at once. Capture work runs on the recorder's session, so tests settle it or run a task on it
 * before checking.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <mutex>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Audio/AudioRecorder.hpp"
#include "Parlune/Audio/AudioRecorderError.hpp"
#include "Platform/Audio/FakeAudioDeviceSystem.hpp"
#include "Platform/Audio/ScriptedAudioCaptureEngine.hpp"
#include "tests/support/EventLoop.hpp"

namespace parlune {
namespace {

using testing::processEventsUntil;

// Wraps the samples in a one-channel float buffer whose frame length equals the sample count. An
// empty vector gives a zero-length buffer.
sonalith::PcmBuffer monoBuffer(const std::vector<float>& samples, double rate = 16000) {
  auto buffer = sonalith::PcmBuffer::make(*sonalith::AudioFormat::monoFloat(rate), uint32_t(samples.size()));
  buffer->setFrameLength(uint32_t(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  return *buffer;
}

// Sample i is ((from + i) mod 1000) / 1000, so ramp(3000, 3000) repeats 0.000 to 0.999 three
// times. Values are distinct within any run of 1000, which lets tests spot samples that were moved
// or lost.
std::vector<float> ramp(size_t from, size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = float((from + i) % 1000) / 1000.0f;
  return v;
}

class RecorderTest : public ::testing::Test {
 protected:
  // The recorder is built after the device list and default are set, so it sees them. The
  // callbacks record the order of events, and onLevel also keeps the level values.
  RecorderTest() {
    devices.setDevices({{1, "built-in", "Built-in Microphone"}, {2, "usb", "USB Mic"}});
    devices.setDefaultInput(1);
    recorder = std::make_unique<AudioRecorder>(engines, devices);
    recorder->onLevel = [this](float level) { events.push_back("level"), levels.push_back(level); };
    recorder->onFirstAudio = [this] { events.push_back("firstAudio"); };
    recorder->onInterrupted = [this] { events.push_back("interrupted"); };
  }

  // Starts and waits; the stream, or the error's message.
  std::variant<ChunkStream, std::string> start(std::optional<uint32_t> device = std::nullopt, int chunkSize = 4096) {
    // The callback runs later, while events are processed, so the result is held in an optional
    // and the loop waits until it is set.
    std::optional<std::variant<ChunkStream, std::string>> result;
    recorder->start(device, chunkSize, [&](ChunkStream chunks, std::exception_ptr error) {
      if (!error) {
        result = chunks;
        return;
      }
      // On failure the stream passed along must already be finished, so a reader never waits on
      // it.
      EXPECT_TRUE(chunks.isFinished());
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::string(e.what());
      }
    });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    return *result;
  }
  Recording stop() {
    std::optional<Recording> recording;
    recorder->stop([&](Recording r) { recording = std::move(r); });
    EXPECT_TRUE(processEventsUntil([&] { return recording.has_value(); }));
    return *recording;
  }
  // Lets queued capture work and main-thread events run.
  void settle() {
    // run returns only after its task has run, so an empty task waits for the capture work queued
    // before it. The events processed afterwards deliver whatever that work posted.
    recorder->session().run([] {});
    QCoreApplication::processEvents();
  }
  size_t count(const std::string& event) const { return size_t(std::count(events.begin(), events.end(), event)); }

  // QCoreApplication keeps a reference to argc, so argc must be declared before app to outlive it.
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  // The factory is shared: the recorder holds a share of it, and the test keeps using it to feed
  // buffers and to inspect engines.
  std::shared_ptr<platform::ScriptedAudioCaptureEngineFactory> engines =
      std::make_shared<platform::ScriptedAudioCaptureEngineFactory>();
  platform::FakeAudioDeviceSystem devices;
  std::unique_ptr<AudioRecorder> recorder;
  std::vector<std::string> events;
  std::vector<float> levels;
};

TEST_F(RecorderTest, ChunksTileTheRecordingAndStopReturnsEverySample) {
  auto started = start();
  ASSERT_TRUE(std::holds_alternative<ChunkStream>(started));
  auto chunks = std::get<ChunkStream>(started);
  // The engine tap asks for 1024 frames per buffer, independent of the 4096-sample chunk size.
  EXPECT_EQ(engines->lastTapFrames(), 1024u);
  std::vector<float> fed;
  for (size_t i = 0; i < 10; ++i) {
    auto piece = ramp(i * 1000, 1000);
    fed.insert(fed.end(), piece.begin(), piece.end());
    ASSERT_TRUE(engines->feed(monoBuffer(piece)));
  }
  // Each fed buffer yields one level, so ten levels mean all ten buffers have been processed.
  ASSERT_TRUE(processEventsUntil([&] { return levels.size() == 10; }));
  std::vector<std::vector<float>> got;
  while (auto c = chunks.tryNext()) got.push_back(*c);
  // 10 × 1000 = 10000 samples fill two chunks of 4096, or 8192 samples. The remaining 1808 form no
  // chunk, but they are still in the recording.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::vector<float>(fed.begin(), fed.begin() + 4096));
  EXPECT_EQ(got[1], std::vector<float>(fed.begin() + 4096, fed.begin() + 8192));

  Recording recording = stop();
  EXPECT_EQ(recording.samples, fed);
  EXPECT_TRUE(chunks.isFinished());
  // stop also stops the engine, so none is left running.
  EXPECT_FALSE(engines->hasRunningEngine());
}

TEST_F(RecorderTest, FirstAudioComesOnceBeforeTheFirstLevelAndEmptyBuffersReportNothing) {
  auto chunks = std::get<ChunkStream>(start());
  // A zero-length buffer produces neither a first-audio event nor a level event.
  ASSERT_TRUE(engines->feed(monoBuffer({})));
  settle();
  EXPECT_TRUE(events.empty());
  engines->feed(monoBuffer(std::vector<float>(512, 0.1f)));
  engines->feed(monoBuffer(std::vector<float>(512, 0.1f)));
  ASSERT_TRUE(processEventsUntil([&] { return levels.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"firstAudio", "level", "level"}));
  // A constant 0.1 has an rms of 0.1, which is −20 dBFS and maps to (−20 + 50) / 50 = 0.6.
  EXPECT_NEAR(levels[0], 0.6f, 1e-5);
  // A new recording reports its own first audio.
  chunks = std::get<ChunkStream>(start());
  // Starting again resets the first-audio state, so one more buffer produces a second firstAudio
  // event.
  engines->feed(monoBuffer(std::vector<float>(512, 0.1f)));
  ASSERT_TRUE(processEventsUntil([&] { return levels.size() == 3; }));
  EXPECT_EQ(count("firstAudio"), 2u);
}

TEST(CaptureProcessorLevel, MapsMinusFiftyToZeroDecibelsOntoZeroToOne) {
  struct Case {
    float value;  // a constant signal, so its rms is |value|
    float level;
  };
  // The rms in decibels is mapped linearly from −50 dB and 0 dB onto 0 and 1, then clamped. 0.01
  // is −40 dB and gives 0.2; 0.00316 is about −50 dB and gives 0. 1e-9 and 0 clamp to 0, and −1
  // gives 1 because only the magnitude counts.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {-1, 1}, {0.1f, 0.6f}, {0.01f, 0.2f}, {0.00316f, 0}, {1e-9f, 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_NEAR(CaptureProcessor::normalisedLevel(std::vector<float>(256, c.value)), c.level, 1e-4);
  }
  // An empty input yields exactly 0.
  EXPECT_EQ(CaptureProcessor::normalisedLevel({}), 0);
}

TEST_F(RecorderTest, ConvertsStereoFortyEightKilohertzWithoutSeamsBetweenBuffers) {
  auto chunks = std::get<ChunkStream>(start());
  const auto format = *sonalith::AudioFormat::make(sonalith::SampleFormat::float32, 48000, 2, true);
  const double frequency = 440, amplitude = 0.5;
  for (int b = 0; b < 47; ++b) {
    auto buffer = *sonalith::PcmBuffer::make(format, 1024);
    buffer.setFrameLength(1024);
    for (uint32_t f = 0; f < 1024; ++f) {
      // The sample index runs across buffers as b × 1024 + f, so the sine is continuous at buffer
      // boundaries. Any jump in the output therefore comes from the conversion.
      const float v = float(amplitude * std::sin(2 * M_PI * frequency * double(b * 1024 + f) / 48000));
      buffer.setSample(f, 0, v);
      buffer.setSample(f, 1, v);
    }
    engines->feed(buffer);
  }
  Recording recording = stop();
  // 47 × 1024 frames at 48 kHz are 16042 samples at 16 kHz, less the resampler's delay.
  EXPECT_GT(recording.samples.size(), 15500u);
  // The lower bound allows about 540 samples to be lost to the resampler's delay, and the upper
  // bound allows 64 extra.
  EXPECT_LE(recording.samples.size(), 16042u + 64u);
  // A resampler started afresh per buffer would leave steps far larger than the sine's own.
  const double maxStep = amplitude * 2 * M_PI * frequency / 16000 * 1.1;
  // The first 1000 samples are skipped so that the resampler's start-up does not count.
  for (size_t i = 1000; i < recording.samples.size(); ++i)
    ASSERT_LT(std::abs(recording.samples[i] - recording.samples[i - 1]), maxStep) << "at " << i;
}

TEST_F(RecorderTest, StopAndCancelWithoutARecordingAreHarmless) {
  // With nothing recorded, stop still calls back with an empty recording and cancel still calls
  // back, and no engine is ever made.
  EXPECT_TRUE(stop().samples.empty());
  bool cancelled = false;
  recorder->cancel([&] { cancelled = true; });
  ASSERT_TRUE(processEventsUntil([&] { return cancelled; }));
  EXPECT_EQ(engines->enginesMade(), 0);
}

TEST_F(RecorderTest, CancelDiscardsTheSamples) {
  auto chunks = std::get<ChunkStream>(start());
  // 5000 samples produce one 4096-sample chunk before the cancel.
  engines->feed(monoBuffer(ramp(0, 5000)));
  bool cancelled = false;
  recorder->cancel([&] { cancelled = true; });
  ASSERT_TRUE(processEventsUntil([&] { return cancelled; }));
  // The cancel dropped the samples, so a later stop returns an empty recording.
  EXPECT_TRUE(stop().samples.empty());
  EXPECT_TRUE(chunks.tryNext().has_value());  // the chunk made before the cancel is still readable
  EXPECT_TRUE(chunks.isFinished());
}

TEST_F(RecorderTest, StartFailures) {
  struct Case {
    const char* what;
    std::vector<std::string> startFailures;
    int32_t selectionStatus = 0;
    bool hasInputUnit = true;
    std::optional<uint32_t> device;
    std::optional<std::string> error;
    int starts;
  };
  // Each start attempt consumes one message from startFailures. With one failure, the retry
  // succeeds; with two, the second message is reported after two attempts. Selection and
  // input-unit errors come before any start is attempted, so starts is 0. Device 2 is passed in
  // those cases so that a selection takes place.
  const std::vector<Case> cases = {
      {"one failure is retried", {"busy"}, 0, true, std::nullopt, std::nullopt, 2},
      {"two failures give the second error", {"first", "second"}, 0, true, std::nullopt, "second", 2},
      {"device cannot be chosen", {}, -50, true, 2u, "Could not select input device (OSStatus -50)", 0},
      {"no input unit", {}, 0, false, 2u, "Input node has no audio unit", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh factory and recorder for each case keep start counts and engine counts from carrying
    // over.
    engines = std::make_shared<platform::ScriptedAudioCaptureEngineFactory>();
    recorder = std::make_unique<AudioRecorder>(engines, devices);
    engines->failNextStarts(c.startFailures);
    engines->setSelectionStatus(c.selectionStatus);
    engines->setHasInputUnit(c.hasInputUnit);
    auto result = start(c.device);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), *c.error);
      EXPECT_FALSE(engines->hasRunningEngine());
      // stop still answers after a failed start, with an empty recording.
      EXPECT_TRUE(stop().samples.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<ChunkStream>(result));
      EXPECT_TRUE(engines->hasRunningEngine());
    }
    EXPECT_EQ(engines->startsAttempted(), c.starts);
  }
}

TEST_F(RecorderTest, ChosenDeviceIsSelectedOnEveryEngine) {
  auto chunks = std::get<ChunkStream>(start(2u));
  // Starting with device 2 selects it on the engine, once.
  EXPECT_EQ(engines->selectedDevices(), std::vector<uint32_t>{2});
  // The change makes a second engine, and the restart selects the same device on it.
  engines->announceConfigurationChange();
  ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == 2 && engines->hasRunningEngine(); }));
  EXPECT_EQ(engines->selectedDevices(), (std::vector<uint32_t>{2, 2}));
  // Nothing chosen: the engine keeps the system default.
  chunks = std::get<ChunkStream>(start());
  // With nothing chosen no selection call is made, so the list still has two entries after the
  // third engine.
  EXPECT_EQ(engines->selectedDevices().size(), 2u);
}

TEST_F(RecorderTest, RestartsKeepTheRecordingAndItsChunkBoundaries) {
  auto chunks = std::get<ChunkStream>(start());
  std::vector<float> fed = ramp(0, 3000);
  engines->feed(monoBuffer(fed));
  // The change comes after 3000 samples. The restart must continue the same recording and the same
  // chunk rather than begin a new one.
  ASSERT_TRUE(engines->announceConfigurationChange());
  ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == 2 && engines->hasRunningEngine(); }));
  auto more = ramp(3000, 3000);
  engines->feed(monoBuffer(more));
  fed.insert(fed.end(), more.begin(), more.end());
  Recording recording = stop();
  EXPECT_EQ(recording.samples, fed);
  auto chunk = chunks.tryNext();
  ASSERT_TRUE(chunk);
  // The first chunk spans the restart: 3000 samples from the first engine and 1096 from the
  // second.
  EXPECT_EQ(*chunk, std::vector<float>(fed.begin(), fed.begin() + 4096));
  EXPECT_EQ(count("interrupted"), 0u);
}

TEST_F(RecorderTest, FourthConfigurationChangeInterruptsAndANewStartResetsTheBudget) {
  auto chunks = std::get<ChunkStream>(start());
  // Each of the first three changes makes a new running engine, numbered 2, 3 and 4.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(engines->announceConfigurationChange());
    ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == 1 + i && engines->hasRunningEngine(); }));
  }
  // The fourth change gets no restart: the recorder interrupts and leaves no engine running, so
  // the count stays at 4.
  ASSERT_TRUE(engines->announceConfigurationChange());
  ASSERT_TRUE(processEventsUntil([&] { return count("interrupted") == 1; }));
  EXPECT_EQ(engines->enginesMade(), 4);
  EXPECT_FALSE(engines->hasRunningEngine());

  // A new start makes engine 5 and resets the budget, so its first change makes engine 6 and no
  // second interruption follows.
  chunks = std::get<ChunkStream>(start());
  ASSERT_TRUE(engines->announceConfigurationChange());
  ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == 6 && engines->hasRunningEngine(); }));
  EXPECT_EQ(count("interrupted"), 1u);
}

// A change reported while the engine starts (the device going at that moment) is handled like any
// other, every time: the handler is there before the start.
TEST_F(RecorderTest, AChangeReportedWhileTheEngineStartsRestartsIt) {
  // Repeated 100 times because the change is timed with the start. Each run must end with two new
  // engines and exactly one restart.
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(run);
    const int made = engines->enginesMade();
    engines->announceChangesDuringNextStarts(1);
    auto chunks = std::get<ChunkStream>(start());
    ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == made + 2 && engines->hasRunningEngine(); }));
    // restartCount is read through session().run, which returns the task's value once the work
    // queued before it is done.
    EXPECT_EQ(recorder->session().run([this] { return recorder->session().restartCount(); }), 1);
    stop();
  }
  EXPECT_EQ(count("interrupted"), 0u);
}

TEST_F(RecorderTest, UnusableInputInterruptsWithoutARestart) {
  struct Case {
    const char* what;
    std::optional<uint32_t> device;
    std::function<void(platform::FakeAudioDeviceSystem&)> change;
  };
  // Each case makes the input unusable before the change is announced. Device 2 is kept but with
  // its last field false, device 2 is removed, the default is set to 0, or the default becomes
  // unreadable. The recorder then interrupts without making another engine.
  const std::vector<Case> cases = {
      {"chosen device unplugged", 2u, [](auto& d) { d.setDevice({2, "usb", "USB Mic", 1u, false}); }},
      {"chosen device unreadable", 2u, [](auto& d) { d.removeDevice(2); }},
      {"no default input left", std::nullopt, [](auto& d) { d.setDefaultInput(0); }},
      {"default unreadable", std::nullopt, [](auto& d) { d.setDefaultInput(std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Devices and events are reset for each case because earlier cases changed them.
    devices.setDevices({{1, "built-in", "Built-in Microphone"}, {2, "usb", "USB Mic"}});
    devices.setDefaultInput(1);
    events.clear();
    auto chunks = std::get<ChunkStream>(start(c.device));
    engines->feed(monoBuffer(ramp(0, 100)));
    const int made = engines->enginesMade();
    c.change(devices);
    ASSERT_TRUE(engines->announceConfigurationChange());
    ASSERT_TRUE(processEventsUntil([&] { return count("interrupted") == 1; }));
    EXPECT_EQ(engines->enginesMade(), made);
    // Samples captured before the interruption stay in the recording.
    EXPECT_EQ(stop().samples.size(), 100u);  // what was captured stays available
  }
}

TEST_F(RecorderTest, ChangeOfAReplacedEngineIsIgnored) {
  auto chunks = std::get<ChunkStream>(start());
  // The change handler of the first engine, kept before that engine is replaced.
  auto stale = engines->currentChangeHandler();
  ASSERT_TRUE(stale);
  engines->announceConfigurationChange();
  ASSERT_TRUE(processEventsUntil([&] { return engines->enginesMade() == 2 && engines->hasRunningEngine(); }));
  // Calling the replaced engine's handler after the restart must not restart again: engines made
  // stays at 2 and restartCount stays at 1.
  stale();
  settle();
  EXPECT_EQ(engines->enginesMade(), 2);
  EXPECT_EQ(recorder->session().run([this] { return recorder->session().restartCount(); }), 1);
}

TEST_F(RecorderTest, FailedRestartIsLoggedAndInterrupts) {
  std::mutex mutex;
  std::vector<std::string> logged;
  // The mutex serialises pushes to logged in case the sink is called from more than one thread.
  Logger::setSinkForTesting([&](const Logger::Record& r) {
    std::lock_guard lock(mutex);
    if (r.category == "Audio") logged.push_back(r.message);
  });
  auto chunks = std::get<ChunkStream>(start());
  // Both attempts of the restart fail, and only the last error is logged, once.
  engines->failNextStarts({"gone", "still gone"});
  engines->announceConfigurationChange();
  ASSERT_TRUE(processEventsUntil([&] { return count("interrupted") == 1; }));
  // The sink is cleared before logged and mutex, which it captures by reference, go out of scope.
  Logger::setSinkForTesting({});
  EXPECT_EQ(logged, std::vector<std::string>{"Audio engine restart failed: still gone"});
}

TEST_F(RecorderTest, StartingAnewEndsThePreviousStreamAndDropsItsSamples) {
  auto first = std::get<ChunkStream>(start());
  engines->feed(monoBuffer(ramp(0, 5000)));
  // The second start finishes the first stream. The chunk made from its 5000 samples stays
  // readable, but those samples do not carry into the new recording.
  auto second = std::get<ChunkStream>(start());
  EXPECT_TRUE(first.tryNext());
  EXPECT_TRUE(first.isFinished());
  EXPECT_FALSE(second.isFinished());
  engines->feed(monoBuffer(ramp(0, 10)));
  // Only the 10 samples fed after the second start are in it.
  EXPECT_EQ(stop().samples.size(), 10u);
}

TEST_F(RecorderTest, RecordingWithoutAReaderMakesNoChunksButKeepsItsSamples) {
  std::optional<bool> wanted;
  // The stream given to the callback is dropped at once, so no reader remains.
  recorder->start(std::nullopt, 4096, [&](ChunkStream, std::exception_ptr) { wanted = true; });
  ASSERT_TRUE(processEventsUntil([&] { return wanted.has_value(); }));
  for (int i = 0; i < 5; ++i) engines->feed(monoBuffer(ramp(0, 4096)));
  // With no reader, 5 × 4096 samples produce no chunks, but all of them stay in the recording.
  EXPECT_EQ(stop().samples.size(), 5u * 4096u);
}

TEST(ChunkStream, LastReaderGoneAbandonsTheStream) {
  // make returns a producer and a first reader that share one stream.
  auto [producer, stream] = ChunkProducer::make();
  EXPECT_TRUE(producer.wantsChunks());
  producer.yield({1, 2});
  {
    ChunkStream copy = stream;
    stream = ChunkStream();
    EXPECT_TRUE(producer.wantsChunks());  // one reader left
    EXPECT_EQ(copy.next(), (std::vector<float>{1, 2}));
  }
  // Once copy, the last reader, is destroyed, wantsChunks turns false.
  EXPECT_FALSE(producer.wantsChunks());
  producer.yield({3});  // dropped, not kept
  // finish is still allowed when no reader is left.
  producer.finish();
}

TEST(ChunkStream, ReaderGetsBufferedChunksThenTheEnd) {
  auto [producer, stream] = ChunkProducer::make();
  // The thread works on a copy of the producer, and the original's wantsChunks below shows that
  // both copies share the stream.
  std::thread writer([producer = producer]() mutable {
    for (int i = 0; i < 100; ++i) producer.yield({float(i)});
    producer.finish();
  });
  // next blocks until a chunk or the end arrives. It gives the 100 chunks in order, then returns
  // empty after finish.
  int n = 0;
  while (auto chunk = stream.next()) EXPECT_EQ((*chunk)[0], float(n++));
  writer.join();
  EXPECT_EQ(n, 100);
  // After finish, the producer no longer wants chunks, even though a reader is still alive.
  EXPECT_FALSE(producer.wantsChunks());
}

}  // namespace
}  // namespace parlune
