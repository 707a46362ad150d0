#pragma once

// The generated NeuTTS repository (tools/make_neutts_models.py), the rule its language model
// follows, and scripted stand-ins of the three models for the loop's long and faulty cases.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

inline constexpr const char* neuTtsHubRepo = "Corvanti/neutts-2e-coreml";
inline constexpr int64_t neuTtsSpeechBase = 512;
inline constexpr int64_t neuTtsEndId = 403;
inline constexpr int64_t neuTtsVocab = 512 + 65536;

inline std::filesystem::path neuTtsRoot() { return parlune::testing::testDataDir() / "neutts"; }
inline std::filesystem::path neuTtsHub() { return neuTtsRoot() / "hub"; }

inline void serveNeuTts(parlune::testing::TestHubServer& hub) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(neuTtsHub())) {
    if (!entry.is_regular_file()) continue;
    hub.setFile(neuTtsHubRepo, std::filesystem::relative(entry.path(), neuTtsHub()).generic_string(),
                parlune::testing::readFile(entry.path()));
  }
}

// The codes the generated models speak for a prompt: after feeding t at p the code
// (31 t + p) mod 65536, until 4 × (prompt ids below 400) codes are out.
inline std::vector<int64_t> expectedCodes(const std::vector<int64_t>& prompt) {
  const int64_t n = static_cast<int64_t>(prompt.size());
  const int64_t stopAfter = 4 * std::count_if(prompt.begin(), prompt.end(), [](int64_t id) { return id < 400; });
  std::vector<int64_t> codes;
  int64_t t = prompt.back(), p = n - 1;
  while (static_cast<int64_t>(codes.size()) < std::max<int64_t>(stopAfter, 50) && p < 2046) {
    const int64_t c = (31 * t + p) % 65536;
    codes.push_back(c);
    t = neuTtsSpeechBase + c;
    ++p;
  }
  return codes;
}

// The codes the codec wrote: one per 480 samples, as c / 65536.
inline std::vector<int64_t> echoedCodes(const std::vector<float>& samples) {
  std::vector<int64_t> codes;
  for (size_t k = 0; (k + 1) * 480 <= samples.size(); ++k) {
    codes.push_back(static_cast<int64_t>(std::lround(samples[k * 480] * 65536.0)));
  }
  return codes;
}

// Scripted models: the prefill and decode peak on (31 t + p) mod 65536 as the generated ones,
// stopping after `stopAfter` codes (never when negative); `endFirst` peaks on the end token from
// the start with the speech token second; `logitsType` is the element type the decode returns.
struct NeuTtsScript {
  int stopAfter = -1;
  bool endFirst = false;
  bool flat = false;  // 50 speech tokens of nearly equal score: the draw decides
  std::string logitsType = "float32";
  bool dropKv = false;
  int64_t kvCount = 28 * 1048576;
  std::atomic<int> prefillCalls{0};
  std::atomic<int> decodeCalls{0};
  std::atomic<int64_t> codecCodes{0};
};

inline NeuTtsScript& neuTtsScript() {
  static NeuTtsScript script;
  return script;
}

inline platform::MultiArray scriptedLogits(std::vector<int64_t> shape, platform::MultiArrayDataType type,
                                           int64_t t, int64_t p, int64_t codesOut) {
  const auto& s = neuTtsScript();
  platform::MultiArray logits(std::move(shape), type);
  const int64_t code = (31 * t + p) % 65536;
  if (s.flat) {
    for (int64_t i = 0; i < 50; ++i) logits.setValue(neuTtsSpeechBase + (code + 97 * i) % 65536, 1.0 + 0.01 * i);
  } else if (s.endFirst) {
    logits.setValue(neuTtsEndId, 100);
    logits.setValue(neuTtsSpeechBase + code, 50);
  } else if (s.stopAfter >= 0 && codesOut >= s.stopAfter) {
    logits.setValue(neuTtsEndId, 100);
  } else {
    logits.setValue(neuTtsSpeechBase + code, 100);
  }
  return logits;
}

// Bundles under `dir` running the script: "Prefill.mlmodelc", "Decode.mlmodelc", "Codec.mlmodelc".
inline void writeScriptedNeuTts(const std::filesystem::path& dir) {
  using platform::MultiArray;
  using platform::MultiArrayDataType;
  const std::string vocab = std::to_string(neuTtsVocab);
  platform::ScriptedModelRegistry::add("neutts-prefill", [](const platform::ScriptedCall& call) {
    auto& s = neuTtsScript();
    ++s.prefillCalls;
    const auto& ids = call.inputs.at("input_ids");
    const int64_t n = call.inputs.at("input_length").data<int32_t>()[0];
    std::map<std::string, MultiArray> out;
    out["logits_last"] = scriptedLogits({1, neuTtsVocab}, MultiArrayDataType::Float32,
                                        ids.data<int32_t>()[n - 1], n - 1, 0);
    if (!s.dropKv) {
      MultiArray k({s.kvCount}, MultiArrayDataType::Float32);
      k.data<float>()[0] = static_cast<float>(n);
      out["kv_k"] = k;
      out["kv_v"] = MultiArray({s.kvCount}, MultiArrayDataType::Float32);
    } else {
      out["kv_k"] = MultiArray({1}, MultiArrayDataType::Float32);
      out["kv_v"] = MultiArray({1}, MultiArrayDataType::Float32);
    }
    return out;
  });
  platform::ScriptedModelRegistry::add("neutts-decode", [](const platform::ScriptedCall& call) {
    auto& s = neuTtsScript();
    ++s.decodeCalls;
    const int64_t t = call.inputs.at("input_ids").data<int32_t>()[0];
    const int64_t p = call.inputs.at("cur_len").data<int32_t>()[0];
    // n comes from the seeded state, as a real decode would find it.
    const int64_t n = static_cast<int64_t>(platform::halfToFloat(call.state->at("kv_k_0").data<uint16_t>()[0]));
    const auto type = *platform::dataTypeFromName(s.logitsType);
    return std::map<std::string, MultiArray>{{"logits", scriptedLogits({1, 1, neuTtsVocab}, type, t, p, p - n + 1)}};
  });
  platform::ScriptedModelRegistry::add("neutts-codec", [](const platform::ScriptedCall& call) {
    const auto& codes = call.inputs.at("codes");
    neuTtsScript().codecCodes = codes.count();
    MultiArray audio({1, codes.count() * 480}, MultiArrayDataType::Float32);
    for (int64_t k = 0; k < codes.count(); ++k) {
      std::fill_n(audio.data<float>() + k * 480, 480, static_cast<float>(codes.data<int32_t>()[k]) / 65536.0f);
    }
    return std::map<std::string, MultiArray>{{"audio", audio}};
  });
  const std::string head = "sonalith-model-bundle 1\nbackend scripted ";
  const std::string kv = std::to_string(neuTtsScript().kvCount);
  parlune::testing::writeFile(dir / "Prefill.mlmodelc" / "coremldata.bin",
                              head + "neutts-prefill\nfunction main -\ninput input_ids int32 1x768\n"
                                     "input input_length int32 1\noutput logits_last float32 1x" + vocab +
                                  "\noutput kv_k float32 1.." + kv + "\noutput kv_v float32 1.." + kv + "\n");
  std::string decode = head + "neutts-decode\n";
  for (const char* kind : {"k", "v"}) {
    for (int l = 0; l < 28; ++l) {
      const std::string name = std::string("kv_") + kind + "_" + std::to_string(l);
      decode += "state " + name + " float16 4x2048x128 " + name + "_out\n";
    }
  }
  parlune::testing::writeFile(dir / "Decode.mlmodelc" / "coremldata.bin",
                              decode + "function main -\ninput input_ids int32 1x1\ninput cur_len int32 1\n"
                                       "output logits " + neuTtsScript().logitsType + " 1x1x" + vocab + "\n");
  parlune::testing::writeFile(dir / "Codec.mlmodelc" / "coremldata.bin",
                              head + "neutts-codec\nfunction main -\ninput codes int32 1x1..2000\n"
                                     "output audio float32 1x480..960000\n");
}

}  // namespace sonalith::testing
