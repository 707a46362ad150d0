// Generation on the "successor" model, whose head maps each token to a chosen next one, so that
// every answer is known: stop tokens, limits, cancellation, split characters, chat input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"

namespace {

using namespace platform;
using parlune::testing::collect;
using parlune::testing::languageModelData;

// Token ids of the successor model's vocabulary.
constexpr int kStart = 11, kLoop = 13, kAlt = 15, kTie = 16;
// UTF-8 bytes of U+FFFD, the replacement character, expected where the token limit cuts a
// character in two.
const std::string kReplacement = "\xEF\xBF\xBD";

// Loads the successor model on a runtime with two threads. It keeps the tokenizer the loader built
// last, so tests can hook decodes and read the rendered chat.
class SuccessorModel : public ::testing::Test {
 protected:
  // repairUtf8 chooses the tokenizer variant: true for the one that yields U+FFFD for broken
  // bytes, false for the raw-byte one. The pointer is taken from the loader after loadModel
  // returns.
  std::shared_ptr<ModelContainer> load(bool repairUtf8 = true, const char* folder = "successor") {
    parlune::testing::TestTokenizerLoader loader(repairUtf8);
    auto container = runtime.loadModel(languageModelData(folder), loader);
    tokenizer = loader.last;
    return container;
  }
  static GenerateParameters limit(std::optional<int> maxTokens) {
    GenerateParameters p;
    p.maxTokens = maxTokens;
    return p;
  }

  CpuLanguageModelRuntime runtime{{.threads = 2}};
  std::shared_ptr<parlune::testing::TestTokenizer> tokenizer;
};

TEST_F(SuccessorModel, EndsOnStopTokensAndLimitsWithTheReasonInTheFinalItem) {
  struct Case {
    const char* what;
    int start;
    std::optional<int> maxTokens;
    std::optional<std::string> text;  // none: not checked
    GenerationStopReason reason;
    int tokens;
  };
  // Every prompt is {kLoop, start}, so each case reports 2 prompt tokens. At 256 positions, 2
  // prompt tokens leave room for 254 generated ones.
  const Case cases[] = {
      {"config eos (from a list), special token skipped", kStart, std::nullopt, "OK é!.", GenerationStopReason::stop, 8},
      {"the tokenizer's eos", kAlt, 100, "X", GenerationStopReason::stop, 1},
      {"all logits equal: the lowest id", kTie, std::nullopt, "OK é!.", GenerationStopReason::stop, 8},
      {"token limit on a model that never stops", kLoop, 5, "ababa", GenerationStopReason::length, 5},
      {"limit inside a split character", kStart, 4, "OK " + kReplacement, GenerationStopReason::length, 4},
      {"limit of zero", kStart, 0, "", GenerationStopReason::length, 0},
      {"end of the context (256 positions)", kLoop, std::nullopt, std::nullopt, GenerationStopReason::length, 254},
  };
  // Each case runs with both tokenizer variants. The text must be valid UTF-8 either way, even
  // when the limit falls inside a character.
  for (bool repair : {true, false}) {
    auto container = load(repair);
    for (const auto& c : cases) {
      auto stream = container->generate({kLoop, c.start}, limit(c.maxTokens));
      auto out = collect(stream);
      const std::string where = std::string(c.what) + (repair ? " (U+FFFD tokenizer)" : " (raw-byte tokenizer)");
      if (c.text) {
        EXPECT_EQ(out.text, *c.text) << where;
      }
      EXPECT_TRUE(parlune::testing::isValidUtf8(out.text)) << where;
      // Exactly one information item, carrying the stop reason and counts, ends every stream.
      ASSERT_EQ(out.infos.size(), 1u) << where;
      EXPECT_EQ(out.infos[0].stopReason, c.reason) << where;
      EXPECT_EQ(out.infos[0].generationTokenCount, c.tokens) << where;
      EXPECT_EQ(out.infos[0].promptTokenCount, 2) << where;
    }
  }
}

TEST_F(SuccessorModel, HoldsBackACharacterUntilAllItsBytesHaveArrived) {
  for (bool repair : {true, false}) {
    auto container = load(repair);
    auto stream = container->generate({kStart}, {});
    auto out = collect(stream);
    // é is two bytes from two tokens, but it arrives as one piece, so the pieces never hold half a
    // character.
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"O", "K", " ", "é", "!", "."})) << repair;
  }
}

TEST_F(SuccessorModel, CancellingStopsWithCancelledAndTheContainerGoesOn) {
  auto container = load();
  {  // Stop requested after the third token.
    std::stop_source stop;
    std::atomic<int> decodes{0};
    // onDecode runs once per decoded token. Requesting stop on the third gives 3 generated tokens
    // and the text "aba".
    tokenizer->onDecode = [&] {
      if (++decodes == 3) stop.request_stop();
    };
    auto stream = container->generate({kLoop}, {}, stop.get_token());
    auto out = collect(stream);
    // Cleared before the block ends because the hook captures `stop` and `decodes`, which go out
    // of scope.
    tokenizer->onDecode = nullptr;
    ASSERT_EQ(out.infos.size(), 1u);
    EXPECT_EQ(out.infos[0].stopReason, GenerationStopReason::cancelled);
    EXPECT_EQ(out.infos[0].generationTokenCount, 3);
    EXPECT_EQ(out.text, "aba");
  }
  {  // Stopped before it starts.
    std::stop_source stop;
    // Stop is requested before generate, so no token is produced and the only item is the
    // cancelled information.
    stop.request_stop();
    auto stream = container->generate({kStart}, {}, stop.get_token());
    auto out = collect(stream);
    ASSERT_EQ(out.infos.size(), 1u);
    EXPECT_EQ(out.infos[0].stopReason, GenerationStopReason::cancelled);
    EXPECT_EQ(out.infos[0].generationTokenCount, 0);
    EXPECT_EQ(out.text, "");
  }
  {  // A stream dropped after its first piece.
    // The stream is destroyed after its first piece. The generation after this block must still
    // give the full answer, so dropping a stream gives the container back.
    auto stream = container->generate({kLoop}, {});
    ASSERT_TRUE(stream.next().has_value());
  }
  auto stream = container->generate({kStart}, {});
  EXPECT_EQ(collect(stream).text, "OK é!.");
}

// Six threads share one container, alternating kStart and kAlt. Each must get the whole answer of
// its own prompt, which interleaved steps on shared state would spoil.
TEST_F(SuccessorModel, GenerationsOnOneContainerRunOneAfterTheOther) {
  auto container = load();
  std::vector<std::string> texts(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      auto stream = container->generate({i % 2 ? kAlt : kStart}, {});
      texts[i] = collect(stream).text;
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], i % 2 ? "X" : "OK é!.");
}

TEST_F(SuccessorModel, PrepareRendersTheChatWithTheGenerationPromptAndExtraVariables) {
  auto container = load();
  ChatInput input;
  input.messages = {{"system", "Clean up this dictation."}, {"user", "OK"}};
  input.templateVariables = {{"enable_thinking", false}};
  // lastChat holds the JSON strings handed to the template. Tools are "null" when none are given,
  // and the context merges add_generation_prompt true with the caller's templateVariables.
  const std::vector<int> ids = container->prepare(input);
  const auto chat = tokenizer->lastChat();
  EXPECT_EQ(nlohmann::json::parse(chat.messages),
            nlohmann::json::parse(R"([{"role":"system","content":"Clean up this dictation."},{"role":"user","content":"OK"}])"));
  EXPECT_EQ(chat.tools, "null");
  EXPECT_EQ(nlohmann::json::parse(chat.context),
            nlohmann::json::parse(R"({"add_generation_prompt":true,"enable_thinking":false})"));
  ASSERT_FALSE(ids.empty());
  // The rendered prompt ends in kStart, so generating from it gives the model's known answer.
  EXPECT_EQ(ids.back(), kStart);
  auto stream = container->generate(ids, {});
  EXPECT_EQ(collect(stream).text, "OK é!.");
  EXPECT_EQ(container->encode("OK !"), (std::vector<int>{0, 1, 2, 5}));
}

TEST_F(SuccessorModel, TokenizerWithoutChatTemplateFailsWithTheRuntimesError) {
  auto container = load(true, "successor-no-template");
  try {
    // A ChatInput built from braces: one user message and no template variables.
    container->prepare({{{"user", "OK"}}, {}});
    FAIL() << "prepare succeeded";
  } catch (const LanguageModelTokenizerError& e) {
    EXPECT_EQ(e.code(), LanguageModelTokenizerError::Code::missingChatTemplate);
  }
}

TEST_F(SuccessorModel, RefusesParametersAndInputItCannotHonourWithoutNamingTheText) {
  auto container = load();
  struct Case {
    const char* what;
    std::function<void(GenerateParameters&)> set;
  };
  // Each setting is refused on its own with unsupportedParameters, and the message must name the
  // parameter.
  const Case refused[] = {
      {"temperature", [](auto& p) { p.temperature = 0.7f; }},
      {"repetitionPenalty", [](auto& p) { p.repetitionPenalty = 1.1f; }},
      {"presencePenalty", [](auto& p) { p.presencePenalty = 0.5f; }},
      {"frequencyPenalty", [](auto& p) { p.frequencyPenalty = 0.5f; }},
      {"kvBits", [](auto& p) { p.kvBits = 4; }},
      {"kvScheme", [](auto& p) { p.kvScheme = "turbo"; }},
      {"maxKVSize", [](auto& p) { p.maxKVSize = 64; }},
      {"prefillStepSize", [](auto& p) { p.prefillStepSize = 0; }},
      {"maxTokens", [](auto& p) { p.maxTokens = -1; }},
  };
  // The prompt holds the word "secret" so the invalid-input checks below can confirm messages
  // never echo prompt text.
  const std::vector<int> prompt = container->prepare({{{"user", "OK secret words"}}, {}});
  for (const auto& c : refused) {
    GenerateParameters p;
    c.set(p);
    try {
      container->generate(prompt, p);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelError::Code::unsupportedParameters) << c.what;
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  // Knobs greedy decoding does not use are fine.
  GenerateParameters unused;
  unused.topP = 0.9f;
  unused.topK = 40;
  unused.minP = 0.05f;
  unused.seed = 7;
  unused.kvGroupSize = 32;
  auto stream = container->generate({kStart}, unused);
  EXPECT_EQ(collect(stream).text, "OK é!.");

  // 256 zeros alone fill the 256-position context, and the prompt then adds more, so this prompt
  // is too long.
  std::vector<int> tooLong(256, 0);
  tooLong.insert(tooLong.end(), prompt.begin(), prompt.end());
  // The empty prompt, the ids 17 and -1, and the over-long prompt must each be refused as
  // invalidInput.
  for (const auto& bad : std::vector<std::vector<int>>{{}, {17}, {-1}, tooLong}) {
    try {
      container->generate(bad, {});
      ADD_FAILURE() << "a bad prompt was accepted";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.code(), LanguageModelError::Code::invalidInput);
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST_F(SuccessorModel, FreedScratchStaysWithinTheCacheLimit) {
  auto container = load();
  auto run = [&] {
    auto stream = container->generate({kLoop}, limit(50));
    collect(stream);
  };
  // With a limit of 0, no freed scratch is kept after a run.
  runtime.setCacheLimit(0);
  run();
  EXPECT_EQ(runtime.cachedBytes(), 0u);

  // 64u << 20 is 67108864 bytes, that is 64 MiB.
  runtime.setCacheLimit(64u << 20);
  run();
  const std::size_t kept = runtime.cachedBytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 64u << 20);
  // A second identical run reuses the kept buffers, so the cached size does not change.
  run();  // reuses what it kept
  EXPECT_EQ(runtime.cachedBytes(), kept);

  // Lowering the limit below what is kept trims the cache at once, without another run.
  runtime.setCacheLimit(kept - 1);
  EXPECT_LT(runtime.cachedBytes(), kept);
}

TEST_F(SuccessorModel, LoadFailuresOfTheLoaderPassThroughAndStopCancels) {
  // An exception from the tokenizer loader reaches the caller as the same std::invalid_argument,
  // not wrapped in LanguageModelError.
  struct FailingLoader : LanguageModelTokenizerLoader {
    std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path&) override {
      throw std::invalid_argument("tokenizer.json is damaged");
    }
  } failing;
  EXPECT_THROW(runtime.loadModel(languageModelData("successor"), failing), std::invalid_argument);

  std::stop_source stop;
  // Stop is requested before loading, so the load throws LanguageModelError with the cancelled
  // code.
  stop.request_stop();
  parlune::testing::TestTokenizerLoader loader;
  try {
    runtime.loadModel(languageModelData("successor"), loader, stop.get_token());
    FAIL() << "load went on";
  } catch (const LanguageModelError& e) {
    EXPECT_EQ(e.code(), LanguageModelError::Code::cancelled);
  }
}

}  // namespace
