// The boosting session end to end on the generated CTC models: audio → spotter → rescorer → text.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "tests/Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcAlignment.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace sonalith {
namespace {

using testing::align;
using testing::AlignedTranscript;
using testing::AlignedWord;
using Level = LogLevel;
using Ids = std::vector<int64_t>;

// The function-local static loads the generated CTC models once, on first use, and every test
// shares that copy.
const CtcModels& generatedModels() {
  static const CtcModels models = CtcModels::loadDirect(testing::ctcSet(), CtcModelVariant::ctc110m);
  return models;
}

const CtcTokenizer& tokenizer() {
  static const CtcTokenizer t = CtcTokenizer::load(testing::ctcSet());
  return t;
}

// Term tokens go in the fifth constructor argument. With withTokens false they stay nullopt, so
// the session has to tokenize the terms itself.
CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts, bool withTokens = true) {
  CustomVocabularyContext v;
  for (const auto& t : texts) {
    v.terms.emplace_back(t, std::nullopt, std::nullopt, std::nullopt,
                         withTokens ? std::optional<Ids>(tokenizer().encode(t)) : std::nullopt);
  }
  return v;
}

// The transcript's audio as the generated models read it: each placed token coded in its frame.
std::vector<float> audioOf(const AlignedTranscript& a) {
  // The buffer covers two frames beyond the transcript's frame count.
  return testing::ctcAudio((a.frames + 2) * testing::kCtcFrameSamples, a.placed);
}

// Terms the audio never holds, to grow a vocabulary.
std::vector<std::string> fillerTerms(size_t count) {
  // The two letters come from i % 26 and i / 26, so 0 gives "vvaaqq" and 27 gives "vvbbqq". Names
  // stay distinct for counts up to 676.
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(std::string("vv") + static_cast<char>('a' + i % 26) + static_cast<char>('a' + i / 26) + "qq");
  }
  return out;
}

// With rescue off, only similarity to the written words decides a replacement.
VocabularyRescorer::Config withoutRescue() {
  VocabularyRescorer::Config c;
  c.spotterRescueEnabled = false;
  return c;
}

TEST(VocabularyBoostingSession, RewritesTheTranscriptWhereTheAudioHoldsTheTerm) {
  testing::LogCapture log("VocabBoosting");
  // The models' folder is not the variant's default one: the tokenizer comes from the models.
  const VocabularyBoostingSession session(vocabularyOf({"Kubernetes", "Postgres"}, false), generatedModels());
  // Each group gives the spoken word; a second entry is the text written for it in the transcript.
  const auto a = align(tokenizer(), {{"i"}, {"use"}, {"kubernetes", "kubernetis."}, {"and"}, {"postgres", "post gres"}});
  const auto out = session.rescore(a.text, a.tokenTimings, audioOf(a));
  ASSERT_TRUE(out);
  // "kubernetis." keeps its period on the term. The two written words "post gres" merge into one
  // replacement.
  EXPECT_EQ(out->text, "i use Kubernetes. and Postgres");
  EXPECT_TRUE(out->wasModified);
  ASSERT_EQ(out->replacements.size(), 2u);
  // In arbitration order: the exact compound (similarity 1.0) before the 0.9 word.
  EXPECT_EQ(out->replacements[0].originalWord, "post gres");
  EXPECT_EQ(out->replacements[1].originalWord, "kubernetis.");
  EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"Kubernetes", "Postgres"}));
  // The count is logged, never the user's words.
  EXPECT_TRUE(log.has(Level::info, "Vocabulary rescoring applied 2 replacement(s)"));
  // Every captured line is scanned, so no message at any level may contain the misspelled word.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find("kubernetis"), std::string::npos) << line.message;
  }
}

// When every term already has tokens, the session keeps the vocabulary exactly as given and logs
// nothing.
TEST(VocabularyBoostingSession, TokenizesOnlyTermsWithoutTokens) {
  {
    testing::LogCapture log("VocabBoosting");
    auto given = vocabularyOf({"Sonalith", "Corvanti"});
    given.minSimilarity = 0.7f;
    given.minTermLength = 4;
    const VocabularyBoostingSession session(given, generatedModels());
    EXPECT_EQ(session.vocabulary(), given);
    EXPECT_TRUE(log.lines().empty());
  }
  testing::LogCapture log("VocabBoosting");
  auto given = vocabularyOf({"Sonalith", "Corvanti", "Tesselor"});
  // The empty token list in the fifth slot counts as missing, so only this term gets tokenized.
  // Its weight, aliases, first id list and 0.6 are kept.
  given.terms[1] = CustomVocabularyTerm("Corvanti", 2.0f, std::vector<std::string>{"kor vanti"}, Ids{7}, Ids{},
                                        0.6f);
  given.alpha = 0.9f;
  const VocabularyBoostingSession session(given, generatedModels());
  const auto& terms = session.vocabulary().terms;
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0], given.terms[0]);
  EXPECT_EQ(terms[1], CustomVocabularyTerm("Corvanti", 2.0f, std::vector<std::string>{"kor vanti"}, Ids{7},
                                           tokenizer().encode("Corvanti"), 0.6f));
  EXPECT_EQ(terms[2], given.terms[2]);
  EXPECT_EQ(session.vocabulary().alpha, 0.9f);
  EXPECT_EQ(log.lines(), (std::vector<testing::LogCapture::Line>{
                             {Level::info, "Tokenized 1 vocabulary term(s) with the CTC tokenizer"}}));
}

// The models are copied into a temporary folder so that tokenizer.json can be deleted without
// touching the shared set.
TEST(VocabularyBoostingSession, TheTokenizerComesFromTheModelsFolder) {
  parlune::testing::TempDir dir("vocab-session-tokenizer");
  testing::copyCtcSet(dir / "copy");
  const CtcModels copied = CtcModels::loadDirect(dir / "copy", CtcModelVariant::ctc110m);
  // The rescorer's creation finds it through the spotter's models as well.
  const auto rescorer = VocabularyRescorer::create(CtcKeywordSpotter(copied, testing::kCtcBlank),
                                                   vocabularyOf({"Kubernetes"}), {});
  EXPECT_TRUE(rescorer.ctcTokenizer());
  std::filesystem::remove(dir / "copy" / "tokenizer.json");
  // Without tokenizer.json, building a session throws, and so does creating a rescorer even with
  // an empty vocabulary.
  EXPECT_THROW(VocabularyBoostingSession(vocabularyOf({"Kubernetes"}), copied), CtcTokenizer::Error);
  EXPECT_THROW(VocabularyRescorer::create(CtcKeywordSpotter(copied, testing::kCtcBlank), {}, {}),
               CtcTokenizer::Error);
}

TEST(VocabularyBoostingSession, NoUsableTermsIsANoOp) {
  testing::LogCapture log("VocabBoosting");
  const VocabularyBoostingSession session(CustomVocabularyContext{}, generatedModels());
  EXPECT_TRUE(log.has(Level::warning, "Vocabulary boosting configured with no usable terms; rescoring will be a no-op"));
  const auto a = align(tokenizer(), {{"kubernetes", "kubernetis"}});
  EXPECT_EQ(session.rescore(a.text, a.tokenTimings, audioOf(a)), std::nullopt);
}

TEST(VocabularyBoostingSession, TheSimilarityFloorGrowsWithTheVocabulary) {
  // 21 characters, 9 of them wrong: 0.57 alike.
  const std::string term = "parlunesonalithkelvra";
  const std::string written = "parlunesonalxxxxxxxxx";
  const auto a = align(tokenizer(), {{"we"}, {term, written}});
  struct Case {
    size_t terms;
    bool replaced;
  };
  // With 10 or 11 terms the 0.57 match is replaced, but with 101 terms the floor rises above it.
  for (const auto& c : {Case{10, true}, Case{11, true}, Case{101, false}}) {
    // The filler count is one less than the case, and the term is put first, so the vocabulary has
    // exactly c.terms entries.
    auto texts = fillerTerms(c.terms - 1);
    texts.insert(texts.begin(), term);
    const VocabularyBoostingSession session(vocabularyOf(texts), generatedModels(), withoutRescue());
    const auto out = session.rescore(a.text, a.tokenTimings, audioOf(a));
    ASSERT_TRUE(out) << c.terms;
    EXPECT_EQ(out->wasModified, c.replaced) << c.terms;
  }
  // The vocabulary's own floor wins when it is higher: 0.58 keeps the words even with 10 terms.
  auto texts = fillerTerms(9);
  texts.insert(texts.begin(), term);
  auto strict = vocabularyOf(texts);
  strict.minSimilarity = 0.58f;
  const auto out = VocabularyBoostingSession(strict, generatedModels(), withoutRescue())
                       .rescore(a.text, a.tokenTimings, audioOf(a));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->wasModified);
}

TEST(VocabularyBoostingSession, HeardButNotAppliedAndEmptyText) {
  // Eleven terms: no rescue, so a word that looks nothing like the term stays.
  auto texts = fillerTerms(10);
  texts.insert(texts.begin(), "Sonalith");
  const VocabularyBoostingSession session(vocabularyOf(texts), generatedModels());
  const auto a = align(tokenizer(), {{"we"}, {"sonalith", "zebra"}});
  // The given text differs from the aligned transcript. The output returns it unchanged, including
  // its double space.
  const auto out = session.rescore("as typed:  we zebra", a.tokenTimings, audioOf(a));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "as typed:  we zebra");
  EXPECT_FALSE(out->wasModified);
  EXPECT_TRUE(out->replacements.empty());
  EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"Sonalith"}));
  // The text itself is not looked at.
  const auto empty = session.rescore("", a.tokenTimings, audioOf(a));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->detectedTerms, (std::vector<std::string>{"Sonalith"}));
  // Nothing heard and nothing replaced: nothing to report.
  const auto quiet = align(tokenizer(), {{"we"}, {"ship"}});
  // With no term heard and no replacement made, the result is nullopt rather than an empty report.
  EXPECT_EQ(session.rescore(quiet.text, quiet.tokenTimings, audioOf(quiet)), std::nullopt);
}

// A CTC set whose encoder fails at every call.
struct FailingCtc {
  // The scripted encoder declares the real input and output shapes, so loading succeeds and only
  // the call throws.
  explicit FailingCtc(const std::filesystem::path& dir)
      : encoder(dir / "AudioEncoder.mlmodelc",
                {.inputs = {{"melspectrogram_features", platform::MultiArrayDataType::Float32, "1x1x1500"},
                            {"mel_length", platform::MultiArrayDataType::Int32, "1"}},
                 .outputs = {{"ctc_head_raw_output", platform::MultiArrayDataType::Float32, "1x188x1025"}}},
                [](const platform::ScriptedCall&) -> parlune::testing::ScriptedModel::Outputs {
                  throw std::runtime_error("encoder exploded");
                }) {}
  // The generated models are copied, and only the encoder is swapped, so the vocabulary and blank
  // stay real.
  CtcModels models() const {
    CtcModels m = generatedModels();
    m.encoder = encoder.load();
    return m;
  }
  parlune::testing::ScriptedModel encoder;
};

TEST(VocabularyBoostingSession, EarlyReturnsAndFailuresGiveNoResult) {
  parlune::testing::TempDir dir("vocab-session-failing");
  const FailingCtc failing(dir.path());
  const VocabularyBoostingSession session(vocabularyOf({"Kubernetes"}), failing.models());
  const auto a = align(tokenizer(), {{"kubernetes", "kubernetis"}});
  // Capture starts after the session is built, so only rescore's own logging is counted.
  testing::LogCapture log("VocabBoosting");
  // Nothing to align: the models do not run (they would fail) and nothing is logged.
  EXPECT_EQ(session.rescore(a.text, {}, audioOf(a)), std::nullopt);
  EXPECT_EQ(session.rescore(a.text, a.tokenTimings, {}), std::nullopt);
  // With empty timings or empty audio, rescore returns before the encoder runs.
  EXPECT_EQ(failing.encoder.callCount(), 0);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(session.rescore(a.text, a.tokenTimings, audioOf(a)), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::warning);
  EXPECT_TRUE(log.lines()[0].message.starts_with("Vocabulary rescoring failed: ")) << log.lines()[0].message;
  // The session stays usable.
  EXPECT_EQ(session.rescore(a.text, a.tokenTimings, audioOf(a)), std::nullopt);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(VocabularyBoostingSession, ABlankOutsideTheRowsFailsInsteadOfScoringFree) {
  CtcModels models = generatedModels();
  // The extra entry pushes the blank id to 1025, past the last column index 1024 of the 1025-wide
  // output.
  models.vocabulary[1024] = "\u2581extra";  // the blank would be column 1025 of 1025
  const VocabularyBoostingSession session(vocabularyOf({"Kubernetes"}), models);
  // Capturing after construction keeps any constructor logging out of the checked lines.
  testing::LogCapture log("VocabBoosting");
  const auto a = align(tokenizer(), {{"kubernetes", "kubernetis"}});
  EXPECT_EQ(session.rescore(a.text, a.tokenTimings, audioOf(a)), std::nullopt);
  EXPECT_TRUE(log.has(Level::warning, "Vocabulary rescoring failed: the CTC output has no column for the blank id 1025"));
}

// Detections are grouped by text, ignoring case. Each group is spelled as its earliest detection
// and the groups are ordered by that start. "Beta" is first because its earliest start is 0.5,
// before Alpha's 1.0.
TEST(VocabularyBoostingSession, DetectedTermTexts) {
  auto detection = [](const char* text, double start) {
    CtcKeywordSpotter::KeywordDetection d{CustomVocabularyTerm(text)};
    d.startTime = start;
    return d;
  };
  struct Case {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}},
           {{detection("Beta", 2.0), detection("Alpha", 1.0), detection("Beta", 0.5)}, {"Beta", "Alpha"}},
           // Spelled as the earliest; equal starts keep the spotter's order.
           {{detection("iPhone", 3.0), detection("IPHONE", 1.0), detection("Gamma", 1.0)}, {"IPHONE", "Gamma"}},
       }) {
    EXPECT_EQ(VocabularyBoostingSession::detectedTermTexts(c.detections), c.expected);
  }
}

TEST(VocabularyBoostingSession, PresetConfiguration) {
  // No switches are set in this test's environment.
  const auto& c = VocabularyBoostingSession::itnDefaultConfig();
  EXPECT_EQ(c, (VocabularyRescorer::Config{true, 3, 1, 2.0f, 0.3f, 0.5f, true}));
  EXPECT_EQ(VocabularyRescorer::Config::defaultConfig(), (VocabularyRescorer::Config{true, 3, 1, 2.0f, 0.0f, 0.0f, true}));
}

}  // namespace
}  // namespace sonalith
