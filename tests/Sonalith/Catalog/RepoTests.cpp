#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {
namespace {

struct RepoRow {
  Repo repo;
  const char* caseName;
  std::string rawValue;
  std::optional<std::string> subPath;
  std::string folderName;
};

// The catalogue as it must stay: every stored cache folder and hub address depends on it.
const RepoRow kCatalogue[] = {
    {Repo::cuaKelvraForms, "cuaKelvraForms", "Corvanti/cua-kelvra-forms-coreml", std::nullopt, "cua-kelvra-forms"},  // 0
    {Repo::vad, "vad", "Corvanti/silero-vad-coreml", std::nullopt, "silero-vad"},  // 1
    {Repo::parakeetV3, "parakeetV3", "Corvanti/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3"},  // 2
    {Repo::parakeetV2, "parakeetV2", "Corvanti/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2"},  // 3
    {Repo::parakeetCtc110m, "parakeetCtc110m", "Corvanti/parakeet-ctc-110m-coreml", std::nullopt, "parakeet-ctc-110m-coreml"},  // 4
    {Repo::parakeetCtc06b, "parakeetCtc06b", "Corvanti/parakeet-ctc-0.6b-coreml", std::nullopt, "parakeet-ctc-0.6b-coreml"},  // 5
    {Repo::senseVoiceSmall, "senseVoiceSmall", "Corvanti/sensevoice-small-coreml", std::nullopt, "sensevoice-small"},  // 6
    {Repo::campPlus, "campPlus", "Corvanti/campplus-coreml", std::nullopt, "campplus"},  // 7
    {Repo::fsmnVad, "fsmnVad", "Corvanti/fsmn-vad-coreml", std::nullopt, "fsmn-vad"},  // 8
    {Repo::paraformerLargeZh, "paraformerLargeZh", "Corvanti/paraformer-large-zh-coreml", std::nullopt, "paraformer-large-zh"},  // 9
    {Repo::parakeetJa, "parakeetJa", "Corvanti/parakeet-0.6b-ja-coreml", std::nullopt, "parakeet-ja"},  // 10
    {Repo::parakeetEou160, "parakeetEou160", "Corvanti/parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},  // 11
    {Repo::parakeetEou320, "parakeetEou320", "Corvanti/parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},  // 12
    {Repo::parakeetEou1280, "parakeetEou1280", "Corvanti/parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},  // 13
    {Repo::nemotronStreaming2240, "nemotronStreaming2240", "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},  // 14
    {Repo::nemotronStreaming1120, "nemotronStreaming1120", "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},  // 15
    {Repo::nemotronStreaming560, "nemotronStreaming560", "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},  // 16
    {Repo::parakeetUnified, "parakeetUnified", "Corvanti/parakeet-unified-en-0.6b-coreml", std::nullopt, "parakeet-unified-en-0.6b"},  // 17
    {Repo::nemotronMultilingual, "nemotronMultilingual", "Corvanti/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt, "nemotron-multilingual"},  // 18
    {Repo::diarizer, "diarizer", "Corvanti/speaker-diarization-coreml", std::nullopt, "speaker-diarization"},  // 19
    {Repo::kokoro, "kokoro", "Corvanti/kokoro-82m-coreml", std::nullopt, "kokoro"},  // 20
    {Repo::kokoroAne, "kokoroAne", "Corvanti/kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},  // 21
    {Repo::kokoroAneZh, "kokoroAneZh", "Corvanti/kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},  // 22
    {Repo::kokoroAneJa, "kokoroAneJa", "Corvanti/kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},  // 23
    {Repo::sortformer, "sortformer", "Corvanti/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},  // 24
    {Repo::nemotron3Diarization, "nemotron3Diarization", "Corvanti/nemotron-3-diarization-coreml", std::nullopt, "nemotron-3-diarization"},  // 25
    {Repo::lseendAmi, "lseendAmi", "Corvanti/ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},  // 26
    {Repo::lseendCallHome, "lseendCallHome", "Corvanti/ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},  // 27
    {Repo::lseendDihard2, "lseendDihard2", "Corvanti/ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},  // 28
    {Repo::lseendDihard3, "lseendDihard3", "Corvanti/ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},  // 29
    {Repo::pocketTts, "pocketTts", "Corvanti/pocket-tts-coreml", std::nullopt, "pocket-tts"},  // 30
    {Repo::multilingualG2p, "multilingualG2p", "Corvanti/charsiu-g2p-byt5-coreml", std::nullopt, "charsiu-g2p-byt5"},  // 31
    {Repo::parakeetTdtCtc110m, "parakeetTdtCtc110m", "Corvanti/parakeet-tdt-ctc-110m-coreml", std::nullopt, "parakeet-tdt-ctc-110m"},  // 32
    {Repo::cohereTranscribeCoreml, "cohereTranscribeCoreml", "Corvanti/cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},  // 33
    {Repo::canary1bV2, "canary1bV2", "Corvanti/canary-1b-v2-coreml", std::nullopt, "canary-1b-v2"},  // 34
    {Repo::styletts2, "styletts2", "Corvanti/StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},  // 35
    {Repo::supertonic3, "supertonic3", "Corvanti/supertonic-3-coreml", std::nullopt, "supertonic-3"},  // 36
    {Repo::neuTts, "neuTts", "Corvanti/neutts-2e-coreml", std::nullopt, "neutts-2e"},  // 37
    {Repo::luxtts, "luxtts", "Corvanti/luxtts-coreml", std::nullopt, "luxtts"},  // 38
    {Repo::vedevuzMicro, "vedevuzMicro", "Corvanti/vedevuz-v2-coreml/micro", "micro", "vedevuz-v2-coreml/micro"},  // 39
    {Repo::vedevuzNano, "vedevuzNano", "Corvanti/vedevuz-v2-coreml/nano", "nano", "vedevuz-v2-coreml/nano"},  // 40
    {Repo::chatterbox, "chatterbox", "Corvanti/chatterbox-multilingual-coreml", std::nullopt, "chatterbox-multilingual"},  // 41
    {Repo::chatterboxNano, "chatterboxNano", "Corvanti/chatterbox-nano-coreml", std::nullopt, "chatterbox-nano"},  // 42
};

TEST(RepoTest, CatalogueMatchesTableInOrder) {
  auto all = Repo::allCases();
  ASSERT_EQ(all.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const RepoRow& row = kCatalogue[i];
    SCOPED_TRACE(row.caseName);
    EXPECT_EQ(all[i], row.repo);
    EXPECT_EQ(row.repo.rawValue(), row.rawValue);
    EXPECT_EQ(row.repo.name(), row.rawValue.substr(std::string("Corvanti/").size()));
    std::optional<std::string> sub;
    if (auto s = row.repo.subPath()) sub = std::string(*s);
    EXPECT_EQ(sub, row.subPath);
    EXPECT_EQ(row.repo.folderName(), row.folderName);
    // Owner and repository: the first two segments of the raw value.
    const auto owner = row.rawValue.find('/');
    const auto second = row.rawValue.find('/', owner + 1);
    EXPECT_EQ(row.repo.remotePath(), row.rawValue.substr(0, second));
    // A sub-folder is exactly what follows the hub repository, except for the English streaming
    // cases whose identifier ends differently.
    if (row.subPath && row.rawValue.find("nemotron-speech-streaming") == std::string::npos) {
      EXPECT_EQ(row.rawValue.substr(second + 1), *row.subPath);
    }
    EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
  }
}

// Checked here rather than at compile time: the sanitizer build cannot constant-evaluate the
// table's function pointers.
TEST(RepoTest, EveryCaseHasARuleForItsRequiredFiles) {
  for (Repo r : Repo::allCases()) {
    EXPECT_FALSE(ModelNames::getRequiredModelNames(r).empty()) << r.rawValue();
  }
}

TEST(RepoTest, SeventeenCasesUseASubFolderOfASharedOrSingleRepository) {
  int withSub = 0;
  std::set<std::string> shared;
  for (Repo r : Repo::allCases()) {
    if (r.subPath()) {
      ++withSub;
      shared.emplace(r.remotePath());
    } else {
      EXPECT_EQ(r.remotePath(), r.rawValue());
    }
  }
  EXPECT_EQ(withSub, 17);
  EXPECT_EQ(shared, (std::set<std::string>{"Corvanti/parakeet-realtime-eou-120m-coreml",
                                           "Corvanti/nemotron-speech-streaming-en-0.6b-coreml",
                                           "Corvanti/kokoro-82m-coreml", "Corvanti/ls-eend-coreml",
                                           "Corvanti/cohere-transcribe-03-2026-coreml", "Corvanti/StyleTTS-2-coreml",
                                           "Corvanti/vedevuz-v2-coreml"}));
}

TEST(RepoTest, OnlyTheDiarizerIsPinned) {
  for (Repo r : Repo::allCases()) {
    SCOPED_TRACE(std::string(r.rawValue()));
    if (r == Repo::diarizer) {
      EXPECT_EQ(r.revision(), "df2625ac79a7ac6b65ad868fee6d80f320da4232");
    } else {
      EXPECT_EQ(r.revision(), "main");
    }
  }
}

TEST(RepoTest, RawValueLookupIsExact) {
  EXPECT_EQ(Repo::fromRawValue("Corvanti/kokoro-82m-coreml/ANE"), Repo::kokoroAne);
  for (const char* miss : {"Corvanti/kokoro-82m-coreml/ANE/", "corvanti/kokoro-82m-coreml/ANE",
                           " Corvanti/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "Corvanti/2240ms", ""}) {
    EXPECT_EQ(Repo::fromRawValue(miss), std::nullopt) << miss;
  }
}

TEST(RepoTest, FolderRuleRemovesOnlyLowerCaseSuffix) {
  EXPECT_EQ(Repo::vad.folderName(), "silero-vad");
  EXPECT_EQ(Repo::kokoroAneZh.folderName(), "kokoro-82m-coreml/ANE-zh");
  EXPECT_EQ(Repo::nemotronMultilingual.folderName(), "nemotron-multilingual");
  EXPECT_EQ(Repo::nemotronStreaming560.subPath(), "nemotron_coreml_560ms");
  EXPECT_EQ(Repo::nemotronStreaming560.name(), "nemotron-speech-streaming-en-0.6b-coreml/560ms");
  EXPECT_EQ(Repo::styletts2.remotePath(), "Corvanti/StyleTTS-2-coreml");
  EXPECT_EQ(Repo::styletts2.subPath(), "iteration_3/compiled");
}

TEST(RepoTest, HashesAndComparesByCase) {
  std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(set.size(), Repo::caseCount);
  EXPECT_EQ(std::hash<Repo>{}(Repo::vad), std::hash<std::string_view>{}("Corvanti/silero-vad-coreml"));
  EXPECT_NE(Repo::vad, Repo::fsmnVad);
  EXPECT_TRUE(Repo::vad == Repo::Case::vad);
  EXPECT_TRUE(Repo::Case::fsmnVad != Repo::vad);
}

TEST(ParakeetEncoderPrecisionTest, RawValuesAndEncoderFiles) {
  struct Row {
    ParakeetEncoderPrecision p;
    const char* raw;
    const char* file;
  } rows[] = {{ParakeetEncoderPrecision::int8, "int8", "Encoder.mlmodelc"},
              {ParakeetEncoderPrecision::int8V2, "int8-v2", "Encoder_v2.mlmodelc"},
              {ParakeetEncoderPrecision::int4, "int4", "EncoderInt4.mlmodelc"}};
  ASSERT_EQ(allParakeetEncoderPrecisions.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(allParakeetEncoderPrecisions[i], rows[i].p);
    EXPECT_EQ(rawValue(rows[i].p), rows[i].raw);
    EXPECT_EQ(encoderFileName(rows[i].p), rows[i].file);
    EXPECT_EQ(parakeetEncoderPrecisionFromRawValue(rows[i].raw), rows[i].p);
  }
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("int8v2"), std::nullopt);
  EXPECT_EQ(parakeetEncoderPrecisionFromRawValue("INT8"), std::nullopt);
}

}  // namespace
}  // namespace sonalith
