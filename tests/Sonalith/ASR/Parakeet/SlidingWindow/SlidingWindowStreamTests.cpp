// The sliding-window manager end to end: truth timelines streamed in random buffers, window
// geometry, transcripts and updates, boosting on the generated CTC set, failures, the bounded
// queue, and one recording through the generated Parakeet set on ONNX Runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowStream.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::TempDir;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;
using parlune::testing::TimelineToken;
using testing::ThreadSafeLogCapture;
using Config = SlidingWindowAsrConfig;
using Update = SlidingWindowTranscriptionUpdate;

const std::string M = "\xE2\x96\x81";

// A manager over the truth models of one timeline, started on the microphone.
struct StreamRun {
  TempDir dir{"sliding-window"};
  Timeline timeline;
  std::vector<float> audio;
  std::optional<TimelineModels> models;
  std::unique_ptr<SlidingWindowAsrManager> manager;
  std::shared_ptr<Channel<Update>> updates;

  StreamRun(Timeline tl, Config config, TimelineModels::Options o = {}) : timeline(std::move(tl)) {
    audio = testing::twoPhaseAudio(timeline);
    if (!timeline.tokens.empty()) o.lastSpeechFrame = timeline.tokens.back().frame + 2;
    models.emplace(dir.path(), o);
    manager = std::make_unique<SlidingWindowAsrManager>(config);
    manager->loadModels(models->models(timeline.vocabulary));
    manager->startStreaming(AudioSource::microphone);
    updates = manager->transcriptionUpdates();
  }

  std::string truth() const { return convertTokensToText(timeline.ids(), timeline.vocabulary); }

  // First frame of each window the encoder ran, repeats of one window folded.
  std::vector<int64_t> windows() const {
    auto w = models->finishedWindows();
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }
};

// The Part's windows for a stream of `total` samples: streaming windows while whole windows
// fit, then the tail, as first frames.
std::vector<int64_t> expectedWindows(int64_t total, const Config& c) {
  const int64_t C = c.chunkSamples(), L = c.leftContextSamples(), R = c.rightContextSamples();
  std::vector<int64_t> starts;
  int64_t center = 0;
  for (; center + C + R <= total; center += C) starts.push_back(std::max<int64_t>(0, center - L));
  while (center < total) {
    const int64_t take = std::min(total - center, C), end = center + take;
    int64_t start = std::max<int64_t>(0, center - L);
    if (end >= total) start = std::min(start, std::max<int64_t>(0, end - C - L));
    starts.push_back(start);
    center += take;
  }
  for (auto& s : starts) s /= 1280;
  return starts;
}

// The transcript as confirmed + volatile, a space between unless the volatile text begins
// with a mark.
std::string shown(const SlidingWindowAsrManager& m) {
  const std::string c = m.confirmedTranscript(), v = m.volatileTranscript();
  if (c.empty() || v.empty()) return c + v;
  return c + (v[0] == '.' || v[0] == ',' ? "" : " ") + v;
}

// The stream as the updates tell it: a window that decoded the end of the stream again starts
// with those tokens, which replace the earlier ones.
std::vector<int> fromUpdates(const std::vector<Update>& updates) {
  std::vector<int> ids;
  for (const auto& u : updates) {
    for (size_t k = std::min({ids.size(), u.tokenIds.size(), size_t{8}}); k > 0; --k) {
      if (std::equal(ids.end() - static_cast<std::ptrdiff_t>(k), ids.end(), u.tokenIds.begin())) {
        ids.resize(ids.size() - k);
        break;
      }
    }
    ids.insert(ids.end(), u.tokenIds.begin(), u.tokenIds.end());
  }
  return ids;
}

TEST(SlidingWindowStream, RecordingsStreamToTheTruth) {
  struct Case {
    uint32_t seed;
    double seconds;
    Config config;
    int jitter, drop;
  };
  const Case cases[] = {
      {1, 5.0, Config::defaultConfig(), 0, 0},   {2, 23.0, Config::streaming(), 0, 0},
      {3, 30.0, Config::defaultConfig(), 0, 0},  {4, 61.3, Config::streaming(), 2, 0},
      {5, 95.0, Config::custom(6.0, 0.85), 2, 2}, {6, 180.0, Config::defaultConfig(), 2, 2},
  };
  int64_t superseded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.seconds << " s");
    TimelineModels::Options o;
    o.jitterFrames = c.jitter;
    o.dropAtSeamFrames = c.drop;
    StreamRun run(Timeline::random(c.seed, c.seconds), c.config, o);
    testing::streamInRandomBuffers(*run.manager, run.audio, c.seed);
    const std::string text = run.manager->finish();
    EXPECT_EQ(text, run.truth());
    EXPECT_EQ(shown(*run.manager), text);
    EXPECT_EQ(run.windows(), expectedWindows(static_cast<int64_t>(run.audio.size()), c.config));
    const auto updates = testing::drain(*run.updates);
    EXPECT_EQ(static_cast<int64_t>(updates.size()), run.manager->processedChunks());
    EXPECT_EQ(fromUpdates(updates), run.timeline.ids());
    size_t emitted = 0;
    for (const auto& u : updates) {
      emitted += u.tokenIds.size();
      EXPECT_EQ(u.tokenIds.size(), u.tokenTimings.size());
      EXPECT_FALSE(u.ctcDetectedTerms);
      EXPECT_FALSE(u.ctcAppliedTerms);
    }
    superseded += static_cast<int64_t>(emitted) - static_cast<int64_t>(run.timeline.tokens.size());
    EXPECT_EQ(run.manager->failedWindowCount(), 0) << (run.manager->lastWindowError() ? run.manager->lastWindowError()->what() : "");
    // A second call gives the same text.
    EXPECT_EQ(run.manager->finish(), text);
  }
  EXPECT_GT(superseded, 0);  // some seams decoded a word again
}

TEST(SlidingWindowStream, PresetWindowsAndTokenTimes) {
  StreamRun run(Timeline::random(11, 40.0), Config::defaultConfig());
  // Nothing runs before 13 s have arrived.
  testing::streamInRandomBuffers(*run.manager, std::span<const float>(run.audio).first(207999), 3);
  const auto updates = run.updates;
  testing::streamInRandomBuffers(*run.manager, std::span<const float>(run.audio).subspan(207999), 4);
  run.manager->finish();
  // [0, 13 s), [9 s, 24 s), [20 s, 35 s), then the tail [27 s, 40 s).
  EXPECT_EQ(run.windows(), (std::vector<int64_t>{0, 112, 250, 337}));
  // Published times count from the stream's start.
  const auto all = testing::drain(*updates);
  ASSERT_EQ(all.size(), 4u);
  for (const auto& u : all) {
    for (const auto& t : u.tokenTimings) {
      const auto it = std::find_if(run.timeline.tokens.begin(), run.timeline.tokens.end(),
                                   [&](const TimelineToken& x) { return x.token == t.tokenId; });
      ASSERT_NE(it, run.timeline.tokens.end());
    }
  }
  const auto& second = all[1].tokenTimings;
  ASSERT_FALSE(second.empty());
  EXPECT_GE(second.front().startTime, 9.0);
}

TEST(SlidingWindowStream, ConfirmationReasons) {
  struct Case {
    const char* name;
    Config config;
    double seconds;
    std::vector<std::string> reasons;  // per window: the start of its debug line
    std::string confirmed;             // "" or "some"
  };
  Config patient = Config::defaultConfig();
  patient.minContextForConfirmation = 20.0;
  Config strict = Config::defaultConfig();
  strict.confirmationThreshold = 0.95;
  const Case cases[] = {
      // The first window is confirmed with nothing to promote; the second promotes it.
      {"confirmed", Config::defaultConfig(), 30.0, {"CONFIRMED (0.900, 13.0s context)", "CONFIRMED (0.900, 30.0s", "CONFIRMED"}, "some"},
      {"first window only", Config::defaultConfig(), 14.0, {"CONFIRMED (0.900, 13.0s context)", "VOLATILE (0.100): low confidence"}, ""},
      {"insufficient context", patient, 14.0, {"VOLATILE (0.900): insufficient context (13.0s)", "VOLATILE (0.100): insufficient context (14.0s)"}, ""},
      {"low confidence", strict, 14.0, {"VOLATILE (0.900): low confidence", "VOLATILE (0.100): low confidence"}, ""},
      {"short stream", Config::defaultConfig(), 6.0, {"VOLATILE (0.900): insufficient context (6.0s)"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadSafeLogCapture log("SlidingWindowASR");
    StreamRun run(Timeline::random(21, c.seconds), c.config);
    // One buffer at a time, so the received duration at each window is known.
    run.manager->streamAudio(testing::monoBuffer(std::span<const float>(run.audio).first(std::min<size_t>(208000, run.audio.size()))));
    if (run.audio.size() > 208000) {
      run.manager->streamAudio(testing::monoBuffer(std::span<const float>(run.audio).subspan(208000)));
    }
    const std::string text = run.manager->finish();
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) {
      if (l.message.rfind("CONFIRMED", 0) == 0 || l.message.rfind("VOLATILE", 0) == 0) lines.push_back(l.message);
    }
    ASSERT_EQ(lines.size(), c.reasons.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.reasons[i], 0), 0u) << lines[i];
    EXPECT_EQ(run.manager->confirmedTranscript().empty(), c.confirmed.empty());
    EXPECT_EQ(shown(*run.manager), text);
    // Lengths only: no transcript text in the log.
    const std::string firstWord = text.substr(0, text.find(' '));
    for (const auto& l : log.lines()) EXPECT_EQ(l.message.find(firstWord), std::string::npos) << l.message;
  }
}

TEST(SlidingWindowStream, AnEmptyStreamGivesNoWindow) {
  StreamRun run(Timeline::random(31, 5.0), Config::defaultConfig());
  EXPECT_EQ(run.manager->finish(), "");
  EXPECT_TRUE(run.windows().empty());
  EXPECT_TRUE(testing::drain(*run.updates).empty());
}

TEST(SlidingWindowStream, BuffersInOtherFormatsAreConverted) {
  struct Case {
    const char* name;
    double rate;
    uint32_t channels;
    size_t windows;
  };
  // 15 s of tone: [0, 13 s) and the tail [2 s, 15 s). Read as 16 kHz the 48 kHz audio would be 45 s.
  for (const auto& c : {Case{"16 kHz mono copied", 16000, 1, 2}, Case{"48 kHz stereo converted", 48000, 2, 2}}) {
    SCOPED_TRACE(c.name);
    StreamRun run(Timeline::random(41, 5.0), Config::defaultConfig());
    auto format = AudioFormat::make(SampleFormat::float32, c.rate, c.channels, false);
    const auto frames = static_cast<uint32_t>(c.rate * 15);
    auto buffer = PcmBuffer::make(*format, frames);
    buffer->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t ch = 0; ch < c.channels; ++ch) buffer->setSample(i, ch, 0.1f * std::sin(2 * M_PI * 200 * i / c.rate));
    }
    run.manager->streamAudio(*buffer);
    run.manager->finish();
    EXPECT_EQ(static_cast<size_t>(run.manager->processedChunks()), c.windows);
  }
}

TEST(SlidingWindowStream, SupersededTokensAreCutFromTheTranscript) {
  // Jitter and dropped seams make windows decode the last word again. At every update the
  // shown transcript is the truth's beginning: only its last word may still be cut short.
  TimelineModels::Options o;
  o.jitterFrames = 2;
  o.dropAtSeamFrames = 2;
  StreamRun run(Timeline::random(51, 70.0), Config::streaming(), o);
  const std::vector<std::string> truth = [&] {
    std::vector<std::string> w;
    std::istringstream in(run.truth());
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }();
  std::vector<std::string> faults;
  size_t seenUpdates = 0;
  std::thread watcher([&] {
    while (auto u = run.updates->pop()) {
      ++seenUpdates;
      std::istringstream in(shown(*run.manager));
      std::vector<std::string> words;
      for (std::string x; in >> x;) words.push_back(x);
      for (size_t i = 0; i < words.size(); ++i) {
        const bool ok = i < truth.size() && (words[i] == truth[i] || (i + 1 == words.size() &&
                                                                       truth[i].rfind(words[i], 0) == 0));
        if (!ok) {
          faults.push_back(shown(*run.manager));
          break;
        }
      }
    }
  });
  testing::streamInRandomBuffers(*run.manager, run.audio, 51);
  const std::string text = run.manager->finish();
  run.manager->cancel();  // ends the updates
  watcher.join();
  EXPECT_EQ(text, run.truth());
  EXPECT_EQ(shown(*run.manager), text);
  EXPECT_GT(seenUpdates, 5u);
  EXPECT_TRUE(faults.empty()) << (faults.empty() ? std::string() : faults.front());
}

// A timeline of hand-made words; the term's CTC codes sit 320 samples into the frames of one
// word, read by the CTC set and not by the truth models.
struct BoostedRecording {
  Timeline timeline;
  std::vector<float> audio;
  std::string heardAs;
};

BoostedRecording boostedRecording(int64_t termFrame, const std::vector<int64_t>& termCtcIds) {
  BoostedRecording r;
  Timeline& tl = r.timeline;
  tl.vocabulary = {{1, M + "we"}, {2, M + "de"}, {3, M + "ploy"}, {4, M + "on"}, {5, M + "ku"}, {6, "ber"},
                   {7, "ne"}, {8, "tis"}, {9, M + "to"}, {10, M + "day"}};
  tl.totalFrames = 500;  // 40 s
  const int filler[] = {1, 2, 3, 4, 9, 10};
  int64_t f = 13;
  size_t k = 0;
  while (f < tl.totalFrames - 20) {
    if (f >= termFrame - 6 && f < termFrame + 20) {
      f = termFrame;
      for (int id : {5, 6, 7, 8}) {
        tl.tokens.push_back({id, f});
        f += 3;
      }
      f += 8;
      continue;
    }
    tl.tokens.push_back({filler[k++ % std::size(filler)], f});
    f += 6;
  }
  r.audio = testing::twoPhaseAudio(tl);
  for (size_t i = 0; i < termCtcIds.size(); ++i) {
    const auto frame = termFrame + static_cast<int64_t>(i);
    r.audio[static_cast<size_t>(frame * 1280 + 320)] = 0.5f + static_cast<float>(termCtcIds[i]) / 2048.0f;
  }
  return r;
}

const CtcModels& ctcModels() {
  static const CtcModels models = CtcModels::loadDirect(testing::ctcSet(), CtcModelVariant::ctc110m);
  return models;
}

TEST(SlidingWindowStream, BoostingAppliesATermOnce) {
  const CtcTokenizer tokenizer = CtcTokenizer::load(testing::ctcSet());
  const auto ids = tokenizer.encode("kubernetes");
  // In the centre of the first window, in the overlap of the first two, and cut by the first
  // window's end: the second decodes it again whole, supersedes the cut piece and boosts it.
  for (int64_t termFrame : {60, 130, 156}) {
    SCOPED_TRACE(termFrame);
    auto rec = boostedRecording(termFrame, ids);
    TempDir dir("sliding-window-boost");
    TimelineModels models(dir.path(), {});
    SlidingWindowAsrManager manager(Config::defaultConfig());
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Kubernetes");
    manager.configureVocabularyBoosting(vocabulary, ctcModels());
    manager.loadModels(models.models(rec.timeline.vocabulary));
    manager.startStreaming(AudioSource::microphone);
    auto updates = manager.transcriptionUpdates();
    testing::streamInRandomBuffers(manager, rec.audio, 7);
    const std::string text = manager.finish();

    const std::string plain = convertTokensToText(rec.timeline.ids(), rec.timeline.vocabulary);
    std::string expected = plain;
    expected.replace(expected.find("kubernetis"), 10, "Kubernetes");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(shown(manager), expected);
    size_t applied = 0;
    for (const auto& u : testing::drain(*updates)) {
      ASSERT_TRUE(u.ctcDetectedTerms);
      if (u.ctcAppliedTerms) {
        EXPECT_EQ(*u.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
        applied += u.ctcAppliedTerms->size();
      }
    }
    EXPECT_EQ(applied, 1u);
  }
}

// The first window's cut last word is boosted to a term; the second window supersedes it with
// the whole word. The cut follows what the superseded tokens displayed, not their raw text.
TEST(SlidingWindowStream, ABoostedWordThatIsSupersededIsCutAsShown) {
  const CtcTokenizer tokenizer = CtcTokenizer::load(testing::ctcSet());
  auto rec = boostedRecording(156, tokenizer.encode("cuber"));
  TempDir dir("sliding-window-boost-cut");
  TimelineModels models(dir.path(), {});
  SlidingWindowAsrManager manager(Config::defaultConfig());
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("Cuber");
  manager.configureVocabularyBoosting(vocabulary, ctcModels());
  manager.loadModels(models.models(rec.timeline.vocabulary));
  manager.startStreaming(AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  testing::streamInRandomBuffers(manager, rec.audio, 8);
  const std::string text = manager.finish();
  const auto all = testing::drain(*updates);
  ASSERT_GE(all.size(), 2u);
  ASSERT_TRUE(all[0].ctcAppliedTerms);
  EXPECT_EQ(*all[0].ctcAppliedTerms, std::vector<std::string>{"Cuber"});
  EXPECT_EQ(all[0].text.substr(all[0].text.rfind(' ') + 1), "Cuber");
  EXPECT_EQ(all[1].tokenIds.front(), 5);  // the word decoded again
  // The second window hears the term too: the word shows once, boosted, and nothing of the cut
  // piece is left.
  std::string expected = convertTokensToText(rec.timeline.ids(), rec.timeline.vocabulary);
  expected.replace(expected.find("kubernetis"), 10, "Cuber");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(shown(manager), expected);
}

TEST(SlidingWindowStream, AFailedWindowIsRetriedOnceThenCounted) {
  struct Case {
    const char* name;
    int failures;  // consecutive failures of the second window
    int64_t failedWindows;
  };
  for (const auto& c : {Case{"one failure, retried", 1, 0}, Case{"two failures, skipped", 2, 1}}) {
    SCOPED_TRACE(c.name);
    ThreadSafeLogCapture log("SlidingWindowASR");
    auto failuresLeft = std::make_shared<std::atomic<int>>(c.failures);
    TimelineModels::Options o;
    o.onWindow = [failuresLeft](int64_t g0) {
      if (g0 == 112 && failuresLeft->fetch_sub(1) > 0) throw std::runtime_error("encoder fault");
    };
    StreamRun run(Timeline::random(61, 40.0), Config::defaultConfig(), o);
    testing::streamInRandomBuffers(*run.manager, run.audio, 61);
    const std::string text = run.manager->finish();
    EXPECT_EQ(run.manager->failedWindowCount(), c.failedWindows);
    EXPECT_EQ(log.count(LogLevel::info, "Successfully reset decoder state during error recovery"),
              static_cast<size_t>(c.failures));
    if (c.failedWindows == 0) {
      EXPECT_EQ(text, run.truth());
      EXPECT_FALSE(run.manager->lastWindowError());
    } else {
      ASSERT_TRUE(run.manager->lastWindowError());
      EXPECT_EQ(run.manager->lastWindowError()->kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
      EXPECT_EQ(log.count(LogLevel::error, "Model processing error (window failure #1): Model processing failed: "), 1u);
      EXPECT_EQ(log.count(LogLevel::warning, "1 window(s) failed during streaming"), 1u);
      EXPECT_NE(text, run.truth());
      EXPECT_FALSE(text.empty());
    }
  }
}

TEST(SlidingWindowStream, EveryWindowFailingFailsFinish) {
  TimelineModels::Options o;
  o.onWindow = [](int64_t) { throw std::runtime_error("encoder fault"); };
  StreamRun run(Timeline::random(71, 30.0), Config::defaultConfig(), o);
  testing::streamInRandomBuffers(*run.manager, run.audio, 71);
  try {
    run.manager->finish();
    FAIL() << "finish succeeded";
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    EXPECT_EQ(std::string(e.what()).rfind("Model processing failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(run.manager->failedWindowCount(), 3);
}

TEST(SlidingWindowStream, TheInputQueueIsBounded) {
  ThreadSafeLogCapture log("SlidingWindowASR");
  TempDir dir("sliding-window-queue");
  const Timeline tl = Timeline::random(81, 70.0);
  const auto audio = testing::twoPhaseAudio(tl);
  TimelineModels models(dir.path(), {});
  SlidingWindowAsrManager manager(Config::defaultConfig());
  manager.loadModels(models.models(tl.vocabulary));
  // Not started yet: nothing drains the queue.
  const size_t buffer = 16000;
  size_t refused = 0;
  for (size_t at = 0; at + buffer <= audio.size(); at += buffer) {
    manager.streamAudio(testing::monoBuffer(std::span<const float>(audio).subspan(at, buffer)));
    refused += at + buffer > 60 * 16000;
  }
  EXPECT_EQ(manager.failedWindowCount(), static_cast<int64_t>(refused));
  ASSERT_TRUE(manager.lastWindowError());
  EXPECT_EQ(manager.lastWindowError()->kind(), SlidingWindowAsrError::Kind::bufferOverflow);
  EXPECT_EQ(log.count(LogLevel::error, "Input queue holds 60.0s of audio"), 1u);
  manager.startStreaming(AudioSource::system);
  EXPECT_EQ(manager.source(), AudioSource::system);
  const std::string text = manager.finish();
  EXPECT_FALSE(text.empty());
  EXPECT_GT(manager.processedChunks(), 0);
}

TEST(SlidingWindowStream, StartRequiresAValidConfigurationAndModels) {
  {
    SlidingWindowAsrManager manager(Config::defaultConfig());
    try {
      manager.startStreaming(AudioSource::microphone);
      FAIL();
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
  }
  TempDir dir("sliding-window-start");
  const Timeline tl = Timeline::random(91, 5.0);
  TimelineModels models(dir.path(), {});
  Config tooLong = Config::defaultConfig();
  tooLong.rightContextSeconds = 2.5;
  SlidingWindowAsrManager manager(tooLong);
  manager.loadModels(models.models(tl.vocabulary));
  try {
    manager.startStreaming(AudioSource::system);
    FAIL();
  } catch (const SlidingWindowAsrError& e) {
    EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
  }
  EXPECT_EQ(manager.source(), AudioSource::microphone);
}

TEST(SlidingWindowStream, CancelEndsTheUpdatesFinishDoesNot) {
  StreamRun finished(Timeline::random(101, 20.0), Config::defaultConfig());
  testing::streamInRandomBuffers(*finished.manager, finished.audio, 1);
  finished.manager->finish();
  EXPECT_FALSE(finished.updates->isClosed());
  // A second read closes the first channel.
  auto second = finished.manager->transcriptionUpdates();
  EXPECT_TRUE(finished.updates->isClosed());
  EXPECT_FALSE(second->isClosed());

  StreamRun cancelled(Timeline::random(102, 40.0), Config::defaultConfig());
  testing::streamInRandomBuffers(*cancelled.manager, cancelled.audio, 2);
  cancelled.manager->cancel();
  EXPECT_TRUE(cancelled.updates->isClosed());
  // Audio after cancel is ignored, and finish still returns.
  cancelled.manager->streamAudio(testing::monoBuffer(std::span<const float>(cancelled.audio).first(1000)));
  EXPECT_NO_THROW(cancelled.manager->finish());
}

TEST(SlidingWindowStream, ResetClearsTheRecognitionState) {
  StreamRun run(Timeline::random(111, 30.0), Config::defaultConfig());
  testing::streamInRandomBuffers(*run.manager, run.audio, 5);
  ASSERT_EQ(run.manager->finish(), run.truth());
  run.manager->reset();
  EXPECT_EQ(run.manager->confirmedTranscript(), "");
  EXPECT_EQ(run.manager->volatileTranscript(), "");
  EXPECT_EQ(run.manager->processedChunks(), 0);
  EXPECT_EQ(run.manager->finish(), "");
  // The update destination stays.
  EXPECT_FALSE(run.updates->isClosed());
}

// The window reads the manager's sample buffer in place while its model runs; a reset()
// meanwhile drops the window and its samples, and the stream starts over cleanly.
TEST(SlidingWindowStream, AResetDuringAWindowDropsItAndStartsOver) {
  auto entered = std::make_shared<std::promise<void>>();
  auto resume = std::make_shared<std::promise<void>>();
  auto resumed = resume->get_future().share();
  auto once = std::make_shared<std::atomic<bool>>(false);
  TimelineModels::Options o;
  o.onWindow = [=](int64_t g0) {
    if (g0 != 250 || once->exchange(true)) return;  // the third window, the first time
    entered->set_value();
    resumed.wait();
  };
  const Config config = Config::defaultConfig();
  StreamRun run(Timeline::random(121, 45.0), config, o);
  // Exactly the audio the third window needs, so none waits in the queue; the buffer has let
  // go of its first samples by then.
  const auto thirdWindowEnd = static_cast<size_t>(3 * config.chunkSamples() + config.rightContextSamples());
  testing::streamInRandomBuffers(*run.manager, std::span<const float>(run.audio).first(thirdWindowEnd), 12);
  const bool reached = entered->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (reached) run.manager->reset();
  resume->set_value();
  ASSERT_TRUE(reached);
  testing::streamInRandomBuffers(*run.manager, run.audio, 13);
  EXPECT_EQ(run.manager->finish(), run.truth());
  EXPECT_EQ(shown(*run.manager), run.truth());
  EXPECT_EQ(static_cast<size_t>(run.manager->processedChunks()),
            expectedWindows(static_cast<int64_t>(run.audio.size()), config).size());
}

// The generated Parakeet set reads one word per burst of tone.
TEST(SlidingWindowStream, ShortRecordingThroughTheGeneratedParakeetSet) {
  const auto folder = parlune::testing::testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
  SlidingWindowAsrManager manager(Config::streaming());
  manager.loadModels(AsrModels::loadLocal(folder, AsrModelVersion::v3));
  manager.startStreaming(AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  std::vector<float> audio(4 * 16000, 0.0f);
  for (double start : {0.5, 1.5, 2.5}) {
    for (auto i = static_cast<size_t>(start * 16000); i < static_cast<size_t>((start + 0.4) * 16000); ++i) {
      audio[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
    }
  }
  testing::streamInRandomBuffers(manager, audio, 9, 4096);
  EXPECT_EQ(manager.finish(), "hello from parlune");
  const auto all = testing::drain(*updates);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text, "hello from parlune");
  EXPECT_FALSE(all[0].isConfirmed);  // 4 s is too little context
  EXPECT_EQ(manager.volatileTranscript(), "hello from parlune");
  EXPECT_EQ(manager.confirmedTranscript(), "");
}

}  // namespace
}  // namespace sonalith
