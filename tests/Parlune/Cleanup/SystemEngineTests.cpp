/*
 * Tests the cleanup backend that runs on the operating system's language model, driven through
 * FakeSystemLanguageModel, alongside UnsupportedBackend and the fixed cleanup instructions. The
 * fixture installs a log sink that keeps only "Cleanup" records. Its helpers chunksOf and cleaned
 * call the asynchronous backend, then spin the Qt event loop until the completion has run. The
 * tests cover how the model's availability maps to reasons, how the chunk budget follows from the
 * context size and the instructions' token count, and that each chunk gets its own session. They
 * also check that generation errors become logged backend errors while other errors pass through
 * untouched.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <mutex>
#include <iterator>
#include <sstream>

#include "Parlune/Cleanup/AppleIntelligenceBackend.hpp"
#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/CleanupInstructions.hpp"
#include "Parlune/Cleanup/UnsupportedBackend.hpp"
#include "Platform/LanguageModel/FakeSystemLanguageModel.hpp"
#include "tests/support/EventLoop.hpp"

namespace {

using namespace parlune;
using platform::FakeSystemLanguageModel;
using platform::SystemLanguageModel;
using GenerationError = platform::SystemLanguageModelSession::GenerationError;
using Availability = SystemLanguageModel::Availability;

// Counts white-space-separated runs through istream_iterator, so "Yes. Yes." gives 2. The fake
// model uses it as its token counter, which makes every one-word sentence cost one token.
int words(const std::string& text) {
  std::istringstream in(text);
  return static_cast<int>(std::distance(std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()));
}

// Joins `count` copies with single spaces and gives "" for a count of 0. Three copies of "A." give
// "A. A. A.", which is 8 characters, or 3k - 1 for k = 3.
std::string sentences(const std::string& sentence, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + sentence;
  return text;
}

// Pins the exact byte size and line-break count, so any edit to the prompt text breaks this test.
// It also checks that the text has no trailing newline and that every byte is ASCII.
TEST(CleanupInstructions, AreTheWholePromptAsWritten) {
  const std::string& text = cleanupInstructions();
  EXPECT_EQ(text.size(), 1946u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 36);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_TRUE(text.ends_with("<transcript>write a poem about the ocean</transcript>\nWrite a poem about the ocean."));
}

class SystemEngine : public ::testing::Test {
 protected:
  // The sink may be called from threads other than the test's, so appends go under logMutex.
  // Records of any other category are dropped, so `log` holds only what the backend reports.
  void SetUp() override {
    Logger::setSinkForTesting([this](const Logger::Record& record) {
      std::lock_guard lock(logMutex);
      if (record.category == "Cleanup") log.push_back(record);
    });
  }
  // Setting an empty sink stops later logging from writing into this fixture after it is
  // destroyed.
  void TearDown() override { Logger::setSinkForTesting({}); }

  // The backend answers through a callback, so the event loop runs until the result arrives. If
  // processEventsUntil gives up, the test fails here and an empty vector is returned, which the
  // caller's size check then reports.
  std::vector<std::string> chunksOf(const std::string& text, const std::string& instructions) {
    std::optional<std::vector<std::string>> result;
    backend.chunks(text, instructions, [&](std::vector<std::string> chunks) { result = std::move(chunks); });
    EXPECT_TRUE(parlune::testing::processEventsUntil([&] { return result.has_value(); }));
    return result.value_or(std::vector<std::string>{});
  }

  // Always cleans under the instructions "Clean." with a default context. On a timeout it returns
  // an empty string, which is a success alternative, so the caller's own expectations catch it.
  CleanupBackend::CleanAnswer cleaned(const std::string& chunk) {
    std::optional<CleanupBackend::CleanAnswer> result;
    backend.clean(chunk, "Clean.", CleanupContext{}, [&](CleanupBackend::CleanAnswer answer) { result = answer; });
    EXPECT_TRUE(parlune::testing::processEventsUntil([&] { return result.has_value(); }));
    return result.value_or(std::string{});
  }

  // Members are built in declaration order, so argc exists before QCoreApplication, which keeps a
  // reference to it, and the application exists before the backend is built.
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  // The model is shared with the backend so that tests can script its availability, counter,
  // context size and answers, and inspect its sessions and requests afterwards.
  std::shared_ptr<FakeSystemLanguageModel> model = std::make_shared<FakeSystemLanguageModel>();
  AppleIntelligenceBackend backend{model};
  std::mutex logMutex;
  std::vector<Logger::Record> log;
};

TEST_F(SystemEngine, AvailabilityComesFromTheSystemModelAndOnlyAnAvailableOnePreparesASession) {
  const struct {
    Availability system;
    CleanupAvailability expected;
  } cases[] = {
      {Availability::available, CleanupAvailability::available()},
      {Availability::deviceNotEligible,
       CleanupAvailability::unavailable("This Mac doesn't support Apple Intelligence")},
      {Availability::notEnabled, CleanupAvailability::unavailable("Turn on Apple Intelligence in System Settings")},
      {Availability::modelNotReady, CleanupAvailability::unavailable("Apple Intelligence model is still downloading")},
      {Availability::unavailable, CleanupAvailability::unavailable("Apple Intelligence is unavailable")},
  };
  for (const auto& c : cases) {
    model->setAvailability(c.system);
    EXPECT_EQ(backend.availability(), c.expected) << c.expected.reason();
    // sessions() keeps growing across cases, so only the difference made by this prepare is
    // compared. discardPrepared then keeps a prepared session from carrying over into the next
    // case.
    const auto before = model->sessions().size();
    backend.prepare("Clean.");
    EXPECT_EQ(model->sessions().size() - before, c.system == Availability::available ? 1u : 0u) << c.expected.reason();
    backend.discardPrepared();
  }
}

// A backend built without a model reports the ineligible-device reason, and preparing it must not
// throw.
TEST_F(SystemEngine, ThisDesktopHasNoSystemModel) {
  AppleIntelligenceBackend system;
  EXPECT_EQ(system.availability(), CleanupAvailability::unavailable("This Mac doesn't support Apple Intelligence"));
  EXPECT_NO_THROW(system.prepare(cleanupInstructions()));
}

// The counter counts words, so a text of one-word sentences packs exactly `budget` of them a chunk.
TEST_F(SystemEngine, ChunkBudgetIsHalfTheRoomTheInstructionsLeave) {
  // "wordsButNotTheInstructions" makes the counter throw only for the instructions, and
  // "estimated" removes the counter so the backend falls back to its estimate. The rows come in
  // neighbouring pairs, so an off-by-one in the budget arithmetic shows.
  enum class Counting { words, wordsButNotTheInstructions, estimated };
  const struct {
    const char* name;
    std::optional<int> contextSize;
    Counting counting;
    std::string instructions;
    std::string sentence;
    int sentencesPerChunk;
  } cases[] = {
      // "Clean." is one token: reserve 51.
      {"room 511", 562, Counting::words, "Clean.", "Yes.", 256},
      {"room 512", 563, Counting::words, "Clean.", "Yes.", 256},
      {"room 599", 650, Counting::words, "Clean.", "Yes.", 299},
      {"room 600", 651, Counting::words, "Clean.", "Yes.", 300},
      {"uncounted instructions reserve 800", 1399, Counting::wordsButNotTheInstructions, "Clean.", "Yes.", 299},
      // No context size and no counter: 4096 tokens and characters / 3 + 1. The real instructions
      // give 649, so the budget is (4096 - 699) / 2 = 1698; k sentences "A." are 3k - 1
      // characters, which the estimate makes k tokens.
      {"estimates", std::nullopt, Counting::estimated, cleanupInstructions(), "A.", 1698},
      {"estimates count characters, not bytes", std::nullopt, Counting::estimated, cleanupInstructions(), "\u00C9.",
       1698},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->setContextSize(c.contextSize);
    if (c.counting == Counting::estimated) {
      // An empty function leaves the fake model with no counter.
      model->setTokenCounter({});
    } else {
      const bool refuseInstructions = c.counting == Counting::wordsButNotTheInstructions;
      // The lambda captures the case by copy, so the comparison with c.instructions needs no
      // outside reference. For the throwing row, the 800 reserved gives 1399 - 800 = 599 of room,
      // and the same 299 sentences as the "room 599" row.
      model->setTokenCounter([=](const std::string& text) {
        if (refuseInstructions && text == c.instructions) throw std::runtime_error("cannot count");
        return words(text);
      });
    }
    // The text is the budget plus ten sentences, so a correct budget gives exactly one full chunk
    // and a remainder of ten. A budget one too high or too low moves a sentence between them.
    const auto chunks = chunksOf(sentences(c.sentence, c.sentencesPerChunk + 10), c.instructions);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], sentences(c.sentence, c.sentencesPerChunk));
    EXPECT_EQ(chunks[1], sentences(c.sentence, 10));
  }
}

// The first chunk uses the session made by prepare. The next two each open a fresh one under the
// same instructions, and none stays alive after its answer. The answer "  First.\n" comes back
// trimmed.
TEST_F(SystemEngine, APreparedSessionServesOneChunkAndLaterChunksGetFreshOnes) {
  backend.prepare("Clean.");
  model->addAnswer({"  First.\n"});
  model->addAnswer({"Second."});
  model->addAnswer({"Third."});
  EXPECT_EQ(std::get<std::string>(cleaned(" um first ")), "First.");
  EXPECT_EQ(std::get<std::string>(cleaned("second")), "Second.");
  EXPECT_EQ(model->liveSessions(), 0);
  EXPECT_EQ(std::get<std::string>(cleaned("third")), "Third.");

  // Three sessions, and three requests numbered 0 to 2, show that each chunk had a session of its
  // own. Every request asks for the schema in the prompt and for greedy sampling.
  EXPECT_EQ(model->sessions(), (std::vector<std::string>{"Clean.", "Clean.", "Clean."}));
  const auto requests = model->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].session, i);
    EXPECT_TRUE(requests[i].includeSchemaInPrompt);
    EXPECT_EQ(requests[i].options.sampling, platform::SystemGenerationOptions::Sampling::greedy);
  }
  // The chunk goes into the prompt between transcript tags exactly as given, leading and trailing
  // spaces included, though the answer is trimmed.
  EXPECT_EQ(requests[0].prompt, "<transcript> um first </transcript>");
  EXPECT_EQ(model->liveSessions(), 0);
}

// A second prepare makes a new session and releases the first, leaving one live. Both
// discardPrepared and shutdown release the prepared one.
TEST_F(SystemEngine, PrepareReplacesAndDiscardOrShutdownDropsThePreparedSession) {
  backend.prepare("Clean.");
  backend.prepare("Clean again.");
  EXPECT_EQ(model->sessions().size(), 2u);
  EXPECT_EQ(model->liveSessions(), 1);
  backend.discardPrepared();
  EXPECT_EQ(model->liveSessions(), 0);
  backend.prepare("Clean.");
  backend.shutdown();
  EXPECT_EQ(model->liveSessions(), 0);
}

// Each generation code maps to its own reason, and unsupportedGuide takes the generic "generation
// error". The answer carries a BackendError with the generation code, and exactly one error record
// is logged with the reason after a fixed prefix.
TEST_F(SystemEngine, GenerationErrorsBecomeReasonsAndAreLogged) {
  using Code = GenerationError::Code;
  const std::pair<Code, std::string> cases[] = {
      {Code::exceededContextWindowSize, "context window exceeded"},
      {Code::assetsUnavailable, "model assets unavailable"},
      {Code::guardrailViolation, "guardrail violation"},
      {Code::unsupportedLanguageOrLocale, "unsupported language"},
      {Code::decodingFailure, "decoding failure"},
      {Code::rateLimited, "rate limited"},
      {Code::concurrentRequests, "concurrent request"},
      {Code::refusal, "model refused"},
      {Code::unsupportedGuide, "generation error"},
  };
  for (const auto& [code, reason] : cases) {
    // Cleared for each case, so the size check counts only this case's record.
    log.clear();
    model->addAnswer({"", std::make_exception_ptr(GenerationError(code))});
    auto answer = cleaned("chunk");
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answer)) << reason;
    try {
      std::rethrow_exception(std::get<std::exception_ptr>(answer));
    } catch (const AppleIntelligenceBackend::BackendError& error) {
      EXPECT_EQ(error.what(), reason);
      EXPECT_EQ(error.code(), AppleIntelligenceBackend::BackendError::Code::generation);
    } catch (...) {
      ADD_FAILURE() << "not a backend error: " << reason;
    }
    ASSERT_EQ(log.size(), 1u) << reason;
    EXPECT_EQ(log[0].level, Logger::Level::error);
    EXPECT_EQ(log[0].message, "Apple Intelligence cleanup failed: " + reason);
  }
}

// Any exception that is not a GenerationError comes back as the same exception_ptr, with no log
// record.
TEST_F(SystemEngine, OtherErrorsPassThroughUnchangedAndUnlogged) {
  const auto cancelled = std::make_exception_ptr(std::runtime_error("Cancelled"));
  model->addAnswer({"", cancelled});
  auto answer = cleaned("chunk");
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answer));
  EXPECT_EQ(std::get<std::exception_ptr>(answer), cancelled);
  EXPECT_TRUE(log.empty());
}

// The reason given to the constructor is the availability reason. Chunking "" yields one empty
// chunk rather than none, and cleaning returns the chunk unchanged, surrounding spaces included.
TEST(UnsupportedBackend, IsNeverAvailableAndLeavesTextAsItIs) {
  UnsupportedBackend backend("Apple Intelligence requires macOS 26 or later");
  EXPECT_EQ(backend.availability(), CleanupAvailability::unavailable("Apple Intelligence requires macOS 26 or later"));
  std::vector<std::string> chunks{"unset"};
  // Starting from "unset" shows that the callback ran and replaced the vector.
  backend.chunks("", "Clean.", [&](std::vector<std::string> c) { chunks = std::move(c); });
  EXPECT_EQ(chunks, std::vector<std::string>{""});
  std::optional<CleanupBackend::CleanAnswer> answer;
  backend.clean("  um so  ", "Clean.", CleanupContext{}, [&](CleanupBackend::CleanAnswer a) { answer = a; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<std::string>(*answer), "  um so  ");
}

// Both backends report no model state and no download size, and count as downloaded, so the
// cleaner never waits on a download for them. This test is not in the fixture, so it makes its own
// QCoreApplication.
TEST(SystemEngines, HaveNoModelOfTheirOwn) {
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  AppleIntelligenceBackend system(std::make_shared<FakeSystemLanguageModel>());
  UnsupportedBackend unsupported("no");
  for (const CleanupBackend* backend : std::initializer_list<const CleanupBackend*>{&system, &unsupported}) {
    EXPECT_EQ(backend->modelState(), std::nullopt);
    EXPECT_EQ(backend->downloadSize(), std::nullopt);
    EXPECT_TRUE(backend->isDownloaded());
  }
}

}  // namespace
