// The keyword spotter: model windows, chunking and merging on the generated CTC models, and
// the dynamic-programming rules on matrices made by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTestModels.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using testing::ctcAudio;
using testing::PlacedToken;
using Ids = std::vector<int64_t>;
using parlune::testing::ScriptedModel;
using platform::MultiArray;
constexpr auto F32 = platform::MultiArrayDataType::Float32;
constexpr auto I32 = platform::MultiArrayDataType::Int32;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Loaded once per test process and shared by every test that calls it, so the generated set is
// read from disk only on first use.
const CtcModels& generatedModels() {
  static const CtcModels models = CtcModels::loadDirect(testing::ctcSet(), CtcModelVariant::ctc110m);
  return models;
}

// Each call builds a new spotter over the shared models, with the blank id of the generated set.
CtcKeywordSpotter generatedSpotter() { return CtcKeywordSpotter(generatedModels(), testing::kCtcBlank); }

size_t argmax(const std::vector<float>& row) {
  return static_cast<size_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Each term's ids go into the fifth constructor argument, the slot the fallback test below treats
// as the CTC ids that take precedence over `tokenIds`; the three middle arguments stay empty.
CustomVocabularyContext vocabularyOf(const std::vector<std::pair<std::string, Ids>>& terms) {
  CustomVocabularyContext c;
  for (const auto& [text, ids] : terms) c.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, ids);
  return c;
}

TEST(CtcKeywordSpotter, OneWindowIsTrimmedToTheRealAudio) {
  const auto spotter = generatedSpotter();
  const auto result = spotter.computeLogProbs(ctcAudio(80000, {{100, 5}, {200, 20}}));
  // 188 frames for a full window, of which ceil(80000 / (240000 / 188)) hold audio.
  ASSERT_EQ(result.totalFrames, 63);
  EXPECT_EQ(result.logProbs.size(), 63u);
  // The frame duration spreads the real audio over the kept frames: 80000 samples / 63 frames /
  // 16000 Hz, about 0.079 s.
  EXPECT_DOUBLE_EQ(result.frameDuration, 80000.0 / 63 / 16000);
  EXPECT_EQ(result.audioSamplesUsed, 80000);
  // Every kept row is a full log-softmax over 1025 columns, so its probabilities sum to 1. It
  // picks the placed code at frames 5 and 20 and column 1024 everywhere else.
  for (size_t t = 0; t < result.logProbs.size(); ++t) {
    const auto& row = result.logProbs[t];
    ASSERT_EQ(row.size(), 1025u);
    float sum = 0;
    for (float x : row) sum += std::exp(x);
    EXPECT_NEAR(sum, 1.0f, 1e-4f) << t;
    EXPECT_EQ(argmax(row), t == 5 ? 100u : t == 20 ? 200u : 1024u) << t;
  }
  // The frame count rounds up: one sample still yields a frame, a full window yields all 188 and
  // no audio yields none.
  EXPECT_EQ(spotter.computeLogProbs(ctcAudio(1, {})).totalFrames, 1);
  EXPECT_EQ(spotter.computeLogProbs(ctcAudio(240000, {})).totalFrames, 188);
  EXPECT_EQ(spotter.computeLogProbs({}).totalFrames, 0);
}

TEST(CtcKeywordSpotter, ModelShapesAndOutputsOfEveryKind) {
  parlune::testing::TempDir dir("ctc-shapes");
  const auto audio = ctcAudio(100000, {{300, 3}, {301, 40}});
  const auto reference = generatedSpotter().computeLogProbs(audio).logProbs;
  struct Case {
    const char* mel;
    const char* encoder;
  };
  // Two other model forms must reproduce the reference within 1e-3: a half-precision mel with a
  // rank-4 encoder, and an empty mel name with a normalized encoder. The folder name joins both
  // names, so each case gets its own copy of the set.
  for (const auto& c : {Case{"MelSpectrogramHalf.mlmodelc", "AudioEncoderRank4.mlmodelc"},
                        Case{"", "AudioEncoderNormalized.mlmodelc"}}) {
    const fs::path folder = dir / (std::string(c.mel) + c.encoder);
    testing::copyCtcSet(folder, c.mel, c.encoder);
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), testing::kCtcBlank);
    const auto rows = spotter.computeLogProbs(audio).logProbs;
    ASSERT_EQ(rows.size(), reference.size()) << c.mel << c.encoder;
    for (size_t t = 0; t < rows.size(); ++t) {
      // Every 97th column is compared, 11 of the 1025, plus the winning column of each row.
      for (size_t v = 0; v < rows[t].size(); v += 97) EXPECT_NEAR(rows[t][v], reference[t][v], 1e-3f);
      EXPECT_EQ(argmax(rows[t]), argmax(reference[t]));
    }
  }
}

// A mel model and an encoder scripted to give what a case asks for.
struct ScriptedCtc {
  // An empty featureShape means the mel model declares and returns no features. melLength adds a
  // mel_length output that holds 0. The encoder returns `head` with `headShape`, zero-filled
  // except for `headValues` written by flat index.
  ScriptedCtc(const fs::path& dir, std::vector<int64_t> featureShape, bool melLength, std::string head,
              std::vector<int64_t> headShape, std::vector<float> headValues = {})
      : mel(dir / "MelSpectrogram.mlmodelc",
            {.inputs = {{"audio", F32, "240000"}, {"audio_length", I32, "1"}},
             .outputs = melOutputs(featureShape, melLength)},
            [=](const platform::ScriptedCall&) {
              ScriptedModel::Outputs out;
              if (!featureShape.empty()) out["melspectrogram_features"] = MultiArray(featureShape, F32);
              if (melLength) {
                MultiArray length({1}, I32);
                length.setValue(0, 0);
                out["mel_length"] = length;
              }
              return out;
            }),
        encoder(dir / "AudioEncoder.mlmodelc",
                {.inputs = {{"melspectrogram_features", F32, shapeText(featureShape.empty() ? std::vector<int64_t>{1, 1, 4} : featureShape)},
                            {"mel_length", I32, "1"}},
                 .outputs = {{head, F32, shapeText(headShape)}}},
                [=](const platform::ScriptedCall&) {
                  MultiArray out(headShape, F32);
                  for (size_t i = 0; i < headValues.size(); ++i) out.setValue(static_cast<int64_t>(i), headValues[i]);
                  return ScriptedModel::Outputs{{head, out}};
                }) {}

  // Builds CtcModels from just the two scripted models, with blank id 4, the last of the five
  // token columns every case here has.
  CtcKeywordSpotter spotter() const {
    CtcModels models;
    models.melSpectrogram = mel.load();
    models.encoder = encoder.load();
    return CtcKeywordSpotter(models, 4);
  }
  static std::vector<parlune::testing::ScriptedFeature> melOutputs(const std::vector<int64_t>& shape, bool length) {
    std::vector<parlune::testing::ScriptedFeature> out;
    if (!shape.empty()) out.push_back({"melspectrogram_features", F32, shapeText(shape)});
    if (length) out.push_back({"mel_length", I32, "1"});
    return out;
  }
  // Joins dimensions with "x"; for example {1, 5, 1, 7} gives "1x5x1x7".
  static std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s;
    for (auto d : shape) s += (s.empty() ? "" : "x") + std::to_string(d);
    return s;
  }

  parlune::testing::ScriptedModel mel, encoder;
};

TEST(CtcKeywordSpotter, UnusableModelOutputsFailWithTheirMessages) {
  parlune::testing::TempDir dir("ctc-failures");
  const std::vector<float> audio(16000, 0.0f);
  // Returns the ASRError detail after checking that its kind is processingFailed. If nothing is
  // thrown it returns "no failure", so the comparison fails with a readable value.
  auto message = [&](const ScriptedCtc& models) {
    try {
      (void)models.spotter().computeLogProbs(audio);
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      return e.detail();
    }
    return std::string("no failure");
  };
  // Each case breaks one thing: no features, a zero mel length, a head under another name, and a
  // head of rank 2.
  EXPECT_EQ(message(ScriptedCtc(dir / "a", {}, true, "ctc_head_raw_output", {1, 2, 5})),
            "Missing melspectrogram_features from CTC MelSpectrogram model");
  EXPECT_EQ(message(ScriptedCtc(dir / "b", {1, 1, 4}, true, "ctc_head_raw_output", {1, 2, 5})),
            "Invalid mel_length for CTC encoder input");  // a mel length of 0 from the model
  EXPECT_EQ(message(ScriptedCtc(dir / "c", {1, 1, 4}, false, "logits", {1, 2, 5})),
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  EXPECT_EQ(message(ScriptedCtc(dir / "d", {1, 1, 4}, false, "ctc_head_raw_output", {1, 5})),
            "Unexpected CTC output rank: [1, 5]");

  // [1, V, 1, T] is read as T frames of V tokens; four-dimensional features give their length.
  std::vector<float> values(35, 0.0f);
  values[2 * 7 + 6] = 10.0f;  // token 2 in frame 6
  // For head shape [1, 5, 1, 7] a value sits at flat index v * 7 + t. mel_length is 0 here as in
  // case b, yet no error follows.
  const ScriptedCtc vocabMajor(dir / "e", {1, 1, 3, 1}, true, "ctc_head_output", {1, 5, 1, 7}, values);
  // A full window of 240000 samples keeps all 7 frames.
  const auto rows = vocabMajor.spotter().computeLogProbs(std::vector<float>(240000, 0.0f)).logProbs;
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].size(), 5u);
  EXPECT_EQ(argmax(rows[6]), 2u);
}

TEST(CtcChunking, WindowsTrimmingAndTheOverlapMean) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  // Windows are 240000 samples with a hop of 208000, so neighbours overlap by 32000. 448000 is
  // exactly hop plus window and still fits in two; one more sample needs a third window starting
  // at 416000.
  EXPECT_EQ(CtcChunking::chunkRanges(240000), (Ranges{{0, 240000}}));
  EXPECT_EQ(CtcChunking::chunkRanges(240001), (Ranges{{0, 240000}, {208000, 240001}}));
  EXPECT_EQ(CtcChunking::chunkRanges(448000), (Ranges{{0, 240000}, {208000, 448000}}));
  EXPECT_EQ(CtcChunking::chunkRanges(448001), (Ranges{{0, 240000}, {208000, 448000}, {416000, 448001}}));
  // validFrameCount rounds frames * samples / 240000 up: 188 * 80000 / 240000 = 62.67 gives 63,
  // and a single sample still gives 1.
  EXPECT_EQ(CtcChunking::validFrameCount(188, 80000), 63);
  EXPECT_EQ(CtcChunking::validFrameCount(188, 1), 1);
  EXPECT_EQ(CtcChunking::validFrameCount(188, 240000), 188);
  EXPECT_EQ(CtcChunking::validFrameCount(0, 100), 0);
  // logMeanProbability is the log of the mean of two probabilities. Equal inputs return
  // themselves, two -inf stay -inf rather than NaN, and 0 with -inf gives log(1/2).
  EXPECT_NEAR(CtcChunking::logMeanProbability(-2.5f, -2.5f), -2.5f, 1e-6f);
  EXPECT_EQ(CtcChunking::logMeanProbability(-kInf, -kInf), -kInf);
  EXPECT_NEAR(CtcChunking::logMeanProbability(0.0f, -kInf), -std::log(2.0f), 1e-6f);
}

TEST(CtcKeywordSpotter, LongAudioMergesWindowsIntoOneMatrix) {
  const auto spotter = generatedSpotter();
  // One sample past a window: the second chunk adds the frames beyond the 25-frame overlap.
  const auto justOver = spotter.computeLogProbs(ctcAudio(240001, {}));
  // The second chunk holds 32001 samples, so ceil(32001 * 188 / 240000) = 26 frames. Its first 25
  // rows are merged into the first window's rows.
  EXPECT_EQ(justOver.totalFrames, 188 + 26 - 25);
  EXPECT_EQ(justOver.audioSamplesUsed, 240001);
  // Long audio takes its frame duration from a full window, 240000 / 16000 = 15 s over 188 frames,
  // not from the samples divided by the merged rows.
  EXPECT_DOUBLE_EQ(justOver.frameDuration, 15.0 / 188);

  // Every code is found again near its frame with at least even odds; nothing else appears.
  // The windows after the first start half a frame off their rows, so a window's overlap may
  // meet the rows before it one frame apart and share a code between two rows.
  const int64_t frames = 40 * 16000 / testing::kCtcFrameSamples;
  std::vector<PlacedToken> placed;
  // Places a code every 7 frames from frame 10 to three frames before the end, with ids cycling
  // through 100..899.
  for (int64_t f = 10; f < frames - 3; f += 7) placed.push_back({100 + f % 800, f});
  const auto merged = spotter.computeLogProbs(ctcAudio(frames * testing::kCtcFrameSamples, placed));
  // Windows [0, 240000), [208000, 448000), [416000, 640000): 188 + (188 - 25) + (176 - 25) rows.
  EXPECT_EQ(merged.totalFrames, 502);
  // A code seen by only one of two overlapping windows averages to log(1/2) at best. This floor
  // sits a little under -log 2, so it still accepts that case.
  const float evenOdds = -std::log(2.0f) - 1e-3f;
  std::map<int64_t, int64_t> placedAt;
  for (const auto& p : placed) placedAt[p.frame] = p.id;
  for (const auto& p : placed) {
    bool found = false;
    for (int64_t t = std::max<int64_t>(0, p.frame - 2); t <= p.frame + 2 && t < merged.totalFrames; ++t) {
      found |= merged.logProbs[static_cast<size_t>(t)][static_cast<size_t>(p.id)] >= evenOdds;
    }
    EXPECT_TRUE(found) << p.frame;
  }
  // Every row whose best column is not 1024, the column unplaced frames favour, must lie within
  // two frames of a code placed with that same id.
  for (size_t t = 0; t < merged.logProbs.size(); ++t) {
    const size_t best = argmax(merged.logProbs[t]);
    if (best == 1024u) continue;
    bool near = false;
    for (int64_t f = static_cast<int64_t>(t) - 2; f <= static_cast<int64_t>(t) + 2; ++f) {
      near |= placedAt.count(f) && placedAt[f] == static_cast<int64_t>(best);
    }
    EXPECT_TRUE(near) << t;
  }
}

TEST(CtcKeywordSpotter, LogSoftmaxWithTemperatureAndBlankBias) {
  // The columns are logits for tokens 0 and 1 and the blank at index 2. The second row is empty
  // and must stay empty.
  const CtcLogProbs raw = {{0.0f, std::log(4.0f), 1.0f}, {}};
  const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0f, 0.0f);
  const auto biased = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 1.0f, 2.0f);
  EXPECT_TRUE(biased[1].empty());
  // The bias is subtracted from the blank column after normalising, while the other columns keep
  // their values. The biased row therefore no longer sums to one.
  EXPECT_FLOAT_EQ(biased[0][2], plain[0][2] - 2.0f);
  EXPECT_FLOAT_EQ(biased[0][0], plain[0][0]);
  // Temperature 2 divides the logits before the softmax: log 4 / 2 = log 2, so the result matches
  // the plain softmax of {0, log 2}.
  const auto warm = CtcKeywordSpotter::applyLogSoftmax({{0.0f, std::log(4.0f)}}, 5, 2.0f, 0.0f);
  const auto expected = CtcKeywordSpotter::applyLogSoftmax({{0.0f, std::log(2.0f)}}, 5, 1.0f, 0.0f);
  EXPECT_NEAR(warm[0][0], expected[0][0], 1e-6f);
  EXPECT_NEAR(warm[0][1], expected[0][1], 1e-6f);
  // A row that already holds log-probabilities is left as it is.
  EXPECT_NEAR(CtcKeywordSpotter::applyLogSoftmax(plain, 2, 1.0f, 0.0f)[0][1], plain[0][1], 1e-6f);
}

// Rows of V columns (the last is the blank), every value `fill` unless set.
struct Matrix {
  // Every cell starts at `fill`. `set` returns the matrix so calls can be chained.
  Matrix(size_t frames, size_t columns, float fill) : rows(frames, std::vector<float>(columns, fill)) {}
  Matrix& set(size_t frame, int64_t column, float value) {
    rows[frame][static_cast<size_t>(column)] = value;
    return *this;
  }
  CtcLogProbs rows;
};

TEST(CtcDPAlgorithm, AlignmentRules) {
  using CtcDPAlgorithm::ctcWordSpotMultiple;
  constexpr int64_t blank = 4;
  // Two tokens with a total log-probability of -4 score -2; a wildcard between them adds 0 and
  // does not count.
  Matrix two(2, 5, -50);
  two.set(0, 1, -1).set(1, 2, -3);
  // A spot is {score, start, end}, with end one past the last frame: here [0, 2).
  EXPECT_EQ(ctcWordSpotMultiple(two.rows, {1, 2}, -100, false, blank), (std::vector<CtcSpot>{{-2, 0, 2}}));
  Matrix wild(3, 5, -50);
  wild.set(0, 1, -1).set(2, 2, -3);
  // The wildcard takes frame 1 at no cost and is left out of the divisor, so the score is again -4
  // / 2, now over [0, 3).
  EXPECT_EQ(ctcWordSpotMultiple(wild.rows, {1, -1, 2}, -100, false, blank), (std::vector<CtcSpot>{{-2, 0, 3}}));
  // nonWildcardCount counts the ids other than -1: {1, -1, 2, -1} has two.
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({1, -1, 2, -1}), 2);

  // A repeated token needs a blank frame between its two occurrences.
  Matrix twice(2, 5, -50);
  // Column 1 is 0 in both frames and column 2 only in frame 1. The -40 threshold rules out any
  // path through a -50 entry.
  twice.set(0, 1, 0).set(1, 1, 0).set(0, 2, -50).set(1, 2, 0);
  // {1, 1} fails because two adjacent frames of token 1 collapse into one occurrence with no blank
  // between them.
  EXPECT_TRUE(ctcWordSpotMultiple(twice.rows, {1, 1}, -40, false, blank).empty());
  EXPECT_EQ(ctcWordSpotMultiple(twice.rows, {1, 2}, -40, false, blank), (std::vector<CtcSpot>{{0, 0, 2}}));
  // A blank-only row between the two frames lets {1, 1} fit over [0, 3) with score 0, since the
  // blank frame costs nothing and is not counted.
  twice.rows.insert(twice.rows.begin() + 1, std::vector<float>{-50, -50, -50, -50, 0});
  EXPECT_EQ(ctcWordSpotMultiple(twice.rows, {1, 1}, -40, false, blank), (std::vector<CtcSpot>{{0, 0, 3}}));

  // Too few rows, an id outside the columns: no spot.
  EXPECT_TRUE(ctcWordSpotMultiple(two.rows, {1, 2, 3}, -1e30f, false, blank).empty());
  // The -1e30 threshold shows these fail for lack of any alignment, not on score.
  EXPECT_TRUE(ctcWordSpotMultiple(two.rows, {1, 9}, -1e30f, false, blank).empty());
  EXPECT_TRUE(ctcWordSpotMultiple({}, {1}, -1e30f, false, blank).empty());

  // Spoken twice far apart: two spots; a plateau's last row is its peak.
  Matrix apart(30, 5, -50);
  // The blank scores 0 in every frame except where a token is placed, so each occurrence scores 0.
  // The spans still start at the token frame even though the blank frames around it are free.
  for (size_t t = 0; t < 30; ++t) apart.set(t, blank, 0);
  apart.set(3, 1, 0).set(4, 2, 0).set(20, 1, 0).set(21, 2, 0);
  apart.set(3, blank, -50).set(4, blank, -50).set(20, blank, -50).set(21, blank, -50);
  // With the flag true, both occurrences come back, each covering just its two token frames.
  EXPECT_EQ(ctcWordSpotMultiple(apart.rows, {1, 2}, -15, true, blank),
            (std::vector<CtcSpot>{{0, 3, 5}, {0, 20, 22}}));
}

TEST(CtcDPAlgorithm, OverlappingSpotsMerge) {
  struct Case {
    std::vector<CtcSpot> spots;
    std::vector<CtcSpot> merged;
  };
  // Spots are sorted by start, and a spot merges when its start is at most the current end. A
  // strictly better later spot replaces the merged one whole, as in the first case. Otherwise the
  // merged spot keeps its score and start and takes the larger end.
  const Case cases[] = {
      {{{-3, 10, 20}, {-2, 15, 25}}, {{-2, 15, 25}}},
      {{{-1, 10, 20}, {-2, 15, 25}}, {{-1, 10, 25}}},
      {{{-1, 10, 20}, {-2, 20, 30}}, {{-1, 10, 30}}},  // touching counts
      {{{-1, 10, 20}, {-2, 21, 30}}, {{-1, 10, 20}, {-2, 21, 30}}},
      {{{-2, 15, 25}, {-2, 10, 20}}, {{-2, 10, 25}}},  // sorted first; a tie keeps the earlier start
      {{{-1, 0, 10}, {-3, 5, 12}, {-2, 11, 14}}, {{-1, 0, 14}}},  // the merged spot meets the next
  };
  for (const auto& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeOverlappingSpots(c.spots), c.merged);
}

TEST(CtcKeywordSpotter, VocabularyThresholdsLengthsAndTimes) {
  // The spotter is built over empty models, since these calls take a ready matrix; blank id 10 is
  // the last of 11 columns.
  const CtcKeywordSpotter spotter(CtcModels{}, 10);
  Matrix m(40, 11, -50);
  for (size_t t = 0; t < 40; ++t) m.set(t, 10, 0);
  // fivetok sits at frames 2..6 and three at 20..22, with the blank lowered to -50 there so a path
  // must use the tokens. Their mean scores are -11.5 and -10.5.
  for (size_t k = 0; k < 5; ++k) m.set(2 + k, static_cast<int64_t>(k), -11.5f).set(2 + k, 10, -50);   // 5 tokens, -11.5 each
  for (size_t k = 0; k < 3; ++k) m.set(20 + k, static_cast<int64_t>(5 + k), -10.5f).set(20 + k, 10, -50);  // 3 tokens
  const auto vocabulary = vocabularyOf({{"fivetok", {0, 1, 2, 3, 4}}, {"three", {5, 6, 7}}});
  auto spotted = [&](std::optional<float> minScore, const CustomVocabularyContext& v) {
    std::vector<std::string> out;
    for (const auto& d : spotter.spotKeywordsFromLogProbs(m.rows, 0.08, v, minScore).detections)
      out.push_back(d.term.text());
    return out;
  };
  using Texts = std::vector<std::string>;
  // -10 relaxes to -12 for five tokens, stays -10 for three; without a floor both reach -15.
  EXPECT_EQ(spotted(-10.0f, vocabulary), Texts{"fivetok"});
  EXPECT_EQ(spotted(std::nullopt, vocabulary), (Texts{"fivetok", "three"}));
  auto strict = vocabulary;
  // The length counts text characters: "fivetok" has 7 and passes a minimum of 6, while "three"
  // has 5. Counted in tokens (5 and 3), both terms would fail.
  strict.minTermLength = 6;
  EXPECT_EQ(spotted(std::nullopt, strict), Texts{"fivetok"});

  // Token ids fall back to `tokenIds` only when `ctcTokenIds` is absent.
  CustomVocabularyContext fallback;
  fallback.terms.emplace_back("three", std::nullopt, std::nullopt, Ids{5, 6, 7});
  // Here ctcTokenIds is present but empty, so there is no fallback and the term cannot be spotted.
  fallback.terms.emplace_back("empty", std::nullopt, std::nullopt, Ids{5, 6, 7}, Ids{});
  EXPECT_EQ(spotted(std::nullopt, fallback), Texts{"three"});

  const auto result = spotter.spotKeywordsFromLogProbs(m.rows, 0.08, vocabulary);
  ASSERT_EQ(result.detections.size(), 2u);
  const auto& d = result.detections[0];
  // endFrame is one past the last token frame, so 7 for frames 2..6. The times come from the 0.08
  // s frame duration passed in, five frames apart.
  EXPECT_EQ(std::tie(d.startFrame, d.endFrame, d.totalFrames), std::make_tuple(int64_t{2}, int64_t{7}, int64_t{40}));
  EXPECT_NEAR(d.score, -11.5f, 1e-4f);
  EXPECT_DOUBLE_EQ(d.endTime - d.startTime, 5 * 0.08);
  EXPECT_EQ(result.totalFrames, 40);

  // Inside a window: clamped to the matrix, and nothing for an empty window.
  const auto whole = spotter.ctcWordSpotConstrained(m.rows, {5, 6, 7}, -5, 1000);
  EXPECT_NEAR(whole.score, -10.5f, 1e-4f);
  EXPECT_EQ(std::tie(whole.startFrame, whole.endFrame), std::make_tuple(int64_t{20}, int64_t{23}));
  const auto inside = spotter.ctcWordSpotConstrained(m.rows, {5, 6, 7}, 21, 40);  // misses the first token
  EXPECT_LT(inside.score, -15.0f);
  // An empty window, and a window of two frames for three tokens, both return -inf with an empty
  // span at the window start. Empty ids do the same at frame 3.
  EXPECT_EQ(spotter.ctcWordSpotConstrained(m.rows, {5, 6, 7}, 30, 30), (CtcSpot{-kInf, 30, 30}));
  EXPECT_EQ(spotter.ctcWordSpotConstrained(m.rows, {5, 6, 7}, 30, 32), (CtcSpot{-kInf, 30, 30}));
  EXPECT_EQ(spotter.ctcWordSpotConstrained(m.rows, {}, 3, 9), (CtcSpot{-kInf, 3, 3}));
}

// Terms placed at random frames of generated audio are found exactly there; terms made of
// tokens never said are not found at all.
TEST(CtcKeywordSpotter, PlacedTermsAreSpottedWhereTheyWereSaid) {
  const auto spotter = generatedSpotter();
  // Each of twelve seeds builds one window of 60000..240000 samples, with terms laid out at
  // random.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    // Spoken ids 100..599 and silent ids 600..999 are disjoint and shuffled. Terms take spoken ids
    // in order, so no two terms share an id.
    std::vector<int64_t> spokenIds(500), silentIds(400);
    std::iota(spokenIds.begin(), spokenIds.end(), 100);
    std::iota(silentIds.begin(), silentIds.end(), 600);
    std::shuffle(spokenIds.begin(), spokenIds.end(), rng);
    std::shuffle(silentIds.begin(), silentIds.end(), rng);

    const int64_t samples = pick(60000, 240000);
    const int64_t frames = samples / testing::kCtcFrameSamples;
    CustomVocabularyContext vocabulary;
    std::vector<PlacedToken> placed;
    std::map<std::string, std::pair<int64_t, int64_t>> where;
    int64_t frame = pick(0, 6);
    size_t next = 0;
    // Each term has 1..4 tokens spaced 1..3 frames apart. Its expected span runs from its first
    // frame to one past its last, and placing stops once the next term would reach the end.
    for (int term = 0;; ++term) {
      const int64_t n = pick(1, 4);
      std::vector<int64_t> gaps;
      int64_t span = 1;
      for (int64_t k = 1; k < n; ++k) span += gaps.emplace_back(pick(1, 3));
      if (frame + span >= frames) break;
      Ids ids(spokenIds.begin() + static_cast<std::ptrdiff_t>(next), spokenIds.begin() + static_cast<std::ptrdiff_t>(next + n));
      next += static_cast<size_t>(n);
      const std::string name = "spoken" + std::to_string(term);
      where[name] = {frame, frame + span};
      for (int64_t k = 0, f = frame; k < n; ++k) {
        placed.push_back({ids[static_cast<size_t>(k)], f});
        if (k + 1 < n) f += gaps[static_cast<size_t>(k)];
      }
      vocabulary.terms.emplace_back(name, std::nullopt, std::nullopt, std::nullopt, ids);
      // The next term starts 1..12 frames after the previous one's end.
      frame += span + pick(1, 12);
    }
    for (int term = 0; term < 6; ++term) {
      // Each silent term takes 1..4 ids from its own block of four silent ids, none of which is
      // placed in the audio.
      Ids ids(silentIds.begin() + term * 4, silentIds.begin() + term * 4 + pick(1, 4));
      vocabulary.terms.emplace_back("silent" + std::to_string(term), std::nullopt, std::nullopt, std::nullopt, ids);
    }

    const auto result = spotter.spotKeywordsWithLogProbs(ctcAudio(samples, placed), vocabulary);
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> found;
    for (const auto& d : result.detections) found[d.term.text()].emplace_back(d.startFrame, d.endFrame);
    // Each spoken term must be found exactly once, at exactly its span, and anything found must be
    // a spoken term.
    for (const auto& [name, span] : where) {
      EXPECT_EQ(found[name], (std::vector<std::pair<int64_t, int64_t>>{span})) << "seed " << seed << " " << name;
    }
    for (const auto& [name, spans] : found) EXPECT_TRUE(where.count(name)) << "seed " << seed << " " << name;
  }
}

TEST(CtcKeywordSpotter, WordsOfTheTokenizerAreSpottedAcrossWindowSeams) {
  const auto spotter = generatedSpotter();
  const auto tokenizer = CtcTokenizer::load(testing::ctcSet());
  CustomVocabularyContext vocabulary;
  std::vector<PlacedToken> placed;
  std::vector<std::pair<std::string, int64_t>> said = {
      {"Parlune", 20}, {"marigold harbour", 150}, {"Tesselor", 160 + 8}, {"quartz", 330}, {"Parlune", 400}};
  for (const auto& [text, frame] : said) {
    int64_t f = frame;
    // A word's tokens go two frames apart from its start: f, f + 2, and so on.
    for (int64_t id : tokenizer.encode(text)) placed.push_back({id, (f += 2) - 2});
  }
  // "zephyr" is never said and must not be found.
  for (const char* text : {"Parlune", "marigold harbour", "Tesselor", "quartz", "zephyr"}) {
    vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer.encode(text));
  }
  // 480 frames need three windows, since the second window ends near frame 351.
  const auto result = spotter.spotKeywordsWithLogProbs(ctcAudio(480 * testing::kCtcFrameSamples, placed), vocabulary);
  std::vector<std::pair<std::string, int64_t>> found;
  for (const auto& d : result.detections) found.emplace_back(d.term.text(), d.startFrame);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Both sayings of Parlune count, five detections in all, each matched in time order to within
  // two frames.
  ASSERT_EQ(found.size(), said.size());
  for (size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(found[i].first, said[i].first);
    EXPECT_LE(std::abs(found[i].second - said[i].second), 2) << said[i].first;
  }
}

}  // namespace
}  // namespace sonalith
