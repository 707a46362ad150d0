/*
 * Exercises the scripted fake language model: queued answers are replayed one per generate call in
 * order, and each call made on it is logged by kind with its arguments for the test to read back.
 * An answer may carry an exception, which its stream throws after its pieces, and a load can be
 * made to fail once.
 */
#include <gtest/gtest.h>

#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"
#include "tests/support/ScriptedLanguageModel.hpp"

namespace {

using namespace platform;
using parlune::testing::ScriptedLanguageModel;
using Kind = ScriptedLanguageModel::Call::Kind;

TEST(ScriptedLanguageModel, AnswersInOrderAndLogsEveryCall) {
  ScriptedLanguageModel fake;
  fake.addAnswer({{"Hello", " there."}, GenerationStopReason::stop});
  fake.addAnswer({{"cut"}, GenerationStopReason::length});
  // This stream yields "half" and then throws the stored exception from the following next().
  fake.addAnswer({{"half"}, GenerationStopReason::stop, std::make_exception_ptr(std::runtime_error("boom"))});
  parlune::testing::TestTokenizerLoader loader;
  fake.setCacheLimit(64u << 20);
  auto container = fake.loadModel("/models/tesselor", loader);
  // Encoding goes through the test tokenizer the fake loaded, so the three ids depend on that
  // tokenizer's token list.
  EXPECT_EQ(container->encode("three short words").size(), 3u);
  auto prompt = container->prepare({{{"system", "Clean up."}, {"user", "hi"}}, {{"enable_thinking", false}}});

  GenerateParameters p;
  p.maxTokens = 62;
  auto first = container->generate(prompt, p);
  auto out = parlune::testing::collect(first);
  EXPECT_EQ(out.text, "Hello there.");
  ASSERT_EQ(out.infos.size(), 1u);
  EXPECT_EQ(out.infos[0].stopReason, GenerationStopReason::stop);
  auto second = container->generate(prompt, p);
  EXPECT_EQ(parlune::testing::collect(second).infos.at(0).stopReason, GenerationStopReason::length);
  auto third = container->generate(prompt, p);
  EXPECT_EQ(std::get<std::string>(*third.next()), "half");
  EXPECT_THROW(third.next(), std::runtime_error);

  p.temperature = 0.6f;
  // Once the temperature is set, generate throws LanguageModelError, and the log below still holds
  // three generations, so this call is not logged as one.
  EXPECT_THROW(container->generate(prompt, p), LanguageModelError);

  EXPECT_EQ(fake.calls(Kind::setCacheLimit).at(0).cacheLimit, 64u << 20);
  EXPECT_EQ(fake.calls(Kind::loadModel).at(0).folder, "/models/tesselor");
  EXPECT_EQ(fake.calls(Kind::encode).at(0).text, "three short words");
  const auto prepared = fake.calls(Kind::prepare).at(0).input;
  ASSERT_EQ(prepared.messages.size(), 2u);
  EXPECT_EQ(prepared.messages[1].content, "hi");
  EXPECT_EQ(std::get<bool>(prepared.templateVariables.at("enable_thinking")), false);
  const auto generations = fake.calls(Kind::generate);
  ASSERT_EQ(generations.size(), 3u);
  EXPECT_EQ(generations[0].parameters.maxTokens, 62);
  EXPECT_EQ(generations[0].prompt, prompt);
}

TEST(ScriptedLanguageModel, ScriptedLoadFailure) {
  ScriptedLanguageModel fake;
  parlune::testing::TestTokenizerLoader loader;
  fake.failNextLoad(std::make_exception_ptr(LanguageModelError(LanguageModelError::Code::invalidWeights, "x")));
  EXPECT_THROW(fake.loadModel("/m", loader), LanguageModelError);
  // The scripted failure covers one load only; the next load of the same folder succeeds.
  EXPECT_NO_THROW(fake.loadModel("/m", loader));
}

}  // namespace
