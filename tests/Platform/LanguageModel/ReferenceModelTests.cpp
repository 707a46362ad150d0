// The runtime against numpy references of small random models (tools/make_language_models.py):
// logits after the prompt and after each greedy step, for every kernel level and prefill cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/DecoderModel.hpp"
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"

namespace {

using namespace platform;
using parlune::testing::languageModelData;

// Each name is a folder under random/ in the language-model test data, holding a model and its
// reference.json.
const char* kModels[] = {"q4-qknorm-gqa-sharded", "q8-tied-bias", "q3-mixed-widths"};

// logits[0] is expected after the prompt and logits[k] after greedy token k-1, so there is one row
// per greedy id.
struct Reference {
  std::vector<int> prompt, greedy;
  std::vector<std::vector<float>> logits;
  double tolerance = 0;
};

// A missing or malformed file makes parse or get throw, which fails the test instead of skipping
// it.
Reference readReference(const std::string& model) {
  std::ifstream in(languageModelData("random/" + model + "/reference.json"));
  auto j = nlohmann::json::parse(in);
  return {j["prompt"].get<std::vector<int>>(), j["greedy"].get<std::vector<int>>(),
          j["logits"].get<std::vector<std::vector<float>>>(), j["tolerance"].get<double>()};
}

// The reference was computed elsewhere, in another order of sums: the error is bounded relative to
// a logit's magnitude (absolute below 1).
void expectLogitsNear(const std::vector<float>& expected, const float* actual, double tolerance, const std::string& where) {
  double worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // e.g. expected 40 and actual 40.2 give 0.005, while expected 0.3 and actual 0.35 give 0.05,
    // because the divisor never drops below 1.
    const double d = std::abs(expected[i] - actual[i]) / std::max(1.0, std::abs(double(expected[i])));
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tolerance) << where << ": logit " << at << " is " << actual[at] << ", the reference " << expected[at];
}

class ReferenceModel : public ::testing::TestWithParam<std::tuple<const char*, lm::KernelLevel>> {};

TEST_P(ReferenceModel, LogitsMatchTheReferenceForEveryPrefillCut) {
  const auto [name, level] = GetParam();
  // Levels the processor cannot run are reported as skipped, not failed.
  if (!lm::kernelLevelSupported(level)) GTEST_SKIP() << "processor lacks " << lm::kernelLevelName(level);
  const Reference ref = readReference(name);
  auto model = lm::DecoderModel::load(languageModelData(std::string("random/") + name));
  auto cache = lm::ScratchCache::create();
  lm::WorkerPool pool(3);
  const int promptLength = static_cast<int>(ref.prompt.size());
  std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
  // Cuts below, at and above the prompt length; 512 is clamped to the prompt length, so it
  // prefills in one call like promptLength does. With a 12-token prompt, cut 5 would forward 5, 5
  // and then 2 tokens.
  for (int cut : {1, 5, 16, promptLength, 512}) {
    const int step = std::min(cut, promptLength);
    // The session's capacity covers the prompt plus every greedy token, and its prefill width is
    // step.
    lm::DecoderSession session(*model, promptLength + static_cast<int>(ref.greedy.size()), step, *cache, pool, level);
    for (int at = 0; at < promptLength; at += step) {
      const int n = std::min(step, promptLength - at);
      // Logits are asked for only by the chunk that ends the prompt; earlier chunks pass nullptr.
      session.forward(ref.prompt.data() + at, n, at + n == promptLength ? logits.data() : nullptr);
    }
    for (std::size_t k = 0; k < ref.greedy.size(); ++k) {
      const std::string where = std::string(name) + " cut " + std::to_string(cut) + " step " + std::to_string(k);
      expectLogitsNear(ref.logits[k], logits.data(), ref.tolerance, where);
      // max_element returns the first maximum, so equal logits pick the lower id.
      const int argmax = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      ASSERT_EQ(argmax, ref.greedy[k]) << where;
      // The reference id is fed back, which the ASSERT above has shown equals the computed argmax.
      session.forward(&ref.greedy[k], 1, logits.data());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ReferenceModel,
                         ::testing::Combine(::testing::ValuesIn(kModels),
                                            ::testing::Values(lm::KernelLevel::scalar, lm::KernelLevel::avx2,
                                                              lm::KernelLevel::avx512)),
                         [](const auto& info) {
                           // Joins model and level names and turns every other character into '_',
                           // since gtest names take only letters, digits and underscores.
                           std::string n = std::string(std::get<0>(info.param)) + "_" +
                                           lm::kernelLevelName(std::get<1>(info.param));
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Token ids back from the "<17>" pieces of the random models' tokenizer.
std::vector<int> idsOf(const std::string& text) {
  std::vector<int> ids;
  // Each '<' starts an id that stoi reads from the digits after it, e.g. "<3><17>" gives {3, 17};
  // a '<' without digits after it makes stoi throw.
  for (std::size_t i = 0; (i = text.find('<', i)) != std::string::npos; ++i) ids.push_back(std::stoi(text.substr(i + 1)));
  return ids;
}

TEST(ReferenceGeneration, GenerateGivesTheGreedyIdsWhateverThePrefillStep) {
  CpuLanguageModelRuntime runtime({.threads = 2});
  parlune::testing::TestTokenizerLoader loader;
  for (const char* name : kModels) {
    const Reference ref = readReference(name);
    auto container = runtime.loadModel(languageModelData(std::string("random/") + name), loader);
    // Both prefill step sizes must give the same greedy ids and the same single info record.
    for (int step : {7, 512}) {
      GenerateParameters p;
      // maxTokens equals the greedy length, so generation must stop for length after exactly that
      // many tokens.
      p.maxTokens = static_cast<int>(ref.greedy.size());
      p.prefillStepSize = step;
      auto stream = container->generate(ref.prompt, p);
      auto out = parlune::testing::collect(stream);
      EXPECT_EQ(idsOf(out.text), ref.greedy) << name << " step " << step;
      ASSERT_EQ(out.infos.size(), 1u);
      EXPECT_EQ(out.infos[0].promptTokenCount, static_cast<int>(ref.prompt.size()));
      EXPECT_EQ(out.infos[0].generationTokenCount, static_cast<int>(ref.greedy.size()));
      EXPECT_EQ(out.infos[0].stopReason, GenerationStopReason::length);
    }
  }
}

}  // namespace
