/*
 * The fixture holds one diarizer per test, made by the factory and checked for availability before
 * each body runs. segmentsBySlot flattens a timeline into per-slot lists that compare with ==, and
 * options builds process options. The tests drive queueing, whole-recording runs, enrolment,
 * reset, finalize and cleanup, mostly comparing a run against a snapshot or against a freshly made
 * diarizer. REGISTER_TYPED_TEST_SUITE_P names every test, so a factory's INSTANTIATE line runs
 * them all.
 */
#pragma once

// What every streaming diarizer promises its callers, as typed tests over a factory. A diarizer's
// test includes this header once and instantiates the suite:
//
//   struct MyFactory {
//     static std::unique_ptr<sonalith::Diarizer> make();  // initialized with its models
//     static std::vector<float> speech();        // one person talking, at targetSampleRate,
//                                                // long enough to enrol them
//     static std::vector<float> conversation();  // speech over several model chunks, at targetSampleRate
//     static std::vector<float> silence();       // audio the model hears no speaker in
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, DiarizerContract, ::testing::Types<MyFactory>);

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/Diarizer/Timeline/Diarizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// The fixture is a dependent base of each typed test, so test bodies reach its members through
// this->.
template <class Factory>
class DiarizerContract : public ::testing::Test {
 protected:
  void SetUp() override {
    diarizer = Factory::make();
    // ASSERT inside SetUp keeps the test body from running with a null or unavailable diarizer.
    ASSERT_TRUE(diarizer);
    ASSERT_TRUE(diarizer->isAvailable());
  }

  // Every slot's segments (frames only), finalized and tentative, slot by slot.
  static std::vector<std::vector<sonalith::DiarizerSegment>> segmentsBySlot(const sonalith::DiarizerTimeline& t) {
    // There is one list per slot up to speakerCapacity, empty for slots without a speaker, so two
    // timelines compare equal only when the same slots hold the same segments. out.at throws for a
    // slot at or past capacity.
    std::vector<std::vector<sonalith::DiarizerSegment>> out(static_cast<size_t>(t.speakerCapacity()));
    for (const auto& [slot, speaker] : t.speakers()) {
      auto& list = out.at(static_cast<size_t>(slot));
      // Finalized segments precede tentative ones in each list, so comparisons depend on that
      // order too.
      for (const auto& s : speaker->finalizedSegments()) list.push_back(s);
      for (const auto& s : speaker->tentativeSegments()) list.push_back(s);
    }
    return out;
  }

  // With keeping left unset, no choice about enrolled speakers is passed. finalize defaults to
  // true, and the whole-recording tests rely on it to see no tentative frames afterwards.
  static sonalith::DiarizerProcessOptions options(std::optional<bool> keeping = std::nullopt, bool finalize = true) {
    sonalith::DiarizerProcessOptions o;
    o.keepingEnrolledSpeakers = keeping;
    o.finalizeOnCompletion = finalize;
    return o;
  }

  std::unique_ptr<sonalith::Diarizer> diarizer;
};

TYPED_TEST_SUITE_P(DiarizerContract);

TYPED_TEST_P(DiarizerContract, ProcessWithoutQueuedAudioGivesNothing) {
  auto& d = *this->diarizer;
  // Before any audio, both the queue-only form and the empty-span form must return nullopt, and no
  // frames are counted.
  EXPECT_EQ(d.process(), std::nullopt);
  EXPECT_EQ(d.process(std::span<const float>{}), std::nullopt);
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_EQ(d.timeline()->numFrames(), 0);

  d.addAudio(TypeParam::conversation());
  ASSERT_TRUE(d.process());
  const int64_t frames = d.timeline()->numFrames();
  EXPECT_GT(frames, 0);
  // A process with nothing newly queued returns nullopt, and queuing an empty span queues nothing.
  EXPECT_EQ(d.process(), std::nullopt);  // everything that could run has run
  d.addAudio(std::span<const float>{});
  EXPECT_EQ(d.process(), std::nullopt);
  EXPECT_EQ(d.timeline()->numFrames(), frames);
}

TYPED_TEST_P(DiarizerContract, FinalizingTwiceChangesNothingTheSecondTime) {
  auto& d = *this->diarizer;
  d.process(TypeParam::conversation());
  d.finalizeSession();
  const auto timeline = d.timeline();
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  const int64_t frames = timeline->numFrames();
  const int64_t processed = d.numFramesProcessed();
  const auto segments = this->segmentsBySlot(*timeline);
  EXPECT_GT(frames, 0);

  // The second finalize returns nullopt and leaves frames, the processed count and the segments as
  // they were.
  EXPECT_EQ(d.finalizeSession(), std::nullopt);
  EXPECT_EQ(timeline->numFrames(), frames);
  EXPECT_EQ(d.numFramesProcessed(), processed);
  EXPECT_EQ(this->segmentsBySlot(*d.timeline()), segments);
}

TYPED_TEST_P(DiarizerContract, ResetEmptiesTheTimelineAndStartsAFreshSession) {
  auto& d = *this->diarizer;
  d.process(TypeParam::conversation());
  d.finalizeSession();
  d.timeline()->upsertSpeaker("Ann", std::nullopt);
  // segmentsBySlot ignores names and gives segmentless slots empty lists, so the named record does
  // not change what the new session is compared with.
  const auto first = this->segmentsBySlot(*d.timeline());

  d.reset();
  EXPECT_EQ(d.timeline()->numFrames(), 0);
  EXPECT_TRUE(d.timeline()->speakers().empty());
  EXPECT_EQ(d.numFramesProcessed(), 0);
  EXPECT_TRUE(d.isAvailable());

  // The same audio in the new session gives the same segments from frame 0.
  d.process(TypeParam::conversation());
  d.finalizeSession();
  // The same audio after a reset must reproduce the first session's segments slot for slot, so
  // nothing carries across a reset into the segments.
  EXPECT_EQ(this->segmentsBySlot(*d.timeline()), first);
}

TYPED_TEST_P(DiarizerContract, ProcessCompleteDropsOrKeepsTheRecordsOfTheLastRecording) {
  auto& d = *this->diarizer;
  // With keeping unset, the first run must return a finished timeline with at least one speaker
  // record.
  auto timeline = d.processComplete(TypeParam::conversation(), std::nullopt, this->options());
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  const auto firstRecords = timeline->speakers();
  ASSERT_FALSE(firstRecords.empty());

  // Absent: after a recording with segments the records go.
  timeline = d.processComplete(TypeParam::speech(), std::nullopt, this->options());
  for (const auto& [slot, speaker] : timeline->speakers()) {
    // After a recording that produced segments, with keeping unset, no speaker handle of the new
    // timeline may equal any of the earlier ones.
    for (const auto& [oldSlot, old] : firstRecords) EXPECT_NE(speaker, old) << "slot " << slot;
  }

  // Kept: names and slots stay, the segments are those of the new recording alone.
  for (const auto& [slot, speaker] : timeline->speakers()) {
    // Each slot is named after its index, so the kept run can check name and index slot by slot.
    timeline->upsertSpeaker("Named " + std::to_string(slot), slot);
  }
  const auto named = timeline->speakers();
  ASSERT_FALSE(named.empty());
  // options(true) keeps enrolled speakers, so every named record must survive in its slot.
  timeline = d.processComplete(TypeParam::conversation(), std::nullopt, this->options(true));
  const auto kept = timeline->speakers();
  for (const auto& [slot, speaker] : named) {
    ASSERT_TRUE(kept.contains(slot)) << "slot " << slot;
    EXPECT_EQ(kept.at(slot)->name(), "Named " + std::to_string(slot));
    EXPECT_EQ(kept.at(slot)->index(), slot);
  }
  auto fresh = TypeParam::make();
  // A fresh diarizer with keeping false sets the expected segments: keeping changes names and
  // slots, but not the segments of the new recording.
  const auto alone = fresh->processComplete(TypeParam::conversation(), std::nullopt, this->options(false));
  EXPECT_EQ(this->segmentsBySlot(*timeline), this->segmentsBySlot(*alone));
}

TYPED_TEST_P(DiarizerContract, ProcessCompleteReportsProgressAndStopsWhenAsked) {
  auto& d = *this->diarizer;
  const auto audio = TypeParam::conversation();
  std::vector<std::array<int64_t, 3>> reports;
  auto o = this->options();
  // The checks below require total to equal the input's sample count, processed never to exceed
  // total or to fall back, and the third value to rise with every report.
  o.progressCallback = [&](int64_t processed, int64_t total, int64_t chunks) {
    reports.push_back({processed, total, chunks});
  };
  d.processComplete(audio, std::nullopt, o);
  ASSERT_FALSE(reports.empty());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i][1], static_cast<int64_t>(audio.size()));
    EXPECT_LE(reports[i][0], reports[i][1]);
    if (i > 0) {
      EXPECT_GE(reports[i][0], reports[i - 1][0]);
      EXPECT_GT(reports[i][2], reports[i - 1][2]);
    }
  }

  std::stop_source stop;
  // The token is stopped before the call, so processComplete must throw CancellationError.
  stop.request_stop();
  auto cancelled = this->options();
  cancelled.stopToken = stop.get_token();
  EXPECT_THROW(d.processComplete(audio, std::nullopt, cancelled), sonalith::CancellationError);
}

TYPED_TEST_P(DiarizerContract, AnAudioFileGivesWhatItsSamplesGive) {
  auto& d = *this->diarizer;
  const TempDir dir("diarizer-contract");
  const auto path = dir / "speech.wav";
  // Without a target rate, the WAV is written and read back at 16000 Hz.
  const auto rate = static_cast<double>(d.targetSampleRate().value_or(16000));
  const auto bytes = sonalith::AudioWAV::data(TypeParam::conversation(), rate, false);
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // These samples come from the same file the path overload reads, so both calls see the
  // converter's output.
  const auto samples = sonalith::AudioConverter(rate).resampleAudioFile(path);

  // options(false) keeps no speakers, so the second call does not inherit the first call's
  // records.
  const auto fromFile = this->segmentsBySlot(*d.processComplete(path, this->options(false)));
  const auto fromSamples = this->segmentsBySlot(*d.processComplete(samples, std::nullopt, this->options(false)));
  EXPECT_EQ(fromFile, fromSamples);
}

TYPED_TEST_P(DiarizerContract, EnrolmentNamesOneSlotAndLeavesTheTimelineAtFrameZero) {
  auto& d = *this->diarizer;
  // Silence yields nullptr, because no speaker is heard in it.
  EXPECT_EQ(d.enrollSpeaker(TypeParam::silence(), std::nullopt, "Nobody", false), nullptr);

  const auto ann = d.enrollSpeaker(TypeParam::speech(), std::nullopt, "Ann", false);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->name(), "Ann");
  EXPECT_FALSE(ann->hasSegments());
  EXPECT_EQ(d.timeline()->numFrames(), 0);
  const auto speakers = d.timeline()->speakers();
  ASSERT_TRUE(speakers.contains(ann->index()));
  EXPECT_EQ(speakers.at(ann->index()), ann);

  // The same voice picks the same slot, which now has a name.
  EXPECT_EQ(d.enrollSpeaker(TypeParam::speech(), std::nullopt, "Bea", false), nullptr);
  EXPECT_EQ(ann->name(), "Ann");
  const auto bea = d.enrollSpeaker(TypeParam::speech(), std::nullopt, "Bea", true);
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->index(), ann->index());
  EXPECT_EQ(bea->name(), "Bea");
}

TYPED_TEST_P(DiarizerContract, WithoutModelsNothingRunsAndTheTimelineStays) {
  auto& d = *this->diarizer;
  d.process(TypeParam::conversation());
  // cleanup drops the models. Every audio entry point must then throw, while the timeline already
  // built keeps its frames.
  d.cleanup();
  EXPECT_FALSE(d.isAvailable());
  const auto timeline = d.timeline();
  const int64_t frames = timeline->numFrames();
  EXPECT_ANY_THROW(d.process(TypeParam::conversation()));
  EXPECT_ANY_THROW(d.processComplete(TypeParam::conversation(), std::nullopt, this->options()));
  EXPECT_ANY_THROW(d.enrollSpeaker(TypeParam::speech(), std::nullopt, "Ann", true));
  EXPECT_EQ(timeline->numFrames(), frames);
}

// Bad audio at any entry point is refused with its time or rate, and the session goes on as if
// the call had not been made.
TYPED_TEST_P(DiarizerContract, UnusableAudioIsRefusedAndTheSessionKeepsWhatItHad) {
  using sonalith::AudioInputError;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  auto& d = *this->diarizer;
  const auto target = static_cast<double>(d.targetSampleRate().value_or(16000));
  const auto conversation = TypeParam::conversation();
  // Splitting the conversation puts the refused calls mid-session, between a committed first half
  // and the rest.
  const auto half = std::span(conversation).first(conversation.size() / 2);
  const auto rest = std::span(conversation).subspan(conversation.size() / 2);

  struct Bad {
    std::string name;
    std::vector<float> samples;
    std::optional<double> rate;
    AudioInputError::Kind kind;
    double value;  // seconds, or the refused rate
  };
  const auto withAt = [&](float value, std::size_t at) {
    auto samples = TypeParam::speech();
    samples.at(at) = value;
    return samples;
  };
  // A non-finite sample reports its time in seconds: index 4000 at 8000 Hz is 0.5 s, and index
  // target / 10 is 0.1 s. A refused rate reports the rate itself, for 1, 999, 10^12 and infinity
  // alike.
  const std::vector<Bad> rows = {
      {"NaN at the start", withAt(nan, 0), std::nullopt, AudioInputError::Kind::nonFiniteSample, 0.0},
      {"+inf at 0.1 s", withAt(inf, std::size_t(target / 10)), std::nullopt, AudioInputError::Kind::nonFiniteSample,
       0.1},
      {"-inf at 8 kHz", withAt(-inf, 4000), 8000.0, AudioInputError::Kind::nonFiniteSample, 0.5},
      {"1 Hz", TypeParam::speech(), 1.0, AudioInputError::Kind::unsupportedSampleRate, 1.0},
      {"999 Hz", TypeParam::speech(), 999.0, AudioInputError::Kind::unsupportedSampleRate, 999.0},
      {"10^12 Hz", TypeParam::speech(), 1e12, AudioInputError::Kind::unsupportedSampleRate, 1e12},
      {"infinite rate", TypeParam::speech(), double(inf), AudioInputError::Kind::unsupportedSampleRate, double(inf)},
  };
  // A call that returns fails the test through ADD_FAILURE. Any exception other than
  // AudioInputError escapes the lambda and fails the test as well.
  const auto expectRefused = [](const Bad& row, const std::function<void()>& call, const char* entry) {
    try {
      call();
      ADD_FAILURE() << entry << " accepted " << row.name;
    } catch (const AudioInputError& error) {
      EXPECT_EQ(error.kind(), row.kind) << entry << ", " << row.name;
      EXPECT_DOUBLE_EQ(error.value(), row.value) << entry << ", " << row.name;
    }
  };

  // reference gets only the good halves, so after the rest it shows what the session would hold
  // had the refused calls never been made.
  auto reference = TypeParam::make();
  reference->process(half);
  d.process(half);
  const int64_t processed = d.numFramesProcessed();
  const auto committed = this->segmentsBySlot(*d.timeline());
  for (const auto& row : rows) {
    expectRefused(row, [&] { d.addAudio(row.samples, row.rate); }, "addAudio");
    expectRefused(row, [&] { d.process(row.samples, row.rate); }, "process");
    expectRefused(row, [&] { d.processComplete(row.samples, row.rate, this->options()); }, "processComplete");
    expectRefused(row, [&] { d.enrollSpeaker(row.samples, row.rate, "Ann", true); }, "enrollSpeaker");
    // After each row has been refused at all four entry points, the processed count and the
    // segments must match the snapshot. This also requires a refused addAudio to queue nothing.
    EXPECT_EQ(d.numFramesProcessed(), processed) << row.name;
    EXPECT_EQ(this->segmentsBySlot(*d.timeline()), committed) << row.name;
  }
  d.process(rest);
  d.finalizeSession();
  reference->process(rest);
  reference->finalizeSession();
  EXPECT_EQ(this->segmentsBySlot(*d.timeline()), this->segmentsBySlot(*reference->timeline()));
}

// The progress callback may call back into the diarizer, its one setter reset() included; the
// whole-recording call still returns.
TYPED_TEST_P(DiarizerContract, TheProgressCallbackMayCallTheDiarizer) {
  auto& d = *this->diarizer;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"readers",
       [&] {
         EXPECT_TRUE(d.isAvailable());
         d.numFramesProcessed();
         d.timeline()->numFrames();
       }},
      {"reset", [&] { d.reset(); }},
      {"enrollSpeaker", [&] { d.enrollSpeaker(TypeParam::speech(), std::nullopt, "Ada", true); }},
  };
  for (const auto& [name, call] : calls) {
    auto o = this->options();
    int reports = 0;
    o.progressCallback = [&](int64_t, int64_t, int64_t) {
      // Only the first report runs the call, so each reader call, reset or enrolment happens once
      // mid-run; processComplete must still return a timeline.
      if (reports++ == 0) call();
    };
    EXPECT_TRUE(d.processComplete(TypeParam::conversation(), std::nullopt, o)) << name;
    EXPECT_GT(reports, 0) << name;
  }
  // Models dropped from the callback: the call returns or refuses the chunks still to come.
  auto o = this->options();
  // Every report calls cleanup. The run may return or throw any std::exception, and only
  // unavailability afterwards is required.
  o.progressCallback = [&](int64_t, int64_t, int64_t) { d.cleanup(); };
  try {
    d.processComplete(TypeParam::conversation(), std::nullopt, o);
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(d.isAvailable());
}

// A reset from the progress callback takes effect from the next chunk: the run goes on to the end
// of the recording and hands back the diarizer's timeline, filled from the chunks after the reset.
// A cleanup there ends the run with the diarizer's error.
TYPED_TEST_P(DiarizerContract, AResetFromTheProgressCallbackHoldsFromTheNextChunkAndACleanupEndsTheRun) {
  auto& d = *this->diarizer;
  const auto audio = TypeParam::conversation();
  auto counting = this->options();
  int chunks = 0;
  counting.progressCallback = [&](int64_t, int64_t, int64_t) { ++chunks; };
  d.processComplete(audio, std::nullopt, counting);
  // The reset case below expects one report per chunk, and at least two chunks are needed for any
  // chunk to follow the reset.
  ASSERT_GE(chunks, 2);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {{"reset", [&] { d.reset(); }}, {"cleanup", [&] { d.cleanup(); }}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto o = this->options();
    int reports = 0;
    o.progressCallback = [&](int64_t, int64_t, int64_t) {
      if (reports++ == 0) change.apply();
    };
    if (std::string_view(change.name) == "reset") {
      const auto timeline = d.processComplete(audio, std::nullopt, o);
      // A reset at the first report still lets the run report every chunk and return the
      // diarizer's current, finalized timeline.
      EXPECT_EQ(reports, chunks);
      ASSERT_TRUE(timeline);
      EXPECT_EQ(timeline, d.timeline());
      EXPECT_GT(timeline->numFrames(), 0);
      EXPECT_EQ(timeline->numTentativeFrames(), 0);
    } else {
      EXPECT_ANY_THROW(d.processComplete(audio, std::nullopt, o));
      // A cleanup at the first report must end the run: the call throws, and no second report
      // comes.
      EXPECT_EQ(reports, 1);
      EXPECT_FALSE(d.isAvailable());
    }
  }
}

// Every TYPED_TEST_P of the suite has to appear here, or GoogleTest reports the suite as wrongly
// registered.
REGISTER_TYPED_TEST_SUITE_P(DiarizerContract, ProcessWithoutQueuedAudioGivesNothing,
                            FinalizingTwiceChangesNothingTheSecondTime, ResetEmptiesTheTimelineAndStartsAFreshSession,
                            ProcessCompleteDropsOrKeepsTheRecordsOfTheLastRecording,
                            ProcessCompleteReportsProgressAndStopsWhenAsked, AnAudioFileGivesWhatItsSamplesGive,
                            EnrolmentNamesOneSlotAndLeavesTheTimelineAtFrameZero,
                            WithoutModelsNothingRunsAndTheTimelineStays,
                            UnusableAudioIsRefusedAndTheSessionKeepsWhatItHad,
                            TheProgressCallbackMayCallTheDiarizer,
                            AResetFromTheProgressCallbackHoldsFromTheNextChunkAndACleanupEndsTheRun);

}  // namespace parlune::testing
