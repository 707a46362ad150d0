// One damaged folder per check of the weight and configuration reader: each load fails with a
// LanguageModelError naming the file and the tensor (or key) at fault.
#include <gtest/gtest.h>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"

namespace {

using platform::LanguageModelError;
using Code = LanguageModelError::Code;

const std::string kQ = "tensor model.layers.0.self_attn.q_proj.weight";
const std::string kSingle = "model.safetensors: ";
const std::string kIndex = "model.safetensors.index.json: ";
const std::string kShard1 = "model-00001-of-00002.safetensors";
const std::string kShard2 = "model-00002-of-00002.safetensors";

struct BrokenCase {
  const char* folder;
  Code code;
  std::vector<std::string> fragments;
};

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

TEST(BrokenModelFolders, EachFailsWithAnErrorNamingFileAndTensor) {
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  parlune::testing::TestTokenizerLoader loader;  // never reached: these folders have no tokenizer
  for (const auto& c : kCases) {
    try {
      runtime.loadModel(parlune::testing::languageModelData(std::string("broken/") + c.folder), loader);
      ADD_FAILURE() << c.folder << " loaded";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), c.code) << c.folder << ": " << e.what();
      for (const auto& f : c.fragments)
        EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << c.folder << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.folder << " failed with another error: " << e.what();
    }
  }
}

TEST(BrokenModelFolders, AMissingFolderIsNotFound) {
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  parlune::testing::TestTokenizerLoader loader;
  try {
    runtime.loadModel(parlune::testing::languageModelData("no-such-model"), loader);
    FAIL();
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.code(), Code::modelNotFound);
  }
}

}  // namespace
