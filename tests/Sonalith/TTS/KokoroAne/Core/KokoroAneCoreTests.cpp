// Kokoro's constants, variants, stages and error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/Shared/TtsTypes.hpp"

namespace {

using namespace sonalith;
namespace K = KokoroAneConstants;
using V = KokoroAneVariant;
using S = KokoroAneStage;

// maxInputTokens is two more than maxPhonemeLength, matching the bos and eos ids above, and the
// voice pack has one row per phoneme position.
TEST(KokoroAneConstantsTest, NumbersAndNames) {
  EXPECT_EQ(K::sampleRate, 24000);
  EXPECT_EQ(K::bosTokenId, 0);
  EXPECT_EQ(K::eosTokenId, 0);
  EXPECT_EQ(K::maxInputTokens, K::maxPhonemeLength + 2);
  EXPECT_EQ(K::voicePackRows, K::maxPhonemeLength);
  EXPECT_EQ(K::voicePackCols, 256);
  EXPECT_EQ(K::maxAcousticFrames, 2000);
  EXPECT_EQ(K::defaultSpeed, 1.0f);
  EXPECT_EQ(K::defaultVoice, TtsConstants::recommendedVoice);

  // Each voice list is checked for its size, its first and last entries, and the absence of
  // duplicates.
  struct List {
    std::span<const std::string_view> voices;
    size_t size;
    std::string_view first, last;
  } lists[] = {{K::japaneseVoices, 5, "jf_alpha", "jm_kumo"},
               {K::spanishVoices, 3, "ef_dora", "em_santa"},
               {K::frenchVoices, 1, "ff_siwis", "ff_siwis"},
               {K::englishVoices, 54, "af_alloy", "zm_yunyang"},
               {K::mandarinVoices, 103, "af_maple", "zm_100"}};
  for (const auto& l : lists) {
    EXPECT_EQ(l.voices.size(), l.size) << l.first;
    EXPECT_EQ(l.voices.front(), l.first);
    EXPECT_EQ(l.voices.back(), l.last);
    // Building a set collapses repeated names, so a smaller set than the list means a duplicate.
    EXPECT_EQ(std::set<std::string_view>(l.voices.begin(), l.voices.end()).size(), l.size) << "duplicates: " << l.first;
  }
  // Spot checks that pin the Mandarin ordering in the middle of the list.
  EXPECT_EQ(K::mandarinVoices[3], "zf_001");
  EXPECT_EQ(K::mandarinVoices[58], "zm_009");

  // For these two files the remote name is the local name, while the polyphonic list has its own
  // fixed remote name.
  EXPECT_EQ(K::g2pPinyinSingleRemoteFile, K::g2pPinyinSingleFile);
  EXPECT_EQ(K::jiebaHmmEmitRemoteFile, K::jiebaHmmEmitFile);
  EXPECT_EQ(K::g2pwPolyphonicCharsRemoteFile, "POLYPHONIC_CHARS.txt");
  // The Japanese G2P files are compared in order, not as a set.
  EXPECT_EQ(std::vector<std::string_view>(K::japaneseG2PFiles.begin(), K::japaneseG2PFiles.end()),
            (std::vector<std::string_view>{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}));
}

// English, Spanish and French share the kokoroAne repo with no voices subdirectory, while Mandarin
// and Japanese each have their own repo and use one. Each variant's voice count equals its
// constants list.
TEST(KokoroAneVariantTest, Table) {
  struct Row {
    V variant;
    const char* raw;
    Repo repo;
    const char* voice;
    bool voicesSubdir;
    size_t voices;
  } rows[] = {{V::english, "english", Repo::kokoroAne, "af_heart", false, 54},
              {V::mandarin, "mandarin", Repo::kokoroAneZh, "zf_001", true, 103},
              {V::japanese, "japanese", Repo::kokoroAneJa, "jf_alpha", true, 5},
              {V::spanish, "spanish", Repo::kokoroAne, "ef_dora", false, 3},
              {V::french, "french", Repo::kokoroAne, "ff_siwis", false, 1}};
  ASSERT_EQ(allKokoroAneVariants().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allKokoroAneVariants()[i], r.variant);
    EXPECT_EQ(rawValue(r.variant), r.raw);
    EXPECT_EQ(kokoroAneVariantFromRawValue(r.raw), r.variant);
    EXPECT_EQ(repo(r.variant), r.repo) << r.raw;
    EXPECT_EQ(defaultVoice(r.variant), r.voice);
    EXPECT_EQ(useVoicesSubdir(r.variant), r.voicesSubdir);
    const auto voices = knownVoices(r.variant);
    EXPECT_EQ(voices.size(), r.voices);
    // A variant's default voice must be one of its known voices.
    EXPECT_NE(std::find(voices.begin(), voices.end(), r.voice), voices.end()) << r.raw;
  }
  // Raw values are case-sensitive, and unknown or empty names give nullopt.
  for (const char* raw : {"English", "ENGLISH", "", "german"}) EXPECT_EQ(kokoroAneVariantFromRawValue(raw), std::nullopt);
}

// Checks the order of the stages, their raw names and their bundle files; noise and tail use the
// "_v2" bundles.
TEST(KokoroAneStageTest, Table) {
  struct Row {
    S stage;
    const char* raw;
    const char* bundle;
  } rows[] = {{S::albert, "albert", "KokoroAlbert.mlmodelc"},
              {S::postAlbert, "postAlbert", "KokoroPostAlbert.mlmodelc"},
              {S::alignment, "alignment", "KokoroAlignment.mlmodelc"},
              {S::prosody, "prosody", "KokoroProsody.mlmodelc"},
              {S::noise, "noise", "KokoroNoise_v2.mlmodelc"},
              {S::vocoder, "vocoder", "KokoroVocoder.mlmodelc"},
              {S::tail, "tail", "KokoroTail_v2.mlmodelc"}};
  ASSERT_EQ(allKokoroAneStages().size(), std::size(rows));
  std::set<std::string> bundles;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(allKokoroAneStages()[i], r.stage);
    EXPECT_EQ(rawValue(r.stage), r.raw);
    EXPECT_EQ(bundleName(r.stage), r.bundle);
    EXPECT_EQ(kokoroAneStageFromRawValue(r.raw), r.stage);
    bundles.insert(r.bundle);
  }
  // The stage bundles, taken as a set, must equal the CoreML models the catalog requires.
  EXPECT_EQ(bundles, ModelNames::KokoroAne::requiredCoreMLModels());
  // Lookup accepts only the raw stage name, not a bundle file name or another casing.
  for (const char* raw : {"Albert", "postalbert", "KokoroAlbert.mlmodelc", ""}) {
    EXPECT_EQ(kokoroAneStageFromRawValue(raw), std::nullopt) << raw;
  }
}

// Each factory's what() text and kind are checked.
TEST(ZureriZizIduruTest, Descriptions) {
  using Z = ZureriZizIduru;
  // voiceNotFound lists the voices it is given, joined by ", " in the constants order.
  const std::vector<std::string> spanish(K::spanishVoices.begin(), K::spanishVoices.end());
  struct Case {
    Z error;
    Z::Kind kind;
    const char* text;
  } cases[] = {
      {Z::modelNotLoaded("KokoroAlbert.mlmodelc"), Z::Kind::modelNotLoaded,
       "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
      {Z::downloadFailed("offline"), Z::Kind::downloadFailed, "KokoroAne download failed: offline"},
      {Z::vocabMissing("/c/kokoro/vocab.json"), Z::Kind::vocabMissing,
       "KokoroAne vocab.json not found at /c/kokoro/vocab.json."},
      {Z::vocabParseFailed("/c/vocab.json", "not an object"), Z::Kind::vocabParseFailed,
       "KokoroAne vocab.json at /c/vocab.json is malformed: not an object"},
      {Z::voicePackMissing("/c/af_heart.bin"), Z::Kind::voicePackMissing,
       "KokoroAne voice pack not found at /c/af_heart.bin."},
      {Z::voiceNotFound("xx", V::spanish, spanish), Z::Kind::voiceNotFound,
       "KokoroAne voice 'xx' is not available for the spanish variant. Available: ef_dora, em_alex, em_santa"},
      {Z::invalidVoicePack("short"), Z::Kind::invalidVoicePack, "KokoroAne voice pack is invalid: short"},
      {Z::phonemeSequenceTooLong(611), Z::Kind::phonemeSequenceTooLong,
       "KokoroAne phoneme sequence has 611 characters (max 510)."},
      {Z::inputProcessingFailed("(empty input)"), Z::Kind::inputProcessingFailed,
       "KokoroAne input processing failed: (empty input)"},
      {Z::acousticFramesExceedCap(2301, 2000), Z::Kind::acousticFramesExceedCap,
       "KokoroAne PostAlbert produced T_a=2301 frames > MAX_FRAMES=2000. Chunk the input."},
      {Z::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("out of memory"))),
       Z::Kind::predictionFailed, "KokoroAne stage 'vocoder' failed: out of memory"},
      {Z::unexpectedOutputShape("tail", "[1, 1, n]", "[1, 2]"), Z::Kind::unexpectedOutputShape,
       "KokoroAne stage 'tail' returned unexpected shape (expected [1, 1, n], got [1, 2])."},
      {Z::nonFiniteModelOutput("noise", "har"), Z::Kind::nonFiniteModelOutput,
       "KokoroAne stage 'noise' returned non-finite values in 'har'. The CoreML runtime mis-executed the model on "
       "this OS (seen on iOS 27 betas, see Sonalith issue #738)."},
      {Z::audioConversionFailed("rate"), Z::Kind::audioConversionFailed, "KokoroAne audio conversion failed: rate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
  }
  // The payloads keep the structured values, not just the text.
  EXPECT_EQ(Z::voiceNotFound("xx", V::spanish, spanish).payload().variant, V::spanish);
  EXPECT_EQ(Z::acousticFramesExceedCap(2301, 2000).payload().cap, 2000);
}

}  // namespace
