/*
 * Checks the synthetic voices and random speaker timelines that other diarizer tests build their
 * audio from. The first test puts each voice's pitch on a bin of a 512-point transform at 16 kHz.
 * For three filter bank sizes, it confirms that the band table names the band with the most weight
 * at that bin. The second test draws 60 random timelines under varied options and checks turn
 * lengths, speaker alternation, overlap, the per-10-second voice cap and repeatability by seed.
 * The last two build fixed timelines and check the truth segments and the rendered audio.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace {

using parlune::testing::SpeakerTimeline;
using parlune::testing::SpeakerTimelineOptions;
using parlune::testing::speakerVoices;
using sonalith::AudioMelSpectrogram;

TEST(SpeakerVoices, TheTableAgreesWithThePackagesMelFilterBanks) {
  const auto& voices = speakerVoices();
  ASSERT_EQ(voices.size(), 8u);
  for (const auto& [name, nMels] : {std::pair{"mel128", 128}, std::pair{"mel80", 80}, std::pair{"mel23", 23}}) {
    const auto bank = AudioMelSpectrogram::createMelFilterbank(512, nMels, 16000, 0.0f, 8000.0f);
    // Starting at -2 lets the first voice pass the gap check even at band 0; after that, voices
    // must rise in band with at least one free band between neighbours.
    int previous = -2;
    for (const auto& v : voices) {
      // Bins are 16000 / 512 = 31.25 Hz wide, so a pitch passes the next check only if it is an
      // exact multiple of 31.25 Hz.
      const auto bin = std::size_t(std::lround(v.pitchHz / 31.25));
      EXPECT_DOUBLE_EQ(double(bin) * 31.25, v.pitchHz) << "on an FFT bin";
      // The comparison is strict, so the lowest of several equally weighted bands is the one kept.
      int best = 0;
      for (int b = 1; b < nMels; ++b) {
        if (bank[std::size_t(b)][bin] > bank[std::size_t(best)][bin]) best = b;
      }
      EXPECT_EQ(v.bands.at(name), best) << name << " " << v.label;
      EXPECT_GE(best - previous, 2) << name << ": neighbouring voices share or touch a band";
      previous = best;
    }
  }
}

TEST(SpeakerTimeline, RandomTimelinesKeepTheirRules) {
  for (uint32_t seed = 0; seed < 60; ++seed) {
    SpeakerTimelineOptions o;
    // Speaker counts cycle through 2 to 8; every third seed has no overlap, and odd seeds cap the
    // voices per 10 seconds at 2, 3 or 4.
    o.speakers = 2 + int(seed % 7);
    o.seconds = 90;
    o.overlapChance = seed % 3 == 0 ? 0.0 : 0.4;
    if (seed % 2) o.maxVoicesPer10Seconds = 2 + int(seed % 3);
    const SpeakerTimeline t = SpeakerTimeline::random(seed, o);
    if (o.maxVoicesPer10Seconds) {
      // Only a lower bound is checked here, because the cap limits voices within each 10-second
      // window and not over the whole 90 seconds.
      EXPECT_GE(t.speakerCount(), std::min(o.speakers, *o.maxVoicesPer10Seconds)) << seed;
    } else {
      EXPECT_EQ(t.speakerCount(), o.speakers) << seed;
    }
    ASSERT_FALSE(t.turns().empty());
    for (std::size_t i = 0; i < t.turns().size(); ++i) {
      const auto& turn = t.turns()[i];
      EXPECT_GE(turn.start, 0);
      EXPECT_LE(turn.end, o.seconds);
      // The 1e-9 slack absorbs rounding in turn lengths computed in doubles.
      EXPECT_GE(turn.end - turn.start, o.minTurnSeconds - 1e-9);
      EXPECT_LE(turn.end - turn.start, o.maxTurnSeconds + 1e-9);
      if (i > 0) {
        EXPECT_NE(turn.speaker, t.turns()[i - 1].speaker);
        // End times do not decrease from one turn to the next, and neither does the speaker
        // repeat.
        EXPECT_GE(turn.end, t.turns()[i - 1].end);
        if (o.overlapChance == 0) {
          EXPECT_GE(turn.start, t.turns()[i - 1].end);
        }
      }
    }
    bool overlapped = false;
    // The timeline is sampled every 50 ms; no instant may hold more than two voices.
    for (double at = 0; at < o.seconds; at += 0.05) {
      const auto now = t.speakersAt(at);
      EXPECT_LE(now.size(), 2u) << seed << " at " << at;
      overlapped |= now.size() == 2;
      if (o.maxVoicesPer10Seconds) {
        std::set<int> window;
        for (const auto& turn : t.turns()) {
          // A turn counts for the window [at, at + 10) when it overlaps it at all, not only when
          // it lies inside.
          if (turn.start < at + 10 && turn.end > at) window.insert(turn.speaker);
        }
        EXPECT_LE(int(window.size()), *o.maxVoicesPer10Seconds) << seed << " from " << at;
      }
    }
    if (o.overlapChance > 0) {
      EXPECT_TRUE(overlapped) << seed;
    }
    // The same seed gives the same timeline.
    const SpeakerTimeline again = SpeakerTimeline::random(seed, o);
    ASSERT_EQ(again.turns().size(), t.turns().size());
    // Only the start times are compared to check that the same seed repeats.
    for (std::size_t i = 0; i < t.turns().size(); ++i) EXPECT_EQ(again.turns()[i].start, t.turns()[i].start);
  }
  // Speaker counts outside 2 to 8 and a cap of one voice per window are rejected.
  EXPECT_THROW(SpeakerTimeline::random(1, {.speakers = 1}), std::invalid_argument);
  EXPECT_THROW(SpeakerTimeline::random(1, {.speakers = 9}), std::invalid_argument);
  EXPECT_THROW(SpeakerTimeline::random(1, {.maxVoicesPer10Seconds = 1}), std::invalid_argument);
}

TEST(SpeakerTimeline, TruthNamesTheVoices) {
  // Each turn is {voice, start, end}, and the timeline lasts 5.0 seconds.
  const SpeakerTimeline t({{0, 0.5, 2.0}, {3, 1.5, 4.0}}, 5.0);
  const auto truth = t.truth();
  ASSERT_EQ(truth.size(), 2u);
  // Labels are one-based: voice 0 is "S1" and voice 3 is "S4".
  EXPECT_EQ(truth[0], (sonalith::DERSpeakerSegment{"S1", 0.5, 2.0}));
  EXPECT_EQ(truth[1], (sonalith::DERSpeakerSegment{"S4", 1.5, 4.0}));
}

// Each front end sees a speaking voice in its own band, and silence in the pauses.
TEST(SpeakerTimeline, AudioCarriesEachVoiceInItsBand) {
  // Voice 5 speaks from 2.5 to 4.0 s and voice 7 from 3.5 to 5.0 s, so the two overlap from 3.5 to
  // 4.0 s; 6 seconds at 16 kHz is 96000 samples.
  const SpeakerTimeline t({{0, 0.5, 2.0}, {5, 2.5, 4.0}, {7, 3.5, 5.0}}, 6.0);
  const std::vector<float> audio = t.audio();
  ASSERT_EQ(audio.size(), 96000u);
  AudioMelSpectrogram::Options options;  // 128 bands, 512-point transform, hop 160
  options.preemph = 0.0f;
  AudioMelSpectrogram mel(options);
  // A hop of 160 samples at 16 kHz gives 100 frames per second, so the lambda's seconds * 100 is
  // the frame index; for example, 3.75 s is frame 375.
  const auto out = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  auto loudestBands = [&](double seconds, int count) {
    const auto frame = std::size_t(seconds * 100);
    std::vector<int> order(128);
    for (int b = 0; b < 128; ++b) order[std::size_t(b)] = b;
    // Bands are sorted by falling energy, and the top count of them are then sorted upward so that
    // they compare with the ascending band table.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return out.mel[frame * 128 + std::size_t(a)] > out.mel[frame * 128 + std::size_t(b)];
    });
    std::vector<int> top(order.begin(), order.begin() + count);
    std::sort(top.begin(), top.end());
    return top;
  };
  const auto& voices = speakerVoices();
  EXPECT_EQ(loudestBands(1.2, 1), (std::vector<int>{voices[0].bands.at("mel128")}));
  EXPECT_EQ(loudestBands(3.0, 1), (std::vector<int>{voices[5].bands.at("mel128")}));
  // At 3.75 s both overlapping voices are expected; the list is in ascending order because the
  // first test proves voice 5's band lies below voice 7's.
  EXPECT_EQ(loudestBands(3.75, 2), (std::vector<int>{voices[5].bands.at("mel128"), voices[7].bands.at("mel128")}));
  // 8000 samples are the 0.5 s before voice 0 starts.
  for (std::size_t n = 0; n < 8000; ++n) ASSERT_EQ(audio[n], 0.0f);  // before the first turn
  // Silence is checked from 5.1 s, a tenth of a second after the last turn ends at 5.0 s.
  for (std::size_t n = std::size_t(5.1 * 16000); n < audio.size(); ++n) ASSERT_EQ(audio[n], 0.0f);
  // Turn edges ramp in and out: no click at the first sample.
  EXPECT_LT(std::fabs(audio[8000]), 0.01f);
  float peak = 0;
  // The window from 1.0 s to 1.0625 s lies inside voice 0's turn, well away from its ramps, so the
  // level there is the voice's full amplitude.
  for (std::size_t n = 16000; n < 17000; ++n) peak = std::max(peak, std::fabs(audio[n]));
  EXPECT_NEAR(peak, 0.25f, 0.01f);
}

}  // namespace
