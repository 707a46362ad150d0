/*
 * Tests a forms scorer that picks one of several text options for a context string, using scripted
 * models that follow its model contract. The agreement callback plays the model by comparing
 * option ids with context ids position by position and returning 32 slots of logits and
 * probabilities. The tests cover selection and tie-breaking, truncation reports, and refusal of
 * models with a different contract. They also cover a per-request check for non-finite outputs,
 * cancellation before the model runs, two threads scoring at once, and loading a cached model with
 * no hub request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsManager.hpp"
#include "Sonalith/Shared/CancellationError.hpp"
#include "tests/Sonalith/Shared/Download/DownloadTestSupport.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::ScriptedFeature;
using parlune::testing::ScriptedModel;
using parlune::testing::ScriptedModelSpec;
using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;
using Options = std::vector<std::string>;

// The contract takes 224 context ids, 32 option slots of 96 ids each, and a mask marking the live
// slots; it returns 32 logits and 32 probabilities.
const std::vector<ScriptedFeature> kInputs{{"context_ids", I32, "1x224"}, {"option_ids", I32, "1x32x96"}, {"option_mask", I32, "1x32"}};
const std::vector<ScriptedFeature> kOutputs{{"logits", F32, "1x32"}, {"probabilities", F32, "1x32"}};

// The scorer: an option's logit counts the positions where its bytes and the context's agree;
// its probability is the softmax over live slots. Padding logits are `paddingLogit`.
ScriptedModel::Outputs agreement(const platform::ScriptedCall& call, float paddingLogit) {
  const auto& context = call.inputs.at("context_ids");
  const auto& optionIds = call.inputs.at("option_ids");
  const auto& mask = call.inputs.at("option_mask");
  MultiArray logits({1, 32}, F32), probabilities({1, 32}, F32);
  double sum = 0;
  std::vector<double> e(32, 0.0);
  for (int64_t i = 0; i < 32; ++i) {
    float count = 0;
    for (int64_t j = 0; j < 96; ++j) {
      const double b = optionIds.value(i * 96 + j);
      // Zero ids never count, so padding after a short option cannot match padding in the context.
      count += b != 0 && b == context.value(j);
    }
    // Masked-off slots get paddingLogit and an exponent of 0, so they add nothing to the softmax
    // sum.
    logits.setValue(i, mask.value(i) ? count : paddingLogit);
    if (mask.value(i)) sum += e[static_cast<size_t>(i)] = std::exp(count);
  }
  for (int64_t i = 0; i < 32; ++i) probabilities.setValue(i, e[static_cast<size_t>(i)] / sum);
  return {{"logits", logits}, {"probabilities", probabilities}};
}

class FormsScorer : public ::testing::Test {
 protected:
  std::unique_ptr<ScriptedModel> scorer(const std::filesystem::path& bundle, float paddingLogit = 0.0f) {
    return std::make_unique<ScriptedModel>(bundle, ScriptedModelSpec{.inputs = kInputs, .outputs = kOutputs},
                                           [paddingLogit](const platform::ScriptedCall& call) { return agreement(call, paddingLogit); });
  }
  parlune::testing::TempDir dir{"forms"};
};

TEST_F(FormsScorer, PicksTheOptionThatAgreesMost) {
  // A huge padding logit must not win, which shows the manager reads only the slots it filled.
  for (float padding : {0.0f, 1e6f}) {  // padding logits are ignored
    auto model = scorer(dir / ("m" + std::to_string(static_cast<int>(padding)) + ".mlmodelc"), padding);
    CuaKelvraFormsManager manager(model->load());
    const Options options{"Mrs", "Mr", std::string(100, 'M')};
    const auto result = manager.score("Mr Smith", options);
    // Against "Mr Smith", both "Mrs" and "Mr" agree at positions 0 and 1, for logit 2. The
    // 100-character option is cut to 96 ids, agrees only at position 0, and is reported in
    // truncatedOptionIndices.
    EXPECT_EQ(result.selectedIndex, 0);  // "Mrs" agrees in "Mr", as "Mr" does; "M..." in one: the first of the tie
    EXPECT_EQ(result.selectedOption, "Mrs");
    // The result holds one entry per option given, not all 32 slots.
    ASSERT_EQ(result.probabilities.size(), 3u);
    EXPECT_FLOAT_EQ(result.probabilities[0], result.probabilities[1]);
    EXPECT_EQ(result.logits, (std::vector<float>{2, 2, 1}));
    EXPECT_EQ(result.truncatedOptionIndices, std::vector<int64_t>{2});
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_EQ(manager.score("Dr Who", Options{"Mr", "Dr"}).selectedOption, "Dr");
  }
}

TEST_F(FormsScorer, RefusesModelsOfAnotherContract) {
  auto with = [](std::vector<ScriptedFeature> inputs, std::vector<ScriptedFeature> outputs) {
    return ScriptedModelSpec{.inputs = std::move(inputs), .outputs = std::move(outputs)};
  };
  auto inputs = [](size_t i, ScriptedFeature f) {
    auto v = kInputs;
    v[i] = std::move(f);
    return v;
  };
  auto outputs = [](size_t i, ScriptedFeature f) {
    auto v = kOutputs;
    v[i] = std::move(f);
    return v;
  };
  auto extraInput = kInputs;
  extraInput.push_back({"fourth", I32, "1x32"});
  auto extraOutput = kOutputs;
  extraOutput.push_back({"extra", F32, "1x4"});
  struct Case {
    ScriptedModelSpec spec;
    // Each case changes one part of the contract. Only an extra output is accepted; extra or
    // missing inputs, a wrong type or shape, and a missing probabilities output are refused with
    // the detail shown.
    const char* detail;  // empty: accepted
  } cases[] = {
      {with(extraInput, kOutputs), "Unexpected input names"},
      {with({kInputs[0], kInputs[1]}, kOutputs), "Unexpected input names"},
      {with(inputs(2, {"option_mask", F32, "1x32"}), kOutputs), "Unexpected shape or type for option_mask"},
      {with(inputs(1, {"option_ids", I32, "1x32x95"}), kOutputs), "Unexpected shape or type for option_ids"},
      {with(inputs(0, {"context_ids", I32, "224"}), kOutputs), "Unexpected shape or type for context_ids"},
      {with(kInputs, outputs(0, {"logits", F32, "32"})), "Unexpected shape or type for logits"},
      {with(kInputs, {kOutputs[0]}), "Unexpected shape or type for probabilities"},
      {with(kInputs, outputs(1, {"probabilities", MultiArrayDataType::Float16, "1x32"})),
       "Unexpected shape or type for probabilities"},
      {with(kInputs, extraOutput), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ScriptedModel model(dir / ("bad" + std::to_string(n++) + ".mlmodelc"), c.spec,
                        [](const platform::ScriptedCall&) { return ScriptedModel::Outputs{}; });
    // An accepted case must have an empty detail, and a refused one must throw exactly
    // invalidModel with its detail.
    try {
      CuaKelvraFormsManager manager(model.load());
      EXPECT_STREQ(c.detail, "") << "accepted";
    } catch (const CuaKelvraFormsError& e) {
      EXPECT_EQ(e, CuaKelvraFormsError::invalidModel(c.detail)) << e.what();
    }
  }
}

TEST_F(FormsScorer, ModelOutputsAreCheckedPerRequest) {
  ScriptedModel nan(dir / "nan.mlmodelc", ScriptedModelSpec{.inputs = kInputs, .outputs = kOutputs},
                    [](const platform::ScriptedCall& call) {
                      // The NaN lands only in padded slots, so the check covers every logit slot
                      // and not just the live options; the finite 1e6 padding earlier was ignored.
                      auto out = agreement(call, std::nanf(""));
                      return out;
                    });
  CuaKelvraFormsManager manager(nan.load());
  try {
    manager.score("c", Options{"a", "b"});
    ADD_FAILURE() << "no error";
  } catch (const CuaKelvraFormsError& e) {
    EXPECT_EQ(e, CuaKelvraFormsError::invalidOutput("Model outputs contain a nonfinite value"));
  }
}

TEST_F(FormsScorer, CancelledRequestsAndTwoThreads) {
  auto model = scorer(dir / "m.mlmodelc");
  CuaKelvraFormsManager manager(model->load());
  std::stop_source stopped;
  // The stop is requested before scoring, so CancellationError is thrown without calling the
  // model, as the call count of 0 shows.
  stopped.request_stop();
  EXPECT_THROW(manager.score("c", Options{"a", "b"}, stopped.get_token()), CancellationError);
  EXPECT_EQ(model->callCount(), 0);
  EXPECT_THROW(manager.score("", Options{"a", "b"}), CuaKelvraFormsError);

  // Each thread writes only its own element, while both share one manager. Each thread's last pick
  // must match its own context.
  std::vector<std::string> picked(2);
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) picked[0] = manager.score("yes", Options{"no", "yes"}).selectedOption;
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) picked[1] = manager.score("no", Options{"no", "yes"}).selectedOption;
  });
  a.join();
  b.join();
  EXPECT_EQ(picked, (std::vector<std::string>{"yes", "no"}));
}

class FormsHub : public testing::HubTest {};

TEST_F(FormsHub, ACachedModelLoadsWithoutARequest) {
  // The bundle sits where load looks under the cache directory, so load finds it and the hub
  // records no request.
  ScriptedModel model(temp / "cache" / "cua-kelvra-forms" / "cua_kelvra_forms_fp16_options32.mlmodelc",
                      ScriptedModelSpec{.inputs = kInputs, .outputs = kOutputs},
                      [](const platform::ScriptedCall& call) { return agreement(call, 0.0f); });
  auto manager = CuaKelvraFormsManager::load(temp / "cache", platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(manager->score("ok", Options{"no", "ok"}).selectedIndex, 1);
  EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonalith
