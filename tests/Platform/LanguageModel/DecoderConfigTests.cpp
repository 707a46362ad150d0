/*
 * Tests DecoderConfig::parse on a small llama configuration from base(). Each test edits a copy of
 * that JSON and checks three things: the values derived when keys are absent, the features that
 * follow from model_type and attention_bias, and how eos ids and quantization are read. A last
 * table of single edits must each be refused with the given error code and a message naming the
 * key at fault.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/LanguageModel/DecoderConfig.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace {

using platform::LanguageModelError;
using platform::lm::DecoderConfig;
using nlohmann::json;

// Smallest configuration the tests treat as valid. With 64 hidden units over 4 heads, the derived
// head size is 16.
json base() {
  return {{"model_type", "llama"}, {"hidden_size", 64}, {"intermediate_size", 128}, {"num_hidden_layers", 2},
          {"num_attention_heads", 4}, {"vocab_size", 100}};
}

TEST(DecoderConfig, DefaultsAndTheArchitectureTable) {
  auto c = DecoderConfig::parse(base());
  // With no num_key_value_heads, the key/value head count equals the 4 attention heads.
  EXPECT_EQ(c.kvHeadCount, 4);
  // headDim is hidden_size / num_attention_heads: 64 / 4 = 16.
  EXPECT_EQ(c.headDim, 16);
  EXPECT_EQ(c.contextLength, 4096);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.tiedEmbeddings);
  EXPECT_FALSE(c.qkvBias);
  EXPECT_TRUE(c.eosTokenIds.empty());
  EXPECT_FALSE(c.quantization);

  // model_type alone decides the bias flags: qwen2 gives query/key/value bias but no output bias.
  // Under mistral, attention_bias true sets both.
  auto j = base();
  j["model_type"] = "qwen2";
  c = DecoderConfig::parse(j);
  EXPECT_TRUE(c.qkvBias);
  EXPECT_FALSE(c.outputBias);
  j["model_type"] = "mistral";
  j["attention_bias"] = true;
  c = DecoderConfig::parse(j);
  EXPECT_TRUE(c.qkvBias && c.outputBias);
}

TEST(DecoderConfig, EosAsNumberOrListAndPerModuleQuantization) {
  auto j = base();
  j["eos_token_id"] = 7;
  // A single number becomes a one-element list, so callers always see a vector.
  EXPECT_EQ(DecoderConfig::parse(j).eosTokenIds, std::vector<int>{7});
  j["eos_token_id"] = {7, 9};
  EXPECT_EQ(DecoderConfig::parse(j).eosTokenIds, (std::vector<int>{7, 9}));

  // Top-level bits and group_size apply to every module. A key holding a module path overrides
  // them for that module, and lm_head false leaves that module unquantized.
  j["quantization"] = {{"bits", 4}, {"group_size", 64}, {"lm_head", false},
                       {"model.layers.0.mlp.up_proj", {{"bits", 8}, {"group_size", 32}}}};
  auto c = DecoderConfig::parse(j);
  // quantizationOf returns an empty result for a module switched off, and a value with bits and
  // groupSize otherwise.
  EXPECT_FALSE(c.quantizationOf("lm_head"));
  EXPECT_EQ(c.quantizationOf("model.layers.0.mlp.up_proj")->bits, 8);
  EXPECT_EQ(c.quantizationOf("model.layers.0.mlp.up_proj")->groupSize, 32);
  // Layer 1 has no entry of its own, so it falls back to the top-level 4 bits.
  EXPECT_EQ(c.quantizationOf("model.layers.1.mlp.up_proj")->bits, 4);
}

TEST(DecoderConfig, RefusesWhatTheDecoderCannotRun) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    LanguageModelError::Code code;
    const char* fragment;
  };
  using C = LanguageModelError::Code;
  // Each case makes one edit to a fresh base(), so every refusal is traced to that edit alone. In
  // the eos case, 100 is not below vocab_size 100. In the huge case, 1 << 30 is 1073741824 layers.
  const Case cases[] = {
      {"unknown type", [](json& j) { j["model_type"] = "mamba"; }, C::unsupportedArchitecture, "\"mamba\""},
      {"rope scaling", [](json& j) { j["rope_scaling"] = {{"type", "yarn"}}; }, C::unsupportedArchitecture, "rope_scaling"},
      {"activation", [](json& j) { j["hidden_act"] = "gelu"; }, C::unsupportedArchitecture, "hidden_act"},
      {"bits", [](json& j) { j["quantization"] = {{"bits", 7}, {"group_size", 64}}; }, C::unsupportedArchitecture, "bits 7"},
      {"group", [](json& j) { j["quantization"] = {{"bits", 4}, {"group_size", 16}}; }, C::unsupportedArchitecture, "group_size 16"},
      {"mode", [](json& j) { j["quantization"] = {{"bits", 4}, {"group_size", 64}, {"mode", "mxfp4"}}; }, C::unsupportedArchitecture, "affine"},
      {"heads", [](json& j) { j["num_key_value_heads"] = 3; }, C::invalidConfiguration, "num_key_value_heads"},
      {"eos", [](json& j) { j["eos_token_id"] = 100; }, C::invalidConfiguration, "eos_token_id"},
      {"missing", [](json& j) { j.erase("vocab_size"); }, C::invalidConfiguration, "vocab_size is missing"},
      {"type of a value", [](json& j) { j["hidden_size"] = "64"; }, C::invalidConfiguration, "hidden_size is not an integer"},
      {"huge", [](json& j) { j["num_hidden_layers"] = 1 << 30; }, C::invalidConfiguration, "num_hidden_layers"},
  };
  // A parse that succeeds adds a non-fatal failure, so every case is still run.
  for (const auto& c : cases) {
    auto j = base();
    c.edit(j);
    try {
      DecoderConfig::parse(j);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

}  // namespace
