/*
 * Exercises the LS-EEND diarizer end to end on the generated models. It checks accuracy on random
 * timelines at 16 and 48 kHz, and that one call, many pieces, a whole buffer or a WAV file give
 * the same frames. It also covers the delayed frames dropped after each reset, a progress callback
 * that loads a model, drops it or resets mid-run, behaviour without a model, and enrolment that
 * succeeds or is refused. A scripted FailingModel with the 500 ms geometry counts its calls so
 * that one chosen call returns a malformed state, and the test then checks recovery from that
 * failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using parlune::testing::hypothesis;
using parlune::testing::lseendModel;
using parlune::testing::quietStartTimeline;
using parlune::testing::SpeakerTurn;
using parlune::testing::streamInPieces;
using parlune::testing::voiceAudio;
using sonalith::LSEENDDiarizer;

// One row of the accuracy test: the model step, the sample rate the audio is made and fed at, and
// a seed used both for the random timeline and for the sizes of the streamed pieces.
struct TruthCase {
  const char* step;
  double rate;
  uint32_t seed;
};

class LSEENDTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(LSEENDTruth, RandomTimelinesScoreBelowTwoPercentWithoutConfusion) {
  const auto& c = GetParam();
  // Forty seconds of random turns shifted behind a silent first second, so the truth and the
  // generated audio share one clock.
  const auto truth = quietStartTimeline(c.seed, 40);
  LSEENDDiarizer d(lseendModel(c.step));
  streamInPieces(d, voiceAudio(truth.turns(), truth.seconds(), c.rate), c.rate, c.seed);
  d.finalizeSession();
  // The hypothesis labels each slot by its name or "slot N", so a voice whose frames land in a
  // second slot counts as confusion, which must stay at zero on top of the 2% DER bound.
  const auto result = sonalith::DiarizationDER::compute(truth.truth(), hypothesis(*d.timeline()), 0.01, 0.25);
  EXPECT_LT(result.der, 0.02) << "miss " << result.miss << " false alarm " << result.falseAlarm;
  EXPECT_EQ(result.confusion, 0);
}

// Each step runs at 16 kHz and at 48 kHz; the 48 kHz rows feed audio that the diarizer has to
// bring to the model's 16 kHz.
INSTANTIATE_TEST_SUITE_P(Models, LSEENDTruth,
                         ::testing::Values(TruthCase{"100ms", 16000, 1}, TruthCase{"500ms", 16000, 2},
                                           TruthCase{"100ms", 48000, 3}, TruthCase{"500ms", 48000, 4}),
                         [](const auto& info) {
                           // Row names join the step and the truncated rate, for example
                           // "step500ms_48000".
                           return std::string("step") + info.param.step + "_" +
                                  std::to_string(static_cast<int>(info.param.rate));
                         });

// Eight seconds in which voice 0, voice 1 and voice 0 again speak with gaps between them, so a
// speaker returns after another.
std::vector<float> conversation() {
  return voiceAudio({{0, 1.0, 3.0}, {1, 3.5, 5.5}, {0, 6.0, 7.0}}, 8.0, 16000);
}

// Every way of feeding must reproduce the frames of a single process call followed by
// finalizeSession.
TEST(LSEENDDiarizer, OneCallOrManyAndWholeRecordingsGiveTheSameFrames) {
  for (const char* step : {"100ms", "500ms"}) {
    SCOPED_TRACE(step);
    const auto audio = conversation();
    LSEENDDiarizer once(lseendModel(step));
    once.process(audio);
    once.finalizeSession();
    const auto expected = once.timeline()->finalizedPredictions();

    LSEENDDiarizer pieces(lseendModel(step));
    // Pieces of 1 to 3000 samples drawn with seed 7, so chunk boundaries fall at arbitrary sample
    // offsets.
    streamInPieces(pieces, audio, 16000, 7, 3000);
    pieces.finalizeSession();
    EXPECT_EQ(pieces.timeline()->finalizedPredictions(), expected);

    LSEENDDiarizer whole(lseendModel(step));
    // The same `whole` diarizer is then reused for the file path, so each processComplete must
    // start its own session rather than append to the last one.
    EXPECT_EQ(whole.processComplete(audio, std::nullopt, {})->finalizedPredictions(), expected);

    const parlune::testing::TempDir dir("lseend-file");
    const auto path = dir / "conversation.wav";
    const auto bytes = sonalith::AudioWAV::data(audio, 16000, false);
    parlune::testing::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(whole.processComplete(path, {})->finalizedPredictions(), expected);
  }
}

// With delay d, the processed count is the fed count minus d, floored at zero; the reset must
// bring the delay back for the second session.
TEST(LSEENDDiarizer, DropsTheDelayedFramesOnceAfterEachReset) {
  for (const char* step : {"100ms", "500ms"}) {
    SCOPED_TRACE(step);
    LSEENDDiarizer d(lseendModel(step));
    const auto& m = d.model()->metadata();
    const auto audio = conversation();
    for (int session = 0; session < 2; ++session) {
      for (size_t at = 0; at < audio.size(); at += 4000) {
        // Fixed 4000-sample pieces; the last one is cut to what is left of the 128000 samples.
        d.process(std::span(audio).subspan(at, std::min<size_t>(4000, audio.size() - at)));
        const int64_t fed = d.framesFedToModel();
        // With the 500 ms model's delay of two frames, 10 fed frames report 8 processed, and 0 or
        // 1 fed frames report 0.
        EXPECT_EQ(d.numFramesProcessed(), std::max<int64_t>(0, fed - m.convDelay)) << fed;
      }
      EXPECT_GT(d.framesFedToModel(), 0);
      d.finalizeSession();
      // The drained silence brings every frame of the audio out.
      EXPECT_GE(d.numFramesProcessed(), static_cast<int64_t>(audio.size()) / 1600);
      // A second finalize with nothing new fed has nothing to return.
      EXPECT_EQ(d.finalizeSession(), std::nullopt);
      // Reset zeroes the fed counter, so the next session's first pieces again report nothing
      // until the delay is covered.
      d.reset();
      EXPECT_EQ(d.framesFedToModel(), 0);
    }
  }
}

// A progress callback that loads another model ends the run after the chunk it reported, the
// diarizer then working on the new model; one that drops the model ends the run with its error.
TEST(LSEENDDiarizer, AProgressCallbackMayLoadOrDropTheModel) {
  const auto audio = voiceAudio({{0, 0.5, 3.0}, {1, 3.5, 6.0}}, 6.5, 16000);
  for (const bool load : {true, false}) {
    SCOPED_TRACE(load ? "initialize" : "cleanup");
    LSEENDDiarizer d(lseendModel("100ms"));
    sonalith::DiarizerProcessOptions options;
    int reports = 0;
    // The callback acts only on the first report; `reports` keeps counting so the test can see
    // that no second report came.
    options.progressCallback = [&](int64_t, int64_t, int64_t) {
      if (reports++ > 0) return;
      if (load) {
        d.initialize(lseendModel("500ms"));
      } else {
        d.cleanup();
      }
    };
    if (load) {
      // Loading a model from the callback still ends the run with a result.
      EXPECT_TRUE(d.processComplete(audio, 16000.0, options));
    } else {
      try {
        d.processComplete(audio, 16000.0, options);
        // Reaching this line means the run went past the chunk after the model was cleaned up.
        ADD_FAILURE() << "the run went on without a model";
      } catch (const sonalith::LSEENDError& e) {
        EXPECT_EQ(e.code(), sonalith::LSEENDError::Code::notInitialized);
      }
    }
    EXPECT_EQ(reports, 1);
    // cleanup leaves the diarizer without a model, while initialize leaves one available.
    EXPECT_EQ(d.isAvailable(), load);
    if (load) {
      // After the run ended early, a later run on the newly loaded model goes through.
      EXPECT_TRUE(d.processComplete(audio, 16000.0, {}));
    }
  }
}

// A model installed from the progress callback of processComplete holds from the next call: the
// run ends after the chunk it reported, hands back its own timeline and leaves the new session
// open, so a later stream comes out as after the same call made between calls.
TEST(LSEENDDiarizer, AModelLoadedFromTheProgressCallbackLeavesTheNextStreamAsBetweenCalls) {
  const auto audio = voiceAudio({{0, 0.5, 3.0}, {1, 3.5, 6.0}}, 6.5, 16000);
  const auto next = conversation();
  // The reference diarizer is switched to the 500 ms model between calls; its output for `next` is
  // what the diarizer switched from inside the callback must reproduce.
  LSEENDDiarizer between(lseendModel("100ms"));
  between.initialize(lseendModel("500ms"));
  between.process(next);
  between.finalizeSession();
  const auto expected = between.timeline()->finalizedPredictions();
  ASSERT_FALSE(expected.empty());

  LSEENDDiarizer d(lseendModel("100ms"));
  // The timeline pointer is taken before the run so the test can check which timeline the run
  // hands back.
  const auto before = d.timeline();
  sonalith::DiarizerProcessOptions options;
  int reports = 0;
  options.progressCallback = [&](int64_t, int64_t, int64_t) {
    // Only the first report installs the new model; later reports would reinitialize again.
    if (reports++ == 0) d.initialize(lseendModel("500ms"));
  };
  const auto run = d.processComplete(audio, 16000.0, options);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(run.get(), before.get());  // the run's own timeline, not a new model's
  // The diarizer sits on a fresh, unfinalized session of the new model: nothing fed and no
  // finalized frames.
  EXPECT_FALSE(d.isFinalized());
  EXPECT_EQ(d.framesFedToModel(), 0);
  EXPECT_EQ(d.timeline()->numFinalizedFrames(), 0);
  d.process(next);
  d.finalizeSession();
  // Streaming `next` now must match the reference that switched models between calls.
  EXPECT_EQ(d.timeline()->finalizedPredictions(), expected);
}

// A reset from the progress callback starts the session again at the next chunk: the run goes on
// over the rest of the recording from a fresh state, its delayed frames dropped once more, and the
// timeline holds only the new session's frames, finalized.
TEST(LSEENDDiarizer, AResetFromTheProgressCallbackStartsTheSessionAgainAtTheNextChunk) {
  const auto audio = voiceAudio({{0, 0.5, 3.0}, {1, 3.5, 6.0}}, 6.5, 16000);
  for (const char* step : {"100ms", "500ms"}) {
    SCOPED_TRACE(step);
    // A reference run only counts reports, to learn how many chunks the recording makes and how
    // many frames a full run finalizes.
    LSEENDDiarizer whole(lseendModel(step));
    int wholeReports = 0;
    sonalith::DiarizerProcessOptions counting;
    counting.progressCallback = [&](int64_t, int64_t, int64_t) { ++wholeReports; };
    const int64_t wholeFrames = whole.processComplete(audio, 16000.0, counting)->numFinalizedFrames();
    // chunkSize counts model frames per chunk, for example 5 for the 500 ms model.
    const int64_t chunkFrames = whole.model()->metadata().chunkSize;
    // More than two chunks are needed so that a reset after the first one leaves a run to observe.
    ASSERT_GT(wholeReports, 2);

    LSEENDDiarizer d(lseendModel(step));
    // Slot 0 is named "Ann" and the run keeps enrolled speakers, so any loss of the name can only
    // come from the reset.
    d.timeline()->upsertSpeaker("Ann", 0);
    sonalith::DiarizerProcessOptions options;
    options.keepingEnrolledSpeakers = true;
    int reports = 0;
    options.progressCallback = [&](int64_t, int64_t, int64_t) {
      // Reset on the first report only; resetting later would throw away more than one chunk.
      if (reports++ == 0) d.reset();
    };
    const auto run = d.processComplete(audio, 16000.0, options);
    // The run does not stop at the reset: it reports every chunk that the undisturbed run
    // reported.
    EXPECT_EQ(reports, wholeReports);
    EXPECT_EQ(run, d.timeline());
    EXPECT_TRUE(d.isFinalized());
    // Only the first chunk's frames are lost. With the 500 ms model this gives the undisturbed
    // count minus 5.
    EXPECT_EQ(run->numFinalizedFrames(), wholeFrames - chunkFrames);
    // The reset clears the name even though the options keep enrolled speakers.
    for (const auto& [slot, speaker] : run->speakers()) EXPECT_NE(speaker->name(), "Ann") << slot;
  }
}

TEST(LSEENDDiarizer, WithoutAModelOnlyEmptyAudioIsAccepted) {
  LSEENDDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  // Before a model is loaded, the timeline has one slot and 0.1 s frames.
  EXPECT_EQ(d.timeline()->speakerCapacity(), 1);
  EXPECT_FLOAT_EQ(d.timeline()->config().frameDurationSeconds(), 0.1f);
  // An empty span is accepted without a model, while any samples make addAudio throw.
  EXPECT_NO_THROW(d.addAudio(std::span<const float>{}));
  const std::vector<float> samples(100);
  EXPECT_THROW(d.addAudio(samples), sonalith::LSEENDError);
  EXPECT_THROW(d.process(), sonalith::LSEENDError);
  EXPECT_THROW(d.finalizeSession(), sonalith::LSEENDError);
  // Reset must not throw when there is no model.
  d.reset();

  d.initialize(lseendModel("500ms"));
  EXPECT_TRUE(d.isAvailable());
  // Loading the 500 ms model sets four speakers and grows the timeline's capacity to match.
  EXPECT_EQ(d.numSpeakers(), 4);
  EXPECT_EQ(d.targetSampleRate(), 16000);
  // The rate is compared with 1 over the float 0.1f, widened to double, because that is the value
  // the frame duration carries.
  EXPECT_DOUBLE_EQ(*d.modelFrameHz(), 1.0 / static_cast<double>(0.1f));
  EXPECT_EQ(d.timeline()->speakerCapacity(), 4);
}

TEST(LSEENDEnrolment, ANamedVoiceKeepsItsSlotAndNameInTheNextSession) {
  LSEENDDiarizer d(lseendModel("500ms"));
  // Bea is enrolled first, so she holds the first slot; Ann is heard first in the session.
  const auto bea = d.enrollSpeaker(voiceAudio({{1, 0.5, 2.5}}, 3.0, 16000), std::nullopt, "Bea", false);
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->index(), 0);
  d.process(voiceAudio({{0, 1.0, 3.0}, {1, 3.5, 5.5}}, 6.5, 16000));
  d.finalizeSession();
  const auto speakers = d.timeline()->speakers();
  ASSERT_TRUE(speakers.contains(0));
  ASSERT_TRUE(speakers.contains(1));
  // Bea's slot receives voice 1, whose turn starts at 3.5 s, even though voice 0 is heard first;
  // each start is checked within 0.15 s.
  EXPECT_EQ(speakers.at(0)->name(), "Bea");
  ASSERT_EQ(speakers.at(0)->finalizedSegments().size(), 1u);
  EXPECT_NEAR(speakers.at(0)->finalizedSegments()[0].startTime(), 3.5, 0.15);
  ASSERT_EQ(speakers.at(1)->finalizedSegments().size(), 1u);
  EXPECT_NEAR(speakers.at(1)->finalizedSegments()[0].startTime(), 1.0, 0.15);
}

// A refused enrolment row: the name used for the test, the turns of the enrolment audio, and the
// overwrite flag.
struct RefusalCase {
  const char* name;
  std::vector<SpeakerTurn> enrolment;  // after the live audio, whose voice 0 holds slot 0 as "Ann"
  bool overwrite;
};

class LSEENDEnrolmentRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LSEENDEnrolmentRefusal, LeavesTheNextChunkAsWithoutTheCall) {
  const auto& c = GetParam();
  const auto live = voiceAudio({{0, 1.0, 2.0}}, 2.3, 16000);
  const auto next = voiceAudio({{0, 0.0, 0.5}, {2, 0.8, 2.0}}, 2.5, 16000);
  // Builds a diarizer that has processed the live clip and named slot 0 "Ann". When enrolment is
  // tried, it must be refused with nullptr.
  auto session = [&](bool enrol) {
    auto d = std::make_unique<LSEENDDiarizer>(lseendModel("500ms"));
    d->process(live);
    d->timeline()->upsertSpeaker("Ann", 0);
    if (enrol) {
      EXPECT_EQ(d->enrollSpeaker(voiceAudio(c.enrolment, 2.0, 16000), std::nullopt, "Bea", c.overwrite), nullptr);
    }
    return d;
  };
  const auto plain = session(false);
  const auto refused = session(true);
  // A refused enrolment must not touch the session: the fed count, the finalized frames, the next
  // process result and Ann's name all match the plain session.
  EXPECT_EQ(refused->framesFedToModel(), plain->framesFedToModel());
  EXPECT_EQ(refused->timeline()->finalizedPredictions(), plain->timeline()->finalizedPredictions());
  EXPECT_EQ(refused->process(next).has_value(), plain->process(next).has_value());
  EXPECT_EQ(refused->timeline()->finalizedPredictions(), plain->timeline()->finalizedPredictions());
  EXPECT_EQ(refused->timeline()->speakers().at(0)->name(), "Ann");
}

// The refused rows are: silence, which is refused even with overwrite allowed, and voice 0,
// already named Ann, without overwrite.
INSTANTIATE_TEST_SUITE_P(Rows, LSEENDEnrolmentRefusal,
                         ::testing::Values(RefusalCase{"silence", {}, true},
                                           RefusalCase{"namedSlotNoOverwrite", {{0, 0.3, 1.8}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Enrolment picks slot 1, the free slot, over Ann's named slot, even though the enrolment audio
// holds more of Ann's voice.
TEST(LSEENDEnrolment, AFreeSlotBeatsANamedOneWithMoreSpeech) {
  LSEENDDiarizer d(lseendModel("500ms"));
  d.process(voiceAudio({{0, 1.0, 2.0}}, 2.3, 16000));
  d.timeline()->upsertSpeaker("Ann", 0);
  // Ann speaks longer than the new voice, but her slot is named.
  const auto bea = d.enrollSpeaker(voiceAudio({{0, 0.2, 1.6}, {1, 1.7, 2.2}}, 2.5, 16000), std::nullopt, "Bea", false);
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->index(), 1);
  EXPECT_EQ(d.timeline()->speakers().at(0)->name(), "Ann");
  // A successful enrolment leaves an empty timeline and nothing fed, unlike the refused cases,
  // which keep the live session as it was.
  EXPECT_EQ(d.timeline()->numFrames(), 0);
  EXPECT_EQ(d.framesFedToModel(), 0);
}

}  // namespace

namespace {

// Joins the dimensions with "x", for example {1, 5, 4} gives "1x5x4"; an empty shape gives "".
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? "x" : "") + std::to_string(shape[i]);
  return out;
}

// A scripted LS-EEND model with the generated 500 ms geometry: slot 0 speaks in frames that the
// encoder and decoder counters (enc_scale, dec_scale, one step a call) pick, the other states
// pass through. The call numbered `failAt` advances its states but returns a malformed last state.
struct FailingModel {
  explicit FailingModel(const std::filesystem::path& folder) {
    const auto m = lseendModel("500ms")->metadata();
    const sonalith::LSEENDState shapes(m);
    const auto F32 = platform::MultiArrayDataType::Float32;
    parlune::testing::ScriptedModelSpec spec;
    // The model takes one chunk of mel features and a five-frame mask, and gives back five frames
    // of probabilities for four speakers.
    spec.inputs = {{"features", F32, shapeText({1, m.melFrames(), m.nMels})}, {"valid_mask", F32, "5"}};
    spec.outputs = {{"probs", F32, "1x5x4"}};
    // Each state shape comes from a freshly built LSEENDState, and each state is both an input and
    // a "_new" output of the same shape.
    const std::pair<const char*, const platform::MultiArray*> states[] = {
        {"enc_kv", &shapes.encRetKv},   {"enc_scale", &shapes.encRetScale}, {"enc_conv_cache", &shapes.encConvCache},
        {"cnn_window", &shapes.cnnWindow}, {"dec_kv", &shapes.decRetKv},  {"dec_scale", &shapes.decRetScale}};
    for (const auto& [name, array] : states) {
      spec.inputs.push_back({name, F32, shapeText(array->shape())});
      spec.outputs.push_back({std::string(name) + "_new", F32, shapeText(array->shape())});
    }
    // The config metadata lets LSEENDModel accept the bundle, which it refuses when the config is
    // missing.
    spec.metadata = {{"config", m.toJson()}};
    // The lambda captures copies of the shared pointers, so counting and a failAt set later on the
    // struct reach the script.
    auto calls = this->calls;
    auto failAt = this->failAt;
    scripted = std::make_unique<parlune::testing::ScriptedModel>(
        folder / "scripted.mlmodelc", spec, [calls, failAt](const platform::ScriptedCall& call) {
          // Calls are numbered from 1, and the count is shared by every model built from this
          // bundle.
          const int n = ++*calls;
          parlune::testing::ScriptedModel::Outputs out;
          for (const char* name : {"enc_kv", "enc_conv_cache", "cnn_window", "dec_kv"}) {
            out[std::string(name) + "_new"] = call.inputs.at(name).contiguousCopy();
          }
          // Each call adds one to both scales, so after k calls from a zeroed state each scale is
          // k.
          const float enc = static_cast<float>(call.inputs.at("enc_scale").value(0)) + 1;
          const float dec = static_cast<float>(call.inputs.at("dec_scale").value(0)) + 1;
          out["enc_scale_new"] = parlune::testing::arrayOf({1, 1}, {enc});
          // On the chosen call, dec_scale_new comes back 1x2 instead of 1x1, while every other
          // output is well formed.
          out["dec_scale_new"] = n == *failAt ? parlune::testing::arrayOf({1, 2}, {dec, dec})
                                              : parlune::testing::arrayOf({1, 1}, {dec});
          std::vector<float> probs(20, 0.0f);
          // Slot 0 is 0.9 unless (enc + dec + f) % 3 is 0. For the first call, enc = dec = 1, so
          // frames 0 to 4 give sums 2 to 6 and the values 0.9, 0.1, 0.9, 0.9, 0.1. Every other
          // slot stays 0.
          for (int f = 0; f < 5; ++f) probs[static_cast<size_t>(f * 4)] = (static_cast<int>(enc + dec) + f) % 3 ? 0.9f : 0.1f;
          out["probs"] = parlune::testing::arrayOf({1, 5, 4}, probs);
          return out;
        });
  }
  // Each call wraps the same scripted bundle in a new CPU-only model.
  std::shared_ptr<sonalith::LSEENDModel> model() const {
    return std::make_shared<sonalith::LSEENDModel>(scripted->bundle(), platform::ComputeUnits::cpuOnly);
  }

  // failAt starts at -1, which no call number reaches, so nothing fails until the test sets it.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<int> failAt = std::make_shared<int>(-1);
  std::unique_ptr<parlune::testing::ScriptedModel> scripted;
};

TEST(LSEENDDiarizer, AFailingChunkKeepsTheChunksBeforeItAndStaysQueued) {
  const parlune::testing::TempDir dir("lseend-failing");
  FailingModel failing(dir.path());
  const auto audio = conversation();
  // The reference runs before failAt is set, so all of its calls succeed.
  LSEENDDiarizer reference(failing.model());
  reference.process(audio);
  reference.finalizeSession();

  *failing.failAt = *failing.calls + 3;
  // failAt was set three calls past those the reference made, so this diarizer's third chunk is
  // the one that fails.
  LSEENDDiarizer d(failing.model());
  d.addAudio(audio);
  // The malformed state surfaces as the platform's ModelError, and the throw escapes process.
  EXPECT_THROW(d.process(), platform::ModelError);
  // Two chunks ran: their frames reached the timeline, and the state is that of two calls.
  EXPECT_EQ(d.numFramesProcessed(), 2 * 5 - 2);
  // Two chunks of five frames were fed, while the delay of two keeps the processed count at 8.
  EXPECT_EQ(d.framesFedToModel(), 10);
  EXPECT_EQ(d.session()->input().state().encRetScale.value(0), 2.0);
  EXPECT_EQ(d.session()->input().state().decRetScale.value(0), 2.0);
  // The failing chunk runs again, and the session ends as if nothing had failed.
  ASSERT_TRUE(d.process());
  d.finalizeSession();
  // The script's probabilities depend only on the scale values, so replaying from the restored
  // two-call state reproduces the reference frames.
  EXPECT_EQ(d.timeline()->finalizedPredictions(), reference.timeline()->finalizedPredictions());
}

}  // namespace
