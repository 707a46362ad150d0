// One damaged folder per check of the weight and configuration reader: each load fails with a
// LanguageModelError naming the file and the tensor (or key) at fault.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using platform::LanguageModelError;
using Code = LanguageModelError::Code;

// Prefix of every error about the first layer's query-projection weight; most cases append it to
// kSingle, so the message must name the file before the tensor.
const std::string kQ = "tensor model.layers.0.self_attn.q_proj.weight";
const std::string kSingle = "model.safetensors: ";
const std::string kIndex = "model.safetensors.index.json: ";
const std::string kShard1 = "model-00001-of-00002.safetensors";
const std::string kShard2 = "model-00002-of-00002.safetensors";

// One broken folder under broken/: the error code the load must throw, and text pieces that must
// each appear somewhere in what(). Their order is not checked, so a case may split a message
// around a number it leaves unchecked.
struct BrokenCase {
  const char* folder;
  Code code;
  std::vector<std::string> fragments;
};

// Cases are checked in order, but each is loaded on its own, so a failing folder does not stop the
// rest.
const BrokenCase kCases[] = {
    {"short-file", Code::invalidWeights, {kSingle + "shorter than its header length"}},
    {"header-past-end", Code::invalidWeights, {kSingle + "header length", "runs past the end of the file"}},
    {"header-over-limit", Code::invalidWeights, {kSingle + "header length 9223372036854775808 exceeds the limit"}},
    {"header-not-json", Code::invalidWeights, {kSingle + "header is not valid JSON"}},
    {"header-not-object", Code::invalidWeights, {kSingle + "header is not a JSON object"}},
    {"duplicate-tensor", Code::invalidWeights, {kSingle + "header is key \"model.layers.0.self_attn.q_proj.weight\" appears twice"}},
    {"unknown-dtype", Code::invalidWeights, {kSingle + kQ + ": unsupported dtype I8"}},
    {"size-mismatch", Code::invalidWeights, {kSingle + kQ + ": shape and dtype need"}},
    {"shape-overflow", Code::invalidWeights, {kSingle + kQ + ": shape is too large"}},
    {"range-past-data", Code::invalidWeights, {kSingle + kQ + ": data range ends at"}},
    {"range-reversed", Code::invalidWeights, {kSingle + kQ + ": data_offsets end before they begin"}},
    {"negative-dimension", Code::invalidWeights, {kSingle + kQ + ": shape holds a value that is not a non-negative integer"}},
    {"offsets-not-integers", Code::invalidWeights, {kSingle + kQ + ": data_offsets holds a value"}},
    {"ranges-overlap", Code::invalidWeights, {kSingle + "tensor ", ": data range overlaps that of tensor "}},
    {"index-escapes-folder", Code::invalidWeights, {kIndex + kQ + " names \"../", "not a file of the folder"}},
    {"index-subfolder", Code::invalidWeights, {kIndex + kQ + " names \"sub/", "not a file of the folder"}},
    {"index-missing-shard", Code::invalidWeights, {kIndex + "names model-00003-of-00003.safetensors, which is missing"}},
    {"index-wrong-shard", Code::invalidWeights, {kQ + " belongs to"}},
    {"tensor-in-two-shards", Code::invalidWeights, {kQ + " belongs to"}},
    {"index-unlisted-tensor", Code::invalidWeights, {kQ + " is not in model.safetensors.index.json"}},
    {"index-not-json", Code::invalidWeights, {kIndex + "not valid JSON"}},
    {"missing-tensor", Code::invalidWeights, {"tensor model.norm.weight is missing"}},
    {"wrong-shape", Code::invalidWeights, {kSingle + "tensor model.layers.0.self_attn.k_proj.weight: shape [8, 4] where [16, 4]"}},
    {"wrong-scales-shape", Code::invalidWeights, {kSingle + "tensor model.layers.0.mlp.up_proj.scales: shape [64, 2] where [64, 1]"}},
    {"plain-where-quantized", Code::invalidWeights, {kSingle + kQ + ": dtype F16 where U32 (quantized) is needed"}},
    {"group-too-large", Code::invalidWeights, {kSingle + kQ + ": 32 inputs do not split into groups of 64"}},
    {"missing-weights", Code::modelNotFound, {"no model.safetensors"}},
    {"unknown-model-type", Code::unsupportedArchitecture, {"model_type \"gpt-neo-x\" is not supported"}},
    {"rope-scaling", Code::unsupportedArchitecture, {"config.json: rope_scaling"}},
    {"config-not-json", Code::invalidConfiguration, {"config.json: not valid JSON"}},
    {"config-bad-value", Code::invalidConfiguration, {"config.json: hidden_size is 0"}},
};

// Every folder must throw LanguageModelError. A load that succeeds, or one that throws another
// exception, is recorded with ADD_FAILURE, which does not stop the test, and the loop goes on to
// the next folder.
TEST(BrokenModelFolders, EachFailsWithAnErrorNamingFileAndTensor) {
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  parlune::testing::TestTokenizerLoader loader;  // never reached: these folders have no tokenizer
  for (const auto& c : kCases) {
    try {
      // The path passed is broken/<folder> in the test data, e.g. broken/short-file.
      runtime.loadModel(parlune::testing::languageModelData(std::string("broken/") + c.folder), loader);
      ADD_FAILURE() << c.folder << " loaded";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), c.code) << c.folder << ": " << e.what();
      // Each fragment is matched with find, so it may sit anywhere in the message.
      for (const auto& f : c.fragments)
        EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << c.folder << ": " << e.what();
    } catch (const std::exception& e) {
      // Catching std::exception after LanguageModelError means a mistyped error is reported with
      // its text rather than ending the whole test.
      ADD_FAILURE() << c.folder << " failed with another error: " << e.what();
    }
  }
}

TEST(BrokenModelFolders, AMissingFolderIsNotFound) {
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  parlune::testing::TestTokenizerLoader loader;
  try {
    runtime.loadModel(parlune::testing::languageModelData("no-such-model"), loader);
    // FAIL() is fatal, so a load that succeeds ends the test here.
    FAIL();
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.code(), Code::modelNotFound);
  }
}

namespace fs = std::filesystem;

// ru_maxrss is the process's peak resident size, which never falls, so the difference of two
// readings is how far a load raised that peak. On Linux it is counted in KiB.
long peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The stream is opened with its default truncation, so the file is replaced whole and only these
// bytes remain.
void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Special files, links out of the folder and a header of nothing but nesting: each refused at
// once, before anything blocks on the file or the header's tree is built.
TEST(BrokenModelFolders, SpecialFilesLinksAndDeepHeadersFailAtOnce) {
  // Both sources are copied fresh for each case, so the damage never reaches the shared test data.
  const fs::path single = parlune::testing::languageModelData("successor");
  const fs::path sharded = parlune::testing::languageModelData("random/q4-qknorm-gqa-sharded");
  const std::string shard = "model-00001-of-00002.safetensors";
  const std::string deep(8u << 20, '[');
  std::string deepFile(8, '\0');
  // Writes the 8-byte little-endian header length that precedes the JSON header: 8 MiB is 8388608,
  // which is 0x800000, giving the bytes 00 00 80 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) deepFile[i] = static_cast<char>((deep.size() >> (8 * i)) & 0xFF);
  deepFile += deep;
  // One damaged copy per case. `source` is a reference to one of the two paths above, and an empty
  // `code` means the folder must load.
  const struct {
    const char* what;
    const fs::path& source;
    std::function<void(const fs::path& folder, const fs::path& outside)> damage;
    std::optional<Code> code;  // nothing: it loads
    std::string fragment;
  } cases[] = {
      {"model.safetensors a FIFO", single,
       [](const fs::path& d, const fs::path&) {
         // The file is removed first because mkfifo fails if the path already exists.
         fs::remove(d / "model.safetensors");
         ASSERT_EQ(::mkfifo((d / "model.safetensors").c_str(), 0600), 0);
       },
       Code::unreadableFile, "model.safetensors is not a regular file"},
      {"config.json a FIFO", single,
       [](const fs::path& d, const fs::path&) {
         fs::remove(d / "config.json");
         ASSERT_EQ(::mkfifo((d / "config.json").c_str(), 0600), 0);
       },
       Code::unreadableFile, "config.json is not a regular file"},
      {"the index a FIFO", sharded,
       [](const fs::path& d, const fs::path&) {
         fs::remove(d / "model.safetensors.index.json");
         ASSERT_EQ(::mkfifo((d / "model.safetensors.index.json").c_str(), 0600), 0);
       },
       Code::unreadableFile, "model.safetensors.index.json is not a regular file"},
      {"a shard a FIFO", sharded,
       [&](const fs::path& d, const fs::path&) {
         fs::remove(d / shard);
         ASSERT_EQ(::mkfifo((d / shard).c_str(), 0600), 0);
       },
       Code::invalidWeights, "names " + shard + ", which is not a regular file"},
      {"a shard a link out of the folder", sharded,
       [&](const fs::path& d, const fs::path& outside) {
         // The shard moves into the sibling "outside" folder and an absolute link takes its place.
         fs::rename(d / shard, outside / shard);
         fs::create_symlink(outside / shard, d / shard);
       },
       Code::invalidWeights, "names " + shard + ", a link that leads out of the model folder"},
      {"a shard a relative link out of the folder", sharded,
       [&](const fs::path& d, const fs::path& outside) {
         fs::rename(d / shard, outside / shard);
         // fs::relative turns the target into a path relative to the folder, such as
         // ../outside/<shard>, so the link leaves the folder by "..".
         fs::create_symlink(fs::relative(outside / shard, d), d / shard);
       },
       Code::invalidWeights, "a link that leads out of the model folder"},
      {"a shard a link within the folder", sharded,
       [&](const fs::path& d, const fs::path&) {
         // A link to blobs/<shard> stays inside the folder, so this case must load.
         fs::create_directory(d / "blobs");
         fs::rename(d / shard, d / "blobs" / shard);
         fs::create_symlink(fs::path("blobs") / shard, d / shard);
       },
       std::nullopt, ""},
      {"a header of 8 MiB of nesting", single,
       [&](const fs::path& d, const fs::path&) { writeBytes(d / "model.safetensors", deepFile); },
       Code::invalidWeights, "model.safetensors: header is JSON nested too deeply"},
  };
  // One runtime serves every case, so a refusal must leave it usable for the next one.
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own temporary root, which holds the model folder beside an "outside"
    // folder.
    parlune::testing::TempDir root("broken-special");
    const fs::path folder = root / "model";
    fs::create_directory(root / "outside");
    // `folder` does not exist yet, so the recursive copy creates it with the source's contents.
    fs::copy(c.source, folder, fs::copy_options::recursive);
    c.damage(folder, root / "outside");
    parlune::testing::TestTokenizerLoader loader;
    const long before = peakResidentKiB();
    try {
      runtime.loadModel(folder, loader);
      // Reaching this line means the load succeeded, which passes only for a case whose `code` is
      // empty.
      EXPECT_FALSE(c.code) << "loaded";
    } catch (const LanguageModelError& e) {
      // Compares an optional with a code. A case that expects success fails here if the load
      // throws.
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    // The deep header is refused at its 65th level, not after a tree of millions of arrays.
    EXPECT_LT(peakResidentKiB() - before, 128 * 1024);
  }
}

}  // namespace
