/*
 * Checks diarization error rate scoring. `compute` takes reference and hypothesis segments, a
 * frame step and a collar. It returns miss, false alarm, confusion and total reference speech in
 * seconds, the rate, and a hypothesis-to-reference label mapping. The tests cover hand-worked
 * cases, the empty and silent-reference cases, collar trimming and refused arguments. They also
 * compare against a brute-force per-frame scorer on random inputs and recover errors injected into
 * synthetic timelines by known amounts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace {

using sonalith::DERResult;
using sonalith::DERSpeakerSegment;
namespace DER = sonalith::DiarizationDER;
using Segments = std::vector<DERSpeakerSegment>;
using parlune::testing::SpeakerTimeline;
using parlune::testing::SpeakerTimelineOptions;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Worked numbers: one voice over A and B maps to A, so B's 5 s are confusion (rate 5/10). A stray
// 1 s voice over A is false alarm (rate 0.1). Disjoint speech gives 1 s miss plus 1 s false alarm
// over 1 s of reference, a rate of 2, and no mapping at all.
TEST(DiarizationDER, ScoringTable) {
  const Segments ab = {{"A", 0, 5}, {"B", 5, 10}};
  struct Case {
    const char* name;
    Segments ref, hyp;
    double step, collar;
    double der, confusion, falseAlarm, miss, total;
    std::map<std::string, std::string> mapping;
  };
  // "halfway goes down": 0.125/0.25 = 0.5 rounds to frame 0 and 0.375/0.25 = 1.5 rounds to frame
  // 1, so exactly one 0.25 s frame is scored. In the two-voice case, B's 2 s under a single
  // hypothesis voice are miss, giving 2/6. Zero-length and reversed segments add labels but no
  // time, and get no mapping.
  const Case cases[] = {
      {"identical", ab, {{"x", 0, 5}, {"y", 5, 10}}, 0.01, 0, 0, 0, 0, 0, 10, {{"x", "A"}, {"y", "B"}}},
      {"one voice for two", ab, {{"x", 0, 10}}, 0.01, 0, 0.5, 5, 0, 0, 10, {{"x", "A"}}},
      {"with a collar", ab, {{"x", 0, 10}}, 0.01, 0.5, 0.5, 4.5, 0, 0, 9, {{"x", "A"}}},
      {"empty hypothesis", ab, {}, 0.01, 0, 1, 0, 0, 10, 10, {}},
      {"talking over", {{"A", 0, 10}}, {{"x", 0, 10}, {"y", 2, 3}}, 0.01, 0, 0.1, 0, 1, 0, 10, {{"x", "A"}}},
      {"no overlap at all", {{"A", 0, 1}}, {{"x", 1, 2}}, 0.1, 0, 2, 0, 1, 1, 1, {}},
      {"halfway goes down", {{"A", 0.125, 0.375}}, {{"x", 0.125, 0.375}}, 0.25, 0, 0, 0, 0, 0, 0.25, {{"x", "A"}}},
      {"two reference voices at once", {{"A", 0, 4}, {"B", 2, 4}}, {{"x", 0, 4}}, 0.01, 0, 2.0 / 6.0, 0, 0, 2, 6,
       {{"x", "A"}}},
      {"empty segments index labels only", {{"A", 0, 2}, {"A", 3, 3}}, {{"x", 0, 2}, {"y", 1, 1}, {"z", 2, 1}},
       0.01, 0, 0, 0, 0, 0, 2, {{"x", "A"}}},
  };
  for (const auto& c : cases) {
    const DERResult r = DER::compute(c.ref, c.hyp, c.step, c.collar);
    EXPECT_NEAR(r.der, c.der, 1e-9) << c.name;
    EXPECT_NEAR(r.confusion, c.confusion, 1e-9) << c.name;
    EXPECT_NEAR(r.falseAlarm, c.falseAlarm, 1e-9) << c.name;
    EXPECT_NEAR(r.miss, c.miss, 1e-9) << c.name;
    EXPECT_NEAR(r.totalRefSpeech, c.total, 1e-9) << c.name;
    // Copied into a `std::map` so the comparison does not depend on the order of `r.mapping`.
    const std::map<std::string, std::string> mapping(r.mapping.begin(), r.mapping.end());
    EXPECT_EQ(mapping, c.mapping) << c.name;
  }
}

// With no scorable reference time, any hypothesis speech makes the rate infinite instead of
// dividing into a finite or perfect score.
TEST(DiarizationDER, NoReferenceSpeech) {
  // Speech against silence is no perfect score.
  const DERResult alarm = DER::compute({}, {{"x", 0, 3}}, 0.01, 0);
  EXPECT_EQ(alarm.der, kInf);
  EXPECT_NEAR(alarm.falseAlarm, 3, 1e-9);
  EXPECT_EQ(alarm.totalRefSpeech, 0);
  EXPECT_TRUE(alarm.mapping.empty());
  // Reference speakers whose segments are all empty leave nothing to score either.
  EXPECT_EQ(DER::compute({{"A", 2, 2}}, {{"x", 0, 1}}, 0.1, 0).der, kInf);

  // Neither pair has any scorable time: both lists are empty, or they hold only a zero-length and
  // a reversed segment. Here the rate is 0 rather than NaN or infinity.
  for (const auto& [ref, hyp] : {std::pair<Segments, Segments>{{}, {}}, {{{"A", 1, 1}}, {{"x", 2, 1}}}}) {
    const DERResult r = DER::compute(ref, hyp, 0.01, 0);
    EXPECT_EQ(r.der, 0);
    EXPECT_EQ(r.miss + r.falseAlarm + r.confusion + r.totalRefSpeech, 0);
    EXPECT_TRUE(r.mapping.empty());
  }
}

TEST(DiarizationDER, CollarFrames) {
  // 0–1 s at 0.1 s marks frames 0–9; a 0.25 s collar leaves frames 2–7 scored.
  const DERResult plain = DER::compute({{"A", 0, 1}}, {}, 0.1, 0);
  EXPECT_NEAR(plain.totalRefSpeech, 1.0, 1e-12);
  const DERResult collared = DER::compute({{"A", 0, 1}}, {}, 0.1, 0.25);
  EXPECT_NEAR(collared.totalRefSpeech, 0.6, 1e-12);
  // With no hypothesis, all speech left after the collar counts as miss.
  EXPECT_NEAR(collared.miss, 0.6, 1e-12);
}

// A step that is non-positive, NaN or infinite is refused, as is a collar that is negative, NaN or
// infinite. So are non-finite segment times and a frame grid too large to allocate.
TEST(DiarizationDER, CallerErrorsAreRefused) {
  const Segments ok = {{"A", 0, 1}};
  const double nan = std::nan("");
  EXPECT_THROW(DER::compute(ok, ok, 0, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, -0.01, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, nan, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, kInf, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, 0.01, -0.5), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, 0.01, nan), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, ok, 0.01, kInf), std::invalid_argument);
  EXPECT_THROW(DER::compute({{"A", 0, kInf}}, ok, 0.01, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute(ok, {{"x", nan, 1}}, 0.01, 0), std::invalid_argument);
  EXPECT_THROW(DER::compute({{"A", 0, 1e9}}, ok, 0.001, 0), std::invalid_argument);  // 10^12 frames
  // Far-off finite times within the grid bound are fine: frames before 0 are simply not marked.
  EXPECT_NEAR(DER::compute({{"A", -1e300, 1}}, ok, 0.01, 1e10).der, 0, 1e-12);
}

// Equality compares speaker, start and end with `double ==`, so 0.0 and -0.0 match. The hash
// agrees, so the set keeps two values: `a` and the 0–2 segment.
TEST(DiarizationDER, SegmentsCompareAndHashOverAllFields) {
  const DERSpeakerSegment a{"A", 0.0, 1.0}, negativeZero{"A", -0.0, 1.0};
  EXPECT_EQ(a, negativeZero);
  EXPECT_EQ(std::hash<DERSpeakerSegment>()(a), std::hash<DERSpeakerSegment>()(negativeZero));
  EXPECT_FALSE(a == (DERSpeakerSegment{"B", 0.0, 1.0}));
  std::unordered_set<DERSpeakerSegment> set{a, negativeZero, {"A", 0.0, 2.0}};
  EXPECT_EQ(set.size(), 2u);
}

// A per-frame reference written from the definition: frames are sampled one by one, and the
// mapping is the best over every injective assignment (any optimal one gives the same counts
// when there is no collar).
DERResult naive(const Segments& ref, const Segments& hyp, double step) {
  // Distinct labels in first-seen order; a label's index is its column in the activity tables
  // below.
  std::vector<std::string> r, h;
  for (const auto& s : ref) {
    if (std::find(r.begin(), r.end(), s.speaker) == r.end()) r.push_back(s.speaker);
  }
  for (const auto& s : hyp) {
    if (std::find(h.begin(), h.end(), s.speaker) == h.end()) h.push_back(s.speaker);
  }
  double horizon = 0;
  for (const auto& s : ref) horizon = std::max(horizon, s.end);
  for (const auto& s : hyp) horizon = std::max(horizon, s.end);
  // One frame past the rounded latest end, so a segment ending on the horizon still has its last
  // frame in range.
  const int frames = int(std::ceil(horizon / step)) + 1;
  // A segment covers frames from round(start/step) up to but excluding round(end/step), where
  // ceil(x − 0.5) rounds halves down. For example, start 0.15 at step 0.1 gives ceil(1.0) = frame
  // 1. Empty and reversed segments are skipped.
  auto active = [&](const Segments& list, const std::string& who, int f) {
    for (const auto& s : list) {
      if (s.speaker != who || !(s.start < s.end)) continue;
      const double first = std::ceil(s.start / step - 0.5), end = std::ceil(s.end / step - 0.5);
      if (f >= first && f < end) return true;
    }
    return false;
  };
  std::vector<std::vector<bool>> ra(std::size_t(frames), std::vector<bool>(r.size()));
  std::vector<std::vector<bool>> ha(std::size_t(frames), std::vector<bool>(h.size()));
  for (int f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < r.size(); ++i) ra[std::size_t(f)][i] = active(ref, r[i], f);
    for (std::size_t j = 0; j < h.size(); ++j) ha[std::size_t(f)][j] = active(hyp, h[j], f);
  }
  // Best mapping by brute force: hypothesis j → column perm[j] (a reference when < r.size()).
  const std::size_t n = std::max(r.size(), h.size());
  // Permuting max(r, h) columns lets a hypothesis whose `perm[j]` is at least `r.size()` stay
  // unmapped when hypotheses outnumber references. Only a strictly higher correct-frame count
  // replaces the best, so ties keep the earlier permutation.
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  std::vector<int> best(h.size(), -1);
  long bestCorrect = -1;
  do {
    long correct = 0;
    for (int f = 0; f < frames; ++f) {
      for (std::size_t j = 0; j < h.size(); ++j) {
        if (ha[std::size_t(f)][j] && perm[j] < r.size() && ra[std::size_t(f)][perm[j]]) ++correct;
      }
    }
    if (correct > bestCorrect) {
      bestCorrect = correct;
      for (std::size_t j = 0; j < h.size(); ++j) best[j] = perm[j] < r.size() ? int(perm[j]) : -1;
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  DERResult out;
  long miss = 0, fa = 0, conf = 0, total = 0;
  // Per frame, excess references are miss, excess hypotheses are false alarm, and the overlapping
  // count minus correctly mapped hypotheses is confusion. For example, 2 references against 1
  // correctly mapped hypothesis gives 1 miss and 0 confusion.
  for (int f = 0; f < frames; ++f) {
    long nr = 0, nh = 0, correct = 0;
    for (std::size_t i = 0; i < r.size(); ++i) nr += ra[std::size_t(f)][i];
    for (std::size_t j = 0; j < h.size(); ++j) {
      if (!ha[std::size_t(f)][j]) continue;
      ++nh;
      if (best[j] >= 0 && ra[std::size_t(f)][std::size_t(best[j])]) ++correct;
    }
    miss += std::max(nr - nh, 0L);
    fa += std::max(nh - nr, 0L);
    conf += std::min(nr, nh) - correct;
    total += nr;
  }
  // Frame counts become seconds by multiplying by the step.
  out.miss = double(miss) * step;
  out.falseAlarm = double(fa) * step;
  out.confusion = double(conf) * step;
  out.totalRefSpeech = double(total) * step;
  return out;
}

// Makes 0–7 segments with starts in [0, 6) and lengths in [−0.2, 2). Some are reversed or empty,
// exercising the skipped cases. Labels are the prefix plus 1..speakers.
Segments randomSegments(std::mt19937& rng, int speakers, const char* prefix) {
  std::uniform_real_distribution<double> at(0.0, 6.0), length(-0.2, 2.0);
  Segments out;
  const int count = std::uniform_int_distribution<int>(0, 7)(rng);
  for (int i = 0; i < count; ++i) {
    const double start = at(rng);
    out.push_back({prefix + std::to_string(std::uniform_int_distribution<int>(1, speakers)(rng)), start,
                   start + length(rng)});
  }
  return out;
}

TEST(DiarizationDER, AgreesWithAPerFrameReferenceOnRandomPairs) {
  std::mt19937 rng(99);
  // Reference and hypothesis speaker counts each cycle through 1–4 on separate schedules, and the
  // step alternates between 0.05 and 0.1.
  for (int trial = 0; trial < 300; ++trial) {
    const Segments ref = randomSegments(rng, 1 + trial % 4, "R");
    const Segments hyp = randomSegments(rng, 1 + (trial / 4) % 4, "H");
    const double step = trial % 2 ? 0.05 : 0.1;
    const DERResult got = DER::compute(ref, hyp, step, 0);
    const DERResult want = naive(ref, hyp, step);
    EXPECT_NEAR(got.miss, want.miss, 1e-9) << trial;
    EXPECT_NEAR(got.falseAlarm, want.falseAlarm, 1e-9) << trial;
    EXPECT_NEAR(got.confusion, want.confusion, 1e-9) << trial;
    EXPECT_NEAR(got.totalRefSpeech, want.totalRefSpeech, 1e-9) << trial;
    // The mapping is not compared with `naive`, whose tie-breaking may pick a different optimum.
    // It must only pair hypothesis labels with reference labels.
    for (const auto& [h, r] : got.mapping) {
      EXPECT_EQ(h[0], 'H');
      EXPECT_EQ(r[0], 'R');
    }
  }
}

// Timeline truths degraded by known amounts: the score gives those amounts back.
TEST(DiarizationDER, GivesBackKnownMissFalseAlarmAndConfusion) {
  constexpr double step = 0.01;
  constexpr double tolerance = 2.5 * step;  // a boundary may move by a frame
  // Seeds give 2–5 speakers over 60 s, with pauses half the time.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SpeakerTimelineOptions options;
    options.speakers = 2 + int(seed % 4);
    options.seconds = 60;
    options.pauseChance = 0.5;
    const SpeakerTimeline timeline = SpeakerTimeline::random(seed, options);
    const Segments truth = timeline.truth();
    // Turns 0, 1 and 2 are each altered below, so at least four turns are needed.
    ASSERT_GE(truth.size(), 4u);
    double speech = 0;
    for (const auto& s : truth) speech += s.end - s.start;

    // The hypothesis relabels every speaker ("S3" → "h-S3"), then: the second half of turn 0 is
    // missed, the first half second of turn 1 goes to turn 0's speaker, and a new voice talks
    // over the middle of turn 2 for 0.4 s.
    Segments hyp;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      DERSpeakerSegment s = truth[i];
      s.speaker = "h-" + s.speaker;
      if (i == 0) {
        s.end = s.start + (s.end - s.start) / 2;
      }
      if (i == 1) {
        // Neighbouring turns have different speakers.
        hyp.push_back({"h-" + truth[0].speaker, s.start, s.start + 0.5});
        s.start += 0.5;
      }
      hyp.push_back(s);
    }
    const double mid = (truth[2].start + truth[2].end) / 2;
    hyp.push_back({"h-intruder", mid - 0.2, mid + 0.2});

    // The expected error is this miss plus 0.5 s of confusion and 0.4 s of false alarm, hence
    // `missed + 0.9` over the scored total.
    const double missed = (truth[0].end - truth[0].start) / 2;
    const DERResult r = DER::compute(truth, hyp, step, 0);
    // Each turn has two boundaries that may each move by a frame, so this tolerance grows with the
    // number of turns.
    EXPECT_NEAR(r.totalRefSpeech, speech, tolerance * double(truth.size())) << seed;
    EXPECT_NEAR(r.miss, missed, tolerance) << seed;
    EXPECT_NEAR(r.confusion, 0.5, tolerance) << seed;
    EXPECT_NEAR(r.falseAlarm, 0.4, tolerance) << seed;
    EXPECT_NEAR(r.der, (missed + 0.9) / r.totalRefSpeech, 1e-2) << seed;
    for (const auto& s : truth) EXPECT_EQ(r.mapping.at("h-" + s.speaker), s.speaker);
    // The intruder only talks over turn 2, whose reference speaker is already taken by its
    // relabelled hypothesis, so the intruder stays unmapped.
    EXPECT_FALSE(r.mapping.contains("h-intruder"));
  }
}

}  // namespace
