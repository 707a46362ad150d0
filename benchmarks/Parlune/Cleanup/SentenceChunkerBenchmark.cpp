/*
 * Times SentenceChunker::chunks on a generated transcript of about 1500 words, called with 400 and
 * a counter that only divides the byte count by four, beside one ICU sentence-break pass over the
 * same text as the floor any chunker must pay. Both benchmarks build the text from the same fixed
 * seed, so every run and both measurements see identical input. The text is built before each
 * timing loop, so only the splitting is measured.
 */
#include <benchmark/benchmark.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <random>

#include "Parlune/Cleanup/SentenceChunker.hpp"
#include "Base/UnicodeText.hpp"

namespace {
using namespace parlune;

// About ten minutes of speech: ~1500 words in sentences of every length, a few paragraphs and one
// long run-on stretch without a full stop, as dictation gives them.
std::string transcript() {
  // Picked at random with repeats, from one-word sentences to long ones with commas, a semicolon,
  // a colon and an abbreviation with a full stop.
  static const char* sentences[] = {
      "Okay.",
      "So let's get started.",
      "I wanted to go over the numbers from last quarter before the meeting on Thursday.",
      "Revenue was up about 3.5 percent, which is better than we expected, but costs grew faster.",
      "Does anyone remember why the shipping line doubled in March?",
      "Right, that was the warehouse move.",
      "We should make sure the new contract with the carrier covers weekends, holidays and the peak "
      "season, because last year we paid almost twice the normal rate for the whole of December.",
      "Thanks, Maria!",
      "Next item.",
      "The design team shared three options for the landing page, and honestly I like the second one "
      "the most, although the first one tested better with the people we asked in the survey.",
      "Can we get the survey results broken down by region?",
      "I think Dr. Okafor said she would have them by Friday.",
      "Let's also remember that the launch date is fixed; marketing has already booked the ads.",
      "Hmm.",
      "What else?",
      "Oh yes, the hiring plan: two engineers, one designer and a support lead, in that order.",
      "If we can't find a support lead by June we'll ask the agency again, they were quick last time.",
      "That's it from me, unless someone has questions.",
  };
  // Placed once, where the loop's counter reads 40.
  static const char* runOn =
      "and then after that we talked about the budget for the offsite and whether we want to do it in "
      "the city or somewhere outside and most people said outside would be nicer but it costs more and "
      "takes longer to get there so we said we would look at both and decide next week once we know how "
      "many people can come and whether the venue has rooms for the breakout sessions and a place for "
      "dinner on the first night and maybe something to do in the afternoon like a walk or a boat trip "
      "if the weather is good which in that season it usually is but you never know";
  // Fixed seed: the same sentence order on every run, so chunk counts compare across runs.
  std::mt19937 rng(5);
  std::string text;
  size_t words = 0;
  size_t sentenceCount = 0;
  // Stops after the sentence that reaches 1500 words, so the text runs a little over.
  while (words < 1500) {
    // The counter is still 0 when the first two sentences are picked, so 40 is read when the 42nd
    // is chosen and the run-on text becomes that sentence.
    std::string sentence = (sentenceCount == 40) ? std::string(runOn) : sentences[rng() % std::size(sentences)];
    words += sonalith::wordCount(sentence);
    // The counter rises only from the second sentence on, so "\n\n" comes before sentences 16, 31,
    // 46 and so on, making paragraphs of 15.
    if (!text.empty()) text += (++sentenceCount % 15 == 0) ? "\n\n" : " ";
    text += sentence;
  }
  return text;
}

// Costs nothing, so what is measured is the chunker's own work: about four bytes a token.
std::optional<int> freeCounter(const std::string& text) { return static_cast<int>(text.size() / 4); }

void BM_ChunkTenMinuteTranscript(benchmark::State& state) {
  const std::string text = transcript();
  size_t chunks = 0;
  for (auto _ : state) {
    // The result is kept through DoNotOptimize so the call cannot be dropped; only the last
    // iteration's size is recorded.
    auto result = SentenceChunker::chunks(text, 400, freeCounter);
    chunks = result.size();
    benchmark::DoNotOptimize(result);
  }
  // Chunk count from the final iteration, beside the input size.
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ChunkTenMinuteTranscript)->Unit(benchmark::kMicrosecond);

// Reference: one sentence-break pass over the same text, the least the chunker must do.
void BM_SentenceBreakPass(benchmark::State& state) {
  const std::string text = transcript();
  UErrorCode status = U_ZERO_ERROR;
  // Made once outside the loop with the root locale, so only text setting and iteration are timed.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  for (auto _ : state) {
    // Reset on each iteration because ICU calls do nothing when handed a status that already holds
    // a failure.
    status = U_ZERO_ERROR;
    // A new UText over the UTF-8 bytes for each iteration, closed by LocalUTextPointer at the end
    // of the iteration.
    icu::LocalUTextPointer utf8(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    it->setText(utf8.getAlias(), status);
    int sentences = 0;
    // Counts boundaries after position 0, one per sentence end including the text's end.
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++sentences;
    benchmark::DoNotOptimize(sentences);
  }
}
BENCHMARK(BM_SentenceBreakPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
