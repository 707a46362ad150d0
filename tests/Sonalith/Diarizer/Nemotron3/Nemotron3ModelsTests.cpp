/*
 * Tests Nemotron3Models. It covers clearing a cached folder whose release marker is stale, and
 * downloading bundles and assets through a loopback hub. It also covers loading a folder as it is,
 * refusing assets and models of the wrong size or shape, and how run and runSplit size and pack
 * their inputs. Scripted backends record the inputs the split call builds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "tests/Sonalith/Diarizer/Nemotron3/Nemotron3Fixtures.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlune::testing;
using platform::MultiArray;
using platform::MultiArrayDataType;
using sonalith::Nemotron3Config;
using sonalith::Nemotron3Error;
using sonalith::Nemotron3Models;
using sonalith::Nemotron3StreamingState;

// The repository id under which the loopback hub serves the generated tree.
constexpr const char* repo = "Corvanti/nemotron-3-diarization-coreml";
const auto cpu = platform::ComputeUnits::cpuOnly;

// Runs load and returns the Nemotron3Error it throws. If nothing is thrown, the test is marked
// failed and a placeholder error is returned so the caller's checks still run.
template <class F>
Nemotron3Error loadError(F&& load) {
  try {
    load();
  } catch (const Nemotron3Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Nemotron3Error";
  return Nemotron3Error::invalidState("none");
}

TEST(Nemotron3Models, AStaleMarkerDeletesTheWholeFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool kept;
  };
  // The folder survives only when the marker, ignoring surrounding whitespace and blank lines,
  // equals the current release tag exactly. A missing marker, another tag or a change of case
  // deletes the folder itself, not just its contents.
  for (const auto& c : {Case{"no marker", std::nullopt, false}, Case{"another release", "ga-2026-01-01\n", false},
                        Case{"another case", "GA-2026-09-23\n", false}, Case{"current", "ga-2026-09-23\n", true},
                        Case{"padded", "  \n ga-2026-09-23 \n\n", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("nemotron3-marker");
    writeFile(dir / "monolithic/other.mlmodelc/coremldata.bin", "x");
    if (c.marker) writeFile(dir / ".sonalith-nemotron3-weights", *c.marker);
    Nemotron3Models::discardStaleCache(dir.path());
    EXPECT_EQ(fs::exists(dir / "monolithic/other.mlmodelc/coremldata.bin"), c.kept);
    EXPECT_EQ(fs::exists(dir.path()), c.kept);
  }
  TempDir dir("nemotron3-marker");
  // A folder that does not exist is not an error.
  EXPECT_NO_THROW(Nemotron3Models::discardStaleCache(dir / "absent"));
}

// The generated hub tree, served by the loopback hub.
class Nemotron3HubLoad : public ::testing::Test {
 protected:
  // Points the registry at the loopback hub and serves every file of the generated tree at its
  // path relative to the root, with forward slashes.
  void SetUp() override {
    sonalith::ModelRegistry::setBaseURL(hub.baseURL());
    const auto root = nemotron3HubRoot();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      hub.setFile(repo, fs::relative(entry.path(), root).generic_string(), readFile(entry.path()));
    }
  }
  // Restores the registry's default so later tests do not reach the loopback hub.
  void TearDown() override { sonalith::ModelRegistry::resetForTesting(); }

  size_t fileRequests() const {
    size_t n = 0;
    // Only paths containing "/resolve/" are file downloads, and other requests are not counted.
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/") != std::string::npos;
    return n;
  }

  TestHubServer hub;
  TempDir dir{"nemotron3-hub"};
};

TEST_F(Nemotron3HubLoad, DownloadsTheBundleAndAssetsOnceBehindTheMarker) {
  int reports = 0;
  const auto models = Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, dir.path(), cpu,
                                                           [&](const auto&) { ++reports; });
  // The bundle download reports progress.
  EXPECT_GT(reports, 0);
  EXPECT_EQ(models.silenceEmbedding().size(), 512u);
  // A monolithic preset needs no projection, so none is loaded or fetched.
  EXPECT_FALSE(models.preEncodeProjection());
  const auto folder = dir / "nemotron-3-diarization";
  EXPECT_TRUE(fs::exists(folder / "monolithic/Nemotron3Diarizer_fast.mlmodelc/model.onnx"));
  // Only the preset's own bundle is downloaded.
  EXPECT_FALSE(fs::exists(folder / "monolithic/Nemotron3Diarizer_ultra.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "pre_encode_proj_t.bin"));
  EXPECT_EQ(readFile(folder / ".sonalith-nemotron3-weights"), "ga-2026-09-23\n");

  // With the marker current and the files present, the second load makes no request and reports
  // nothing.
  hub.clearLog();
  reports = 0;
  Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, dir.path(), cpu, [&](const auto&) { ++reports; });
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(reports, 0);
}

TEST_F(Nemotron3HubLoad, MissingAssetsAloneAreFetchedWithoutProgress) {
  Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast, dir.path(), cpu);
  const auto folder = dir / "nemotron-3-diarization";
  struct Case {
    const char* preset;
    std::vector<const char*> removed;
    std::vector<const char*> fetched;
  };
  // Removing the silence embedding fetches it alone. Switching to the split preset fetches that
  // bundle's two files plus the projection. Removing the projection afterwards fetches only that
  // file.
  for (const auto& c : {Case{"fast", {"learnable_sil_emb.bin"}, {"learnable_sil_emb.bin"}},
                        Case{"fast32-split", {}, {"split/Nemotron3Diarizer_s32_split.mlmodelc/coremldata.bin",
                                                  "split/Nemotron3Diarizer_s32_split.mlmodelc/model.onnx",
                                                  "pre_encode_proj_t.bin"}},
                        Case{"fast32-split", {"pre_encode_proj_t.bin"}, {"pre_encode_proj_t.bin"}}}) {
    SCOPED_TRACE(c.preset);
    for (const char* name : c.removed) fs::remove(folder / name);
    hub.clearLog();
    int reports = 0;
    // Only the split-bundle case removes nothing, so this flag marks it. The other cases fetch
    // assets alone and must report no progress.
    const auto split = c.removed.empty();
    Nemotron3Models::loadFromHuggingFace(*Nemotron3Config::preset(c.preset), dir.path(), cpu,
                                         [&](const auto&) { ++reports; });
    EXPECT_EQ(fileRequests(), c.fetched.size());
    // Each expected file is requested exactly once.
    for (const char* name : c.fetched) EXPECT_EQ(hub.requestsFor(std::string("main/") + name).size(), 1u) << name;
    if (!split) EXPECT_EQ(reports, 0);  // asset downloads report nothing
  }
}

TEST(Nemotron3Models, LoadReadsTheFolderAsItIsWithoutMarkerOrDownload) {
  TempDir dir("nemotron3-load");
  fs::copy(nemotron3HubRoot() / "monolithic/Nemotron3Diarizer_fast.mlmodelc", dir / "Nemotron3Diarizer_fast.mlmodelc");
  writeFile(dir / "learnable_sil_emb.bin", readFile(nemotron3HubRoot() / "learnable_sil_emb.bin"));
  writeFile(dir / ".sonalith-nemotron3-weights", "an old release\n");
  sonalith::ModelRegistry::setBaseURL("http://127.0.0.1:9");  // nothing listens: any download would fail
  EXPECT_NO_THROW(Nemotron3Models::load(Nemotron3Config::fast, dir.path(), cpu));
  sonalith::ModelRegistry::resetForTesting();
  // load leaves the old marker as it was and keeps the folder.
  EXPECT_EQ(readFile(dir / ".sonalith-nemotron3-weights"), "an old release\n");

  // The package sibling is compiled when no compiled bundle is there.
  EXPECT_NO_THROW(Nemotron3Models::load(Nemotron3Config::fast, nemotron3Root() / "package", cpu));
}

TEST(Nemotron3Models, AssetsAreReadOnlyAtTheirSizes) {
  TempDir dir("nemotron3-assets");
  // A split bundle, since only split mode needs the projection.
  const auto bundle = nemotron3HubRoot() / "split/Nemotron3Diarizer_s32_split.mlmodelc";
  fs::copy(bundle, dir / "Nemotron3Diarizer_s32_split.mlmodelc");
  const auto split = *Nemotron3Config::preset("fast32-split");
  const std::string projection = readFile(nemotron3HubRoot() / "pre_encode_proj_t.bin");
  struct Case {
    const char* name;
    std::optional<size_t> silenceBytes;
    std::optional<size_t> projectionBytes;
    std::string message;  // empty: loads
  };
  const std::string folder = dir.path().string();
  for (const auto& c : {
           // 512 floats take 2048 bytes. A 2050-byte file still gives 512 whole floats, while 2044
           // bytes give 511 and fail. The projection must be exactly 1024 × 512 × 4 = 2097152
           // bytes, and 4 extra bytes are refused.
           Case{"2050-byte silence", 2050, 2097152, ""},
           Case{"2044-byte silence", 2044, 2097152, "learnable_sil_emb.bin has 511 floats, expected 512"},
           Case{"no silence", std::nullopt, 2097152, "Missing learnable_sil_emb.bin in " + folder},
           Case{"no projection", 2048, std::nullopt,
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + folder},
           Case{"long projection", 2048, 2097156,
                "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + folder},
       }) {
    SCOPED_TRACE(c.name);
    // Both assets are removed first so each case starts from only its own files.
    fs::remove(dir / "learnable_sil_emb.bin");
    fs::remove(dir / "pre_encode_proj_t.bin");
    if (c.silenceBytes) writeFile(dir / "learnable_sil_emb.bin", std::string(*c.silenceBytes, '\0'));
    // The real projection, padded with zeros to the requested length.
    if (c.projectionBytes) writeFile(dir / "pre_encode_proj_t.bin", projection + std::string(*c.projectionBytes - projection.size(), '\0'));
    if (c.message.empty()) {
      const auto m = Nemotron3Models::load(split, dir.path(), cpu);
      EXPECT_EQ(m.silenceEmbedding().size(), 512u);
      EXPECT_EQ(m.preEncodeProjection()->size(), 1024u * 512);
    } else {
      const auto e = loadError([&] { Nemotron3Models::load(split, dir.path(), cpu); });
      EXPECT_EQ(e.code(), Nemotron3Error::Code::modelLoadFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Nemotron3Models, AModelOfAnotherShapeOrWithoutAnOutputIsRefusedByName) {
  struct Case {
    const char* name;
    Nemotron3Config config;
    fs::path folder;
    std::string needle;
  };
  // A copy of a preset that points at another bundle file.
  auto renamed = [](Nemotron3Config c, const char* file) {
    c.modelFileName = file;
    return c;
  };
  const auto variants = nemotron3Root() / "variants";
  for (const auto& c : {
           // The message must name the missing output, the short embeddings input or the
           // mismatched chunk dimension. When neither bundle form exists, it must name both forms
           // and the folder.
           Case{"missing output", renamed(Nemotron3Config::fast, "NoHighRes.mlmodelc"), variants, "speaker_preds_10ms"},
           Case{"short embeddings", renamed(Nemotron3Config::fast, "ShortEmbeddings.mlmodelc"), variants,
                "chunk_pre_encode_embs"},
           Case{"another preset", renamed(Nemotron3Config::ultraLow, "Nemotron3Diarizer_fast.mlmodelc"),
                nemotron3Root() / "local", "chunk"},
           Case{"absent", Nemotron3Config::veryLow, nemotron3HubRoot() / "monolithic",
                "Neither Nemotron3Diarizer_verylow.mlmodelc nor its .mlpackage found at " +
                    (nemotron3HubRoot() / "monolithic").string()},
       }) {
    SCOPED_TRACE(c.name);
    const auto e = loadError([&] { Nemotron3Models::load(c.config, c.folder, cpu); });
    EXPECT_EQ(e.code(), Nemotron3Error::Code::modelLoadFailed);
    EXPECT_NE(e.message().find(c.needle), std::string::npos) << e.what();
  }
}

TEST(Nemotron3Models, ChunkLengthsRoundUpToEncoderFramesAndSplitCallsNeedASplitModel) {
  const auto models = nemotron3Models(Nemotron3Config::fast);
  const Nemotron3StreamingState state(Nemotron3Config::fast);
  const std::vector<float> chunk(104 * 128, 0.0f);
  // Valid encoder frames are mel frames divided by 8, rounded up: 97 → 13, 96 → 12, 1 → 1, 0 → 0.
  for (const auto& [mel, enc] : std::vector<std::pair<int64_t, int64_t>>{{97, 13}, {96, 12}, {1, 1}, {0, 0}}) {
    const auto out = models.run(chunk, mel, state, Nemotron3Config::fast);
    EXPECT_EQ(out.chunkLength, enc) << mel;
    // Output sizes stay fixed whatever the valid length: 317 frames of 8 slots, 8 high-resolution
    // frames per frame, and 13 embedding rows of 512.
    EXPECT_EQ(out.predictions.size(), 317u * 8);
    EXPECT_EQ(out.highResPredictions.size(), 8u * 317 * 8);
    EXPECT_EQ(out.chunkEmbeddings.size(), 13u * 512);
  }
  // A monolithic configuration refuses the split call.
  const auto e = loadError([&] { models.runSplit(chunk, 97, state, Nemotron3Config::fast); });
  EXPECT_EQ(e.code(), Nemotron3Error::Code::invalidState);
  EXPECT_EQ(e.message(), "runSplit called on a non-split configuration");
}

// The split bundle behind a scripted model that keeps what it was given.
TEST(Nemotron3Models, TheSplitCallPacksCacheFifoAndTheValidChunkRowsWithBiasAndMask) {
  // Static, so the callback can store a contiguous copy of each input by name without capturing.
  static std::map<std::string, MultiArray> seen;
  platform::ScriptedModelRegistry::add("nemotron3-split-probe", [](const platform::ScriptedCall& call) {
    for (const auto& [name, array] : call.inputs) seen[name] = array.contiguousCopy();
    // The outputs only need the expected shapes: 340 frames, and 340 × 8 = 2720 fine frames.
    return std::map<std::string, MultiArray>{{"speaker_preds", MultiArray({1, 340, 8}, MultiArrayDataType::Float16)},
                                             {"speaker_preds_10ms", MultiArray({1, 2720, 8}, MultiArrayDataType::Float16)}};
  });
  const auto config = *Nemotron3Config::preset("fast32-split");
  TempDir dir("nemotron3-split");
  auto manifest = readFile(nemotron3HubRoot() / "split" / config.modelFileName / "coremldata.bin");
  manifest.replace(manifest.find("backend onnx"), 12, "backend scripted nemotron3-split-probe\nfunction main -");
  writeFile(dir / config.modelFileName / "coremldata.bin", manifest);
  for (const char* asset : {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}) {
    writeFile(dir / asset, readFile(nemotron3HubRoot() / asset));
  }
  const auto models = Nemotron3Models::load(config, dir.path(), cpu);
  struct Case {
    const char* name;
    int64_t cache, fifo, mel, rows;
  };
  // The empty state with 288 mel frames has 36 valid rows. A cache of 264 plus a FIFO of 40 plus
  // 13 chunk rows from 97 mel frames gives 317 rows.
  for (const auto& c : {Case{"empty state, full chunk", 0, 0, 288, 36}, Case{"cache and FIFO", 264, 40, 97, 317}}) {
    SCOPED_TRACE(c.name);
    Nemotron3StreamingState state(config);
    state.spkcacheLength = c.cache;
    state.fifoLength = c.fifo;
    // Cache rows hold 2.0 and FIFO rows 3.0, so the packed input shows where each part lands.
    std::fill(state.spkcache.begin(), state.spkcache.end(), 2.0f);
    std::fill(state.fifo.begin(), state.fifo.end(), 3.0f);
    std::vector<float> chunk(288 * 128, 0.0f);
    // Non-zero repeating values, so the projected embeddings are not all zero.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1024) / 1024.0f;
    const auto out = models.runSplit(chunk, c.mel, state, config);
    const int64_t valid = (c.mel + 7) / 8;
    EXPECT_EQ(out.chunkLength, valid);
    EXPECT_EQ(out.chunkEmbeddings.size(), 36u * 512);
    const auto bias = Nemotron3Models::floats(seen.at("attn_bias"));
    const auto mask = Nemotron3Models::floats(seen.at("output_mask"));
    const auto packed = Nemotron3Models::floats(seen.at("packed"));
    // Valid rows get an attention bias of 0 and a mask of 1. The rest of the 340 rows get -30000
    // and a mask of 0.
    EXPECT_EQ(std::count(bias.begin(), bias.end(), 0.0f), c.rows);
    EXPECT_EQ(std::count(bias.begin(), bias.end(), -30000.0f), 340 - c.rows);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), c.rows);
    EXPECT_EQ(bias[c.rows - 1], 0.0f);
    EXPECT_EQ(mask[c.rows], 0.0f);
    if (c.cache > 0) {
      EXPECT_EQ(packed[0], 2.0f);
      // FIFO rows follow the 264 cache rows, starting at value index 264 × 512.
      EXPECT_EQ(packed[264 * 512], 3.0f);
    }
    // The chunk rows: the pre-encoded frames, the product of the mel rows and the projection.
    const int64_t first = c.cache + c.fifo;
    for (int64_t r = 0; r < valid; ++r) {
      // Samples the first and last of the 512 columns and two between them.
      for (int64_t k : {0, 8, 71, 511}) {
        EXPECT_EQ(packed[(first + r) * 512 + k], out.chunkEmbeddings[r * 512 + k]);
      }
    }
    // The row after the last valid chunk row stays zero.
    EXPECT_EQ(packed[(first + valid) * 512], 0.0f);
    // Value 0 of a pre-encoded frame: the first voice band of its first mel frame.
    EXPECT_NE(out.chunkEmbeddings[0 * 512 + 8], 0.0f);  // the mean band
  }
  platform::ScriptedModelRegistry::remove("nemotron3-split-probe");
}

// Strides {48, 16, 1} pad each row of the [1, 3, 2] array, so floats must follow the strides and
// return the six values in logical order. Quarters are exact in half precision, so float16 gives
// the same values.
TEST(Nemotron3Models, FloatsReadsLogicalValuesOverPaddedRowsAndHalfFloats) {
  for (const auto type : {MultiArrayDataType::Float32, MultiArrayDataType::Float16}) {
    MultiArray a({1, 3, 2}, type, {48, 16, 1});
    for (int64_t i = 0; i < 6; ++i) a.setValue(i, static_cast<double>(i + 1) / 4);
    EXPECT_EQ(Nemotron3Models::floats(a), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f}));
  }
}

}  // namespace
