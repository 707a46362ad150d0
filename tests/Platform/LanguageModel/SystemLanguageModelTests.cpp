/*
 * Checks that the factory's system language model reports itself unavailable on this desktop, and
 * that the fake system model logs sessions and requests while replaying queued answers. The fake
 * counts live sessions, which fall back to zero once the session objects are destroyed at the end
 * of the block.
 */
#include <gtest/gtest.h>

#include "Platform/LanguageModel/FakeSystemLanguageModel.hpp"
#include "Platform/LanguageModel/SystemLanguageModel.hpp"

namespace {

using namespace platform;
using GenerationError = SystemLanguageModelSession::GenerationError;

TEST(SystemLanguageModel, LinuxDesktopHasNoSystemModel) {
  auto model = makeSystemLanguageModel(SystemLanguageModel::UseCase::general,
                                       SystemLanguageModel::Guardrails::permissiveContentTransformations);
  EXPECT_EQ(model->availability(), SystemLanguageModel::Availability::deviceNotEligible);
  EXPECT_EQ(model->contextSize(), std::nullopt);
  EXPECT_EQ(model->tokenCount("a few words"), std::nullopt);
  try {
    // makeSession must throw GenerationError with assetsUnavailable; if it returns a session the
    // test fails.
    model->makeSession("Clean up.");
    FAIL() << "a session was made";
  } catch (const GenerationError& error) {
    EXPECT_EQ(error.code(), GenerationError::Code::assetsUnavailable);
  }
}

TEST(FakeSystemLanguageModel, LogsSessionsAndRequestsAndAnswersInOrder) {
  FakeSystemLanguageModel model;
  model.addAnswer({"First."});
  model.addAnswer({"", std::make_exception_ptr(GenerationError(GenerationError::Code::refusal))});
  {
    auto first = model.makeSession("one");
    auto second = model.makeSession("two");
    EXPECT_EQ(model.liveSessions(), 2);
    EXPECT_EQ(second->respond("<a>", true, {SystemGenerationOptions::Sampling::greedy}).text, "First.");
    // The second queued answer carries a refusal, so this respond throws it; with the queue then
    // empty, the next respond throws logic_error.
    EXPECT_THROW(first->respond("<b>", false, {}), GenerationError);
    EXPECT_THROW(first->respond("<c>", false, {}), std::logic_error);
  }
  EXPECT_EQ(model.liveSessions(), 0);
  EXPECT_EQ(model.sessions(), (std::vector<std::string>{"one", "two"}));
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Sessions are numbered from 0 in creation order, so the second one is 1; three requests are
  // logged, the one that threw logic_error included.
  EXPECT_EQ(requests[0].session, 1);
  EXPECT_EQ(requests[0].prompt, "<a>");
  EXPECT_TRUE(requests[0].includeSchemaInPrompt);
  EXPECT_EQ(requests[0].options.sampling, SystemGenerationOptions::Sampling::greedy);
  EXPECT_EQ(requests[1].session, 0);
  EXPECT_FALSE(requests[1].includeSchemaInPrompt);
}

}  // namespace
