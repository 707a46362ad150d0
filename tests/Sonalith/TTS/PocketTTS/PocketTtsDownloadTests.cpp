// The resource downloader against the loopback hub serving the generated repository.
#include <gtest/gtest.h>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsHubSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace pocket_tts_testing;
using sonalith::testing::LogCapture;
namespace Downloader = PocketTtsResourceDownloader;
using Fault = parlune::testing::TestHubServer::Fault;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Language = PocketTtsLanguage;

// Drives PocketTtsResourceDownloader against the loopback hub that PocketHubTest serves, which
// logs each request it receives. The tests check which files a pack download keeps for a precision
// and placement, and that a cached pack costs no request. They also check that cut-off bundles and
// missing constants are fetched again. Voices, the shared and per-language Mimi encoders, offline
// mode and the separately installed state bundle are covered too, along with the log lines. Most
// tests call serve() first and hub.clearLog() before the step whose requests they count.
class PocketDownloadTest : public PocketHubTest {
 protected:
  // Defaults to fp16 on the gpu placement, which most tests use, and always writes under the
  // fixture's temp directory.
  fs::path ensure(Language language, Precision precision = Precision::fp16, Placement placement = Placement::gpu) {
    return Downloader::ensureModels(language, temp.path(), precision, placement);
  }
};

TEST(PocketTtsDownloadFilter, KeepsOnlyTheRequiredCompiledModelsAndPlainFiles) {
  // The int8 gpu set of required models drives the filter; shouldSkipAsset returns true for paths
  // that are not downloaded.
  const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"v2.1/english/.DS_Store", true},
      {"v2.1/english/constants_bin/verify.wav", true},
      {"v2.1/english/flowlm_step.mlpackage", true},
      {"v2.1/english/flowlm_step.mlpackage/Data/weights.bin", true},
      {"v2.1/english/flowlm_step.mlmodelc/model.onnx", true},  // the fp16 variant
      {"v2.1/english/flowlm_stepv2.mlmodelc/coremldata.bin", false},
      {"v2.1/english/flowlm_stepv2.mlmodelc", false},
      {"v2.1/english/mimi_encoderv3.mlmodelc/model.onnx", true},
      {"v2.1/english/cond_prefill_ane.mlmodelc", true},
      {"v2.1/english/constants/bos_emb.npy", true},
      {"v2.1/english/constants", true},
      {"v2.1/english/constants_bin/tokenizer.model", false},
      {"v2.1/english/constants_bin/mimi_init_state/attn0_offset.bin", false},
      {"v2.1/english/README.md", false},
  };
  // Skipped: system files, the verify clip, .mlpackage sources, the bare "constants" folder and
  // its .npy files, and any compiled model outside the required set, such as the fp16 flowlm_step
  // or cond_prefill_ane for int8 gpu. Kept: the required bundles with their contents, and plain
  // files such as constants_bin entries and README.md.
  for (const auto& [path, skipped] : cases) EXPECT_EQ(Downloader::shouldSkipAsset(path, required), skipped) << path;
}

TEST_F(PocketDownloadTest, APackDownloadFetchesOnlyWhatThePlacementLoads) {
  serve();
  struct Case {
    Language language;
    Precision precision;
    Placement placement;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {Language::english, Precision::int8, Placement::gpu,
       {"cond_prefill.mlmodelc/model.onnx", "flowlm_stepv2.mlmodelc/coremldata.bin", "flow_decoder_fused.mlmodelc",
        "mimi_decoder.mlmodelc", "constants_bin/tokenizer.model", "constants_bin/alba.safetensors",
        "constants_bin/mimi_init_state/attn0_offset.bin"},
       {"flowlm_step.mlmodelc", "cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", ".DS_Store", "verify.wav",
        "constants", "flowlm_step.mlpackage", "cond_prefill.mlpackage"}},
      {Language::german24L, Precision::fp16, Placement::ane,
       {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "constants_bin/speaker_proj_weight.bin"},
       {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc", "mimi_encoderv3.mlmodelc"}},
  };
  for (const auto& c : cases) {
    std::vector<DownloadProgress> progress;
    // The progress callback is optional; here each update is recorded to check that the last one
    // reaches exactly 1.0.
    const auto folder = Downloader::ensureModels(c.language, temp.path(), c.precision, c.placement,
                                                 [&](const DownloadProgress& p) { progress.push_back(p); });
    // The returned folder is the pack folder named by the language's raw value, such as
    // german_24l.
    EXPECT_EQ(folder, pack(std::string(rawValue(c.language))));
    for (const auto& name : c.present) EXPECT_TRUE(fs::exists(folder / name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(folder / name)) << name;
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
  }
  // Skipped files are never requested, not merely deleted afterwards, and neither is
  // Manifest.json.
  EXPECT_EQ(requestsFor(".DS_Store") + requestsFor("verify.wav") + requestsFor("Manifest.json"), 0u);
  // The 24-layer pack brings the reprojection matrix along.
  EXPECT_TRUE(fs::exists(repo() / "encoder_recover_pinv.bin"));
}

TEST_F(PocketDownloadTest, SwitchingPrecisionDownloadsTheOtherStepModelAndDeletesTheUnusedOne) {
  serve();
  LogCapture log("PocketTtsResourceDownloader");
  const auto folder = ensure(Language::english, Precision::fp16);
  EXPECT_TRUE(fs::exists(folder / "flowlm_step.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "flowlm_stepv2.mlmodelc"));
  // Each switch finds its step model absent and lists the repository tree again. It then downloads
  // that model and removes the other precision's bundle, logging the removal checked below.
  for (const auto precision : {Precision::int8, Precision::fp16}) {
    const auto trees = treeRequests();
    ensure(Language::english, precision);
    EXPECT_GT(treeRequests(), trees);
    const bool int8 = precision == Precision::int8;
    EXPECT_EQ(fs::exists(folder / "flowlm_stepv2.mlmodelc/model.onnx"), int8);
    EXPECT_EQ(fs::exists(folder / "flowlm_step.mlmodelc"), !int8);
  }
  EXPECT_TRUE(contains(messages(log), "Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));
  EXPECT_TRUE(contains(messages(log), "Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
  // Cached now: no listing, no transfer.
  hub.clearLog();
  // Once the files on disk match the precision, ensureModels makes no request at all, not even a
  // tree listing.
  ensure(Language::english, Precision::fp16);
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(contains(messages(log), "PocketTTS english (fp16) models found in cache"));
}

TEST_F(PocketDownloadTest, ACutOffBundleIsNotTakenAsCached) {
  serve();
  const auto folder = ensure(Language::english);
  fs::remove(folder / "flowlm_step.mlmodelc" / "coremldata.bin");
  // The second call restores the removed file, so the cache check looks inside each compiled
  // bundle rather than only at the folder.
  ensure(Language::english);
  EXPECT_TRUE(fs::exists(folder / "flowlm_step.mlmodelc" / "coremldata.bin"));
}

TEST_F(PocketDownloadTest, BackfillsOnACachedPack) {
  serve();
  const auto english = ensure(Language::english);
  const auto german = ensure(Language::german24L);
  for (const auto& folder : {english, german}) {
    fs::remove(folder / "constants_bin" / "bos_before_voice.bin");
    fs::remove(folder / "constants_bin" / "speaker_proj_weight.bin");
  }
  fs::remove(repo() / "encoder_recover_pinv.bin");

  // English takes only bos_before_voice.bin.
  hub.clearLog();
  // The six-layer English pack backfills only bos_before_voice.bin, with one direct resolve
  // request and no tree listing; it does not fetch the speaker projection or the reprojection
  // matrix.
  ensure(Language::english);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, std::string("/") + hubRepo + "/resolve/main/v2.1/english/constants_bin/bos_before_voice.bin");
  EXPECT_EQ(parlune::testing::readFile(english / "constants_bin/bos_before_voice.bin"),
            parlune::testing::readFile(hubData() / "v2.1/english/constants_bin/bos_before_voice.bin"));

  // A 24-layer pack also takes the speaker projection and the reprojection matrix.
  hub.clearLog();
  ensure(Language::german24L);
  // Three requests: bos_before_voice.bin, speaker_proj_weight.bin and encoder_recover_pinv.bin at
  // the repository root. A repeat call then finds everything present and asks for nothing.
  EXPECT_EQ(hub.requests().size(), 3u);
  EXPECT_TRUE(fs::exists(german / "constants_bin/speaker_proj_weight.bin"));
  EXPECT_TRUE(fs::exists(repo() / "encoder_recover_pinv.bin"));
  hub.clearLog();
  ensure(Language::german24L);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketDownloadTest, MissingBackfillsOnTheHubLeaveTheCachedPackUsable) {
  serve();
  const auto german = ensure(Language::german24L);
  fs::remove(german / "constants_bin" / "speaker_proj_weight.bin");
  fs::remove(german / "constants_bin" / "bos_before_voice.bin");
  fs::remove(repo() / "encoder_recover_pinv.bin");
  hub.removeFile(hubRepo, "v2.1/german_24l/constants_bin/speaker_proj_weight.bin");
  hub.removeFile(hubRepo, "v2.1/german_24l/constants_bin/bos_before_voice.bin");
  hub.removeFile(hubRepo, "encoder_recover_pinv.bin");
  LogCapture log("PocketTtsResourceDownloader");
  // With all three backfills gone from the hub, the cached pack is still returned; only the
  // failures are logged.
  EXPECT_EQ(ensure(Language::german24L), german);
  size_t debugLines = 0;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("No speaker_proj_weight.bin for german_24l (")) {
      EXPECT_EQ(line.level, LogLevel::debug);
      EXPECT_TRUE(line.message.ends_with("); voice cloning there is unaffected or unsupported."));
      ++debugLines;
    }
  }
  // An absent speaker projection is logged once at debug level, not as a warning. The other two
  // failures are warnings: bos_before_voice first, carrying the hub's 404, then the reprojection
  // matrix.
  EXPECT_EQ(debugLines, 1u);
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to backfill bos_before_voice.bin for german_24l: Unexpected response "
                                      "(status 404) while downloading bos_before_voice.bin (german_24l)."));
  EXPECT_TRUE(warnings[1].starts_with("Failed to fetch encoder_recover_pinv.bin: "));
  EXPECT_FALSE(fs::exists(german / "constants_bin" / "speaker_proj_weight.bin"));
}

TEST_F(PocketDownloadTest, VoicesAreFetchedByTheirKeptNameAtTheFolderRevision) {
  serve();
  const auto folder = ensure(Language::english);
  fs::remove(folder / "constants_bin" / "alba.safetensors");
  fs::remove(folder / "constants_bin" / "\u00e9lodie.safetensors");
  hub.clearLog();

  // The name is cleaned before the request, so "al-ba!" fetches alba.safetensors from the
  // language's constants_bin at the default main revision. The voice is then loaded at once.
  const auto alba = Downloader::ensureVoice("al-ba!", Language::english, folder);
  ASSERT_TRUE(alba.cacheSnapshot);
  EXPECT_EQ(alba.cacheSnapshot->layers.size(), 6u);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, std::string("/") + hubRepo + "/resolve/main/v2.1/english/constants_bin/alba.safetensors");
  // Present now: no request.
  Downloader::ensureVoice("alba", Language::english, folder);
  // A voice already on disk is loaded without a request.
  EXPECT_EQ(hub.requests().size(), 1u);

  // A pinned revision and a name with a non-ASCII letter: one encoded, well-formed address.
  ModelRegistry::setRevisionOverrides({{hubRepo, "v7"}});
  hub.clearLog();
  const auto elodie = Downloader::ensureVoice("\u00e9lodie", Language::english, folder);
  ASSERT_TRUE(elodie.cacheSnapshot);
  ASSERT_EQ(hub.requests().size(), 1u);
  // The revision override replaces main in the resolve path. The non-ASCII letter appears
  // percent-encoded as its UTF-8 bytes in the raw request target.
  EXPECT_EQ(hub.requests()[0].target,
            std::string("/") + hubRepo + "/resolve/v7/v2.1/english/constants_bin/%C3%A9lodie.safetensors");
}

TEST_F(PocketDownloadTest, VoiceFailuresLeaveNoFile) {
  serve();
  const auto folder = ensure(Language::english);
  hub.clearLog();
  try {
    Downloader::ensureVoice("-!-", Language::english, folder);
    FAIL();
  } catch (const PocketTTSError& e) {
    // A name with nothing valid left is refused as processingFailed before any request is made.
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_STREQ(e.what(), "Processing failed: Invalid voice name: -!-");
  }
  EXPECT_TRUE(hub.requests().empty());
  try {
    Downloader::ensureVoice("nobody", Language::english, folder);
    FAIL();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    // A hub 404 surfaces as AssetDownloader::Error with the status code, and no voice file is left
    // in constants_bin.
    EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading nobody voice prompt (english)");
  }
  EXPECT_FALSE(fs::exists(folder / "constants_bin" / "nobody.safetensors"));
}

TEST_F(PocketDownloadTest, OfflineModeFailsAtOnceWithoutARequest) {
  serve();
  const auto folder = ensure(Language::english);
  fs::remove(folder / "constants_bin" / "bos_before_voice.bin");
  fs::remove(folder / "constants_bin" / "alba.safetensors");
  hub.clearLog();
  HFClient::setOfflineMode(true);
  LogCapture log("PocketTtsResourceDownloader");

  const auto expectOffline = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    }
  };
  // In offline mode, each call that needs the network throws DownloadError networkDisabled without
  // trying. Here that is an uncached pack, the shared encoder and an absent voice.
  expectOffline([&] { ensure(Language::german24L); });
  expectOffline([&] { Downloader::ensureMimiEncoder(temp.path()); });
  expectOffline([&] { Downloader::ensureVoice("alba", Language::english, folder); });
  // The per-language encoder is optional, so offline it yields nullopt instead of throwing.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german24L, temp.path()), std::nullopt);
  // The cached pack still loads; its backfill only warns.
  EXPECT_EQ(ensure(Language::english), folder);
  EXPECT_TRUE(contains(log.warnings(), "Failed to backfill bos_before_voice.bin for english: "));
  EXPECT_TRUE(contains(log.warnings(), "Failed to fetch per-language Mimi encoder for german_24l: "));
  // The hub log stays empty, so none of the offline calls or failed backfills reached the hub.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketDownloadTest, TheStatePlacementNeedsItsInstalledBundleFirst) {
  serve();
  const auto folder = pack("english");
  try {
    // aneState needs pocket_state.mlmodelc, which the hub does not publish. Without a local copy
    // the call fails with modelNotFound naming the expected path, before any request.
    ensure(Language::english, Precision::fp16, Placement::aneState);
    FAIL();
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    const std::string text = e.detail();
    EXPECT_TRUE(text.starts_with("pocket_state.mlmodelc is required for the `.aneState` placement but is not "
                                 "published upstream. Install the "));
    EXPECT_TRUE(text.ends_with(" at " + (folder / "pocket_state.mlmodelc").string() + "."));
  }
  EXPECT_TRUE(hub.requests().empty());

  fs::create_directories(folder);
  fs::copy(parlune::testing::testDataDir() / "pocket-tts/models/layers6/pocket_state.mlmodelc",
           folder / "pocket_state.mlmodelc", fs::copy_options::recursive);
  // With the bundle installed, the placement downloads the decoder and constants it loads. It
  // leaves out cond_prefill and keeps the installed bundle.
  EXPECT_EQ(ensure(Language::english, Precision::fp16, Placement::aneState), folder);
  EXPECT_TRUE(fs::exists(folder / "mimi_decoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "constants_bin" / "tokenizer.model"));
  EXPECT_FALSE(fs::exists(folder / "cond_prefill.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "pocket_state.mlmodelc" / "prefill.onnx"));
}

TEST_F(PocketDownloadTest, TheSharedEncoderIsCompletedWhenCutOff) {
  serve();
  LogCapture log("PocketTtsResourceDownloader");
  const auto encoder = Downloader::ensureMimiEncoder(temp.path());
  // The shared encoder sits at the repository root, not inside a language pack.
  EXPECT_EQ(encoder, repo() / "mimi_encoderv2.mlmodelc");
  EXPECT_TRUE(fs::exists(encoder / "model.onnx"));
  fs::remove(encoder / "coremldata.bin");
  hub.clearLog();
  // After one file inside the bundle is removed, the next call fetches again. The call after that
  // finds the bundle whole and logs a cache hit without a request.
  Downloader::ensureMimiEncoder(temp.path());
  EXPECT_TRUE(fs::exists(encoder / "coremldata.bin"));
  EXPECT_FALSE(hub.requests().empty());
  hub.clearLog();
  Downloader::ensureMimiEncoder(temp.path());
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(contains(messages(log), "Mimi encoder found in cache"));
}

TEST_F(PocketDownloadTest, APackEncoderWithAPartialFileIsFetchedAgainThenFallsBack) {
  serve();
  const auto encoder = pack("german_24l") / "mimi_encoderv3.mlmodelc";
  const auto source = hubData() / "v2.1/german_24l/mimi_encoderv3.mlmodelc";
  fs::create_directories(encoder);
  fs::copy_file(source / "coremldata.bin", encoder / "coremldata.bin");
  parlune::testing::writeFile(encoder / "model.onnx.partial", parlune::testing::readFile(source / "model.onnx").substr(0, 10));
  // With a leftover 10-byte .partial, model.onnx still ends equal to the hub copy, and no .partial
  // file remains anywhere in the bundle.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german24L, temp.path()), encoder);
  EXPECT_EQ(parlune::testing::readFile(encoder / "model.onnx"), parlune::testing::readFile(source / "model.onnx"));
  for (const auto& entry : fs::recursive_directory_iterator(encoder)) EXPECT_NE(entry.path().extension(), ".partial");

  // A hub bundle that never validates: two downloads, then nothing.
  fs::remove_all(encoder);
  hub.removeFile(hubRepo, "v2.1/german_24l/mimi_encoderv3.mlmodelc/coremldata.bin");
  LogCapture log("PocketTtsResourceDownloader");
  hub.clearLog();
  // Without coremldata.bin on the hub, the bundle never validates. model.onnx is fetched once, the
  // bundle is cleared and fetched once more, and then the call returns nullopt. Both attempts are
  // warned about, the second naming the fallback to the shared encoder plus reprojection.
  EXPECT_EQ(Downloader::ensurePackMimiEncoder(Language::german24L, temp.path()), std::nullopt);
  EXPECT_EQ(requestsFor("german_24l/mimi_encoderv3.mlmodelc/model.onnx"), 2u);
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Per-language Mimi encoder bundle for german_24l is corrupt after resume; clearing and "
                         "re-downloading once...");
  EXPECT_EQ(warnings[1], "Per-language Mimi encoder unavailable or incomplete for german_24l; falling back to the "
                         "shared encoder + reprojection.");
}

}  // namespace
