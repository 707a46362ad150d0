// Streams, one-shot synthesis, sessions and the manager over the generated packs on the loopback
// hub. The generated models make every frame name its cache position, the latent it was fed and
// the codec's frame counter, so each frame is checked against where the rules put it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFlowDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsTextPreparation.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsHubSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using namespace pocket_tts_testing;
using Frame = PocketTtsSynthesizer::AudioFrame;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;
using Language = PocketTtsLanguage;
namespace Synth = PocketTtsSynthesizer;

// Every text token lands on the table's last row; the step model signals the end of speech
// when the cache position reaches that row's element 1.
constexpr int kEosPosition = 60;
constexpr float kCounterStart = 5;  // the pack's mimi_init_state "attn0_offset"

// Four rows of 1024 floats, each value 0.5 × its index. Row 3, element 1 holds the EOS position.
// The table is served as raw float bytes in place of each pack's text_embed_table.bin.
std::string embedTable() {
  std::vector<float> table(4 * 1024);
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.5f * static_cast<float>(i);
  table[3 * 1024 + 1] = kEosPosition;
  return std::string(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(float));
}

// Draws words from a fixed vocabulary with the given generator, so the same seed gives the same
// text. About one draw in six adds a period or comma after a word that is not the last, and the
// text ends with a period.
std::string randomText(std::mt19937& random, int words) {
  static const std::vector<std::string> vocabulary = {"hello", "the", "cat", "sat", "on", "a", "mat",
                                                      "quickly", "river", "seven", "blue", "morning"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += vocabulary[random() % vocabulary.size()];
    if (random() % 6 == 0 && i + 1 < words) out += random() % 3 ? "." : ",";
  }
  return out + ".";
}

// Collects frames until next() returns none. With an error pointer, a failure is stored and the
// frames so far are returned; without one, the failure is rethrown.
std::vector<Frame> drain(PocketTtsFrameStream& stream, std::exception_ptr* error = nullptr) {
  std::vector<Frame> frames;
  try {
    while (auto f = stream.next()) frames.push_back(std::move(*f));
  } catch (...) {
    if (!error) throw;
    *error = std::current_exception();
  }
  return frames;
}

// Returns an empty string when there is no error, otherwise the exception's what().
std::string errorText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Walks the frames of one request or utterance chunk by chunk and checks each against the rules.
class Timeline {
 public:
  // The generator is seeded like the synthesis, so frameNoise replays the same draws in the same
  // order. counter_ carries the codec counter across chunks and across calls to check.
  Timeline(const PocketTtsConstantsBundle& constants, Language language, int64_t voicePosition, float temperature,
           uint64_t seed, bool stateful)
      : constants_(constants),
        language_(language),
        voicePosition_(voicePosition),
        temperature_(temperature),
        rng_(seed),
        stateful_(stateful) {}

  // Returns whether the text ended with the exhausted-cache error.
  bool check(const std::string& text, const std::vector<Frame>& frames, size_t& at, std::optional<int> utterance) {
    // Chunks the text as synthesis does: the token budget depends on the voice's cache position,
    // with min(budget, 50) as the second limit.
    const int budget = Synth::effectiveMaxTokensPerChunk(512, voicePosition_);
    const auto chunks = Synth::chunkTextWithMetadata(text, constants_.tokenizer, budget, std::min(budget, 50),
                                                     voicePosition_, language_);
    const int count = static_cast<int>(chunks.size());
    for (int i = 0; i < count; ++i) {
      const auto normalized = Synth::normalizeText(chunks[i].text, chunks[i].isMidSentence, language_);
      // Conditioning ends at the voice position plus the chunk's token count, and step s writes
      // position + s.
      const int64_t tokens = normalized.text.empty() ? 0 : std::ssize(constants_.tokenizer.encode(normalized.text));
      const int64_t position = voicePosition_ + tokens;
      const int estimate = Synth::estimateMaxFrames(normalized.text);
      // A chunk runs to the smaller of the cache room left and the text's frame estimate.
      const int64_t room = std::max<int64_t>(0, 512 - position);
      const int64_t limit = std::min<int64_t>(room, estimate);
      const int64_t tail = normalized.framesAfterEos + 2;
      // EOS fires when the position reaches 60 within the limit, and framesAfterEos + 2 frames
      // follow it. For example, position 55, limit 20 and framesAfterEos 1 give 5 < 20, so min(20,
      // 5 + 3) = 8 frames.
      const bool eos = position <= kEosPosition && kEosPosition - position < limit;
      const int64_t expected = eos ? std::min(limit, kEosPosition - position + tail) : limit;
      // The first step is fed the BOS embedding. Each later step is fed the previous frame's first
      // 32 samples, which the generated model echoes from its latent.
      std::vector<float> sequence = constants_.bosEmbedding;
      for (int64_t s = 0; s < expected; ++s) {
        if (at >= frames.size()) {
          ADD_FAILURE() << "frames end early in chunk " << i << " at step " << s;
          return false;
        }
        const Frame& f = frames[at++];
        EXPECT_EQ(f.frameIndex, s);
        EXPECT_EQ(f.chunkIndex, i);
        EXPECT_EQ(f.chunkCount, count);
        EXPECT_EQ(f.utteranceIndex, utterance);
        EXPECT_EQ(f.samples.size(), 1920u);
        // Sample 32 carries the codec's frame counter, which runs on across chunks from the
        // initial offset.
        EXPECT_EQ(f.samples[32], kCounterStart + static_cast<float>(counter_++)) << "codec counter";
        const auto noise = Synth::frameNoise(rng_, temperature_);
        // Sample 0 is the cache position plus noise. Samples 2 onward repeat the fed latent plus
        // noise, checked at every seventh element.
        EXPECT_NEAR(f.samples[0], static_cast<float>(position + s) + noise[0], 1e-2) << "chunk " << i << " step " << s;
        for (int j = 0; j < 30; j += 7) EXPECT_NEAR(f.samples[2 + j], sequence[j] + noise[2 + j], 1e-2) << "fed latent";
        sequence.assign(f.samples.begin(), f.samples.begin() + 32);
      }
      // The stateful form draws noise for the step that ends the chunk too.
      if (stateful_ && eos && kEosPosition - position + tail < limit) Synth::frameNoise(rng_, temperature_);
      // The chunk was cut by the cache room, not by its estimate and not by EOS within the room.
      // Synthesis then reports an exhausted cache, so checking stops and true is returned.
      if (limit == room && (!eos || room < kEosPosition - position + tail)) return true;
    }
    return false;
  }

 private:
  const PocketTtsConstantsBundle& constants_;
  Language language_;
  int64_t voicePosition_;
  float temperature_;
  SeededRNG rng_;
  bool stateful_;
  int counter_ = 0;
};

struct Placing {
  Language language;
  Precision precision;
  Placement placement;
  const char* name;
};

// One setup per placement and precision, plus a 24-layer French pack on gpu.
const Placing kSetups[] = {
    {Language::english, Precision::fp16, Placement::gpu, "gpu fp16"},
    {Language::english, Precision::int8, Placement::gpu, "gpu int8"},
    {Language::english, Precision::int8, Placement::ane, "ane"},
    {Language::english, Precision::fp16, Placement::aneState, "aneState"},
    {Language::french24L, Precision::fp16, Placement::gpu, "french 24 layers"},
};

class PocketSynthesisTest : public PocketHubTest {
 protected:
  // Each test starts from a served hub whose English and french_24l packs carry the table above,
  // so the step model signals EOS at position 60.
  void SetUp() override {
    PocketHubTest::SetUp();
    serve({{"v2.1/german_24l/", "v2.1/french_24l/"}});
    for (const char* language : {"english", "french_24l"})
      hub.setFile(hubRepo, std::string("v2.1/") + language + "/constants_bin/text_embed_table.bin", embedTable());
  }

  // aneState needs the state bundle in the pack before initialize() loads it.
  std::unique_ptr<PocketTtsManager> manager(const Placing& setup) {
    if (setup.placement == Placement::aneState) installStateModel(setup.language);
    auto m = std::make_unique<PocketTtsManager>("alba", setup.language, temp.path(), setup.precision, setup.placement);
    m->initialize();
    return m;
  }
  // Picks the 6- or 24-layer state bundle. skip_existing lets a test create several aneState
  // managers without the second copy failing.
  void installStateModel(Language language) {
    const auto folder = pack(language == Language::english ? "english" : "french_24l");
    fs::create_directories(folder);
    const char* layers = language == Language::english ? "layers6" : "layers24";
    fs::copy(parlune::testing::testDataDir() / "pocket-tts/models" / layers / "pocket_state.mlmodelc",
             folder / "pocket_state.mlmodelc", fs::copy_options::recursive | fs::copy_options::skip_existing);
  }
  // Builds the expected timeline from the manager's constants, language and voice position. The
  // stateful flag is set on aneState.
  Timeline timeline(PocketTtsManager& m, const PocketTtsVoiceData& voice, uint64_t seed, float temperature = 0.7f) {
    return Timeline(*m.modelStore().constants(), m.language(), Synth::voiceCachePosition(voice), temperature, seed,
                    m.modelStore().placement() == Placement::aneState);
  }
  // withModelStore makes the free synthesis function use this manager's store. The temperature is
  // 0.7 and the token limit 512.
  PocketTtsFrameStream stream(PocketTtsManager& m, const std::string& text, const PocketTtsVoiceData& voice,
                              uint64_t seed) {
    return Synth::withModelStore(m.modelStore(), [&] {
      return Synth::synthesizeStreaming(text, voice, 0.7f, seed, 512, m.language());
    });
  }
  std::shared_ptr<PocketTtsSession> session(PocketTtsManager& m, const PocketTtsVoiceData& voice,
                                            std::optional<uint64_t> seed) {
    return m.makeSession(voice, {.voice = std::nullopt, .temperature = 0.7f, .seed = seed});
  }
  // A synthetic voice of promptLength rows of 1024 floats. Its length alone decides where the
  // voice's cache position ends.
  static PocketTtsVoiceData clonedVoice(int promptLength) {
    PocketTtsVoiceData v;
    v.promptLength = promptLength;
    v.audioPrompt.assign(static_cast<size_t>(promptLength) * 1024, 0.001f);
    return v;
  }
};

// For each setup, texts of 1, 3, 12 and a random 1 to 90 words stream with seed 7. Each frame must
// match the timeline, with no frames missing or left over.
TEST_F(PocketSynthesisTest, RandomTextsStreamOnEveryPlacementWithEveryFrameInItsPlace) {
  std::mt19937 random(59);
  for (const auto& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    auto m = manager(setup);
    const auto voice = *m->modelStore().voiceData("alba");
    const std::vector<int> words = {1, 3, 12, 1 + static_cast<int>(random() % 90)};
    for (int count : words) {
      const std::string text = randomText(random, count);
      auto frames = stream(*m, text, voice, 7);
      std::exception_ptr error;
      const auto got = drain(frames, &error);
      auto truth = timeline(*m, voice, 7);
      size_t at = 0;
      // Every chunk fits the cache with all its frames: no text outruns it. On aneState the stream is
      // a state session's: its one utterance is numbered.
      const bool state = setup.placement == Placement::aneState;
      EXPECT_FALSE(error) << errorText(error);
      // check returns true only if the text should have exhausted the cache, so it must agree with
      // whether the stream failed.
      EXPECT_EQ(truth.check(text, got, at, state ? std::optional(0) : std::nullopt), bool(error));
      EXPECT_EQ(at, got.size()) << "frames left over";
    }
  }
}

// The first setup speaks 400 random words and a 160-word sentence without punctuation. Both must
// split into several chunks and keep the codec counter continuous.
TEST_F(PocketSynthesisTest, LongTextsAndAnOversizedSentenceKeepTheCounterRunning) {
  std::mt19937 random(2000);
  auto m = manager(kSetups[0]);
  const auto voice = *m->modelStore().voiceData("alba");
  std::string oversized;
  for (int i = 0; i < 160; ++i) oversized += (i ? " " : "") + std::string(i % 2 ? "river" : "seven");
  // Some fifty chunks, each spoken to its whole estimate (the voice lies past the model's end of speech).
  for (const std::string& text : {randomText(random, 400), oversized + "."}) {
    auto frames = stream(*m, text, voice, 11);
    std::exception_ptr error;
    const auto got = drain(frames, &error);
    EXPECT_FALSE(error) << errorText(error);
    auto truth = timeline(*m, voice, 11);
    size_t at = 0;
    EXPECT_EQ(truth.check(text, got, at, std::nullopt), bool(error));
    EXPECT_EQ(at, got.size());
    EXPECT_GT(got.back().chunkCount, 1);
  }
}

// On gpu fp16 and aneState, a fixed seed repeats the samples, another seed changes them, and no
// seed gives different samples on each run.
TEST_F(PocketSynthesisTest, TheSeedDecidesTheSamples) {
  for (const auto& setup : {kSetups[0], kSetups[3]}) {
    SCOPED_TRACE(setup.name);
    auto m = manager(setup);
    const auto voice = *m->modelStore().voiceData("alba");
    auto samples = [&](std::optional<uint64_t> seed) {
      auto s = Synth::withModelStore(m->modelStore(), [&] {
        return Synth::synthesizeStreaming("hello the cat.", voice, 0.7f, seed, 512, m->language());
      });
      std::vector<float> out;
      for (const auto& f : drain(s)) out.insert(out.end(), f.samples.begin(), f.samples.end());
      return out;
    };
    EXPECT_EQ(samples(3), samples(3));
    EXPECT_NE(samples(3), samples(4));
    EXPECT_NE(samples(std::nullopt), samples(std::nullopt));
  }
}

// The clonedVoice(480) stream must fail with the exhausted-cache message after producing some
// frames, and the timeline must expect that failure.
TEST_F(PocketSynthesisTest, TheCacheRunsOutByRoomButEndsQuietlyByEstimate) {
  auto m = manager(kSetups[0]);
  // A cloned voice that leaves 21 positions: "on a mat." fits its tokens, not its estimate.
  const auto voice = clonedVoice(480);
  std::exception_ptr error;
  auto s = stream(*m, "on a mat.", voice, 1);
  const auto got = drain(s, &error);
  ASSERT_TRUE(error);
  EXPECT_NE(errorText(error).find("PocketTTS generation exhausted the KV cache before completing the text: "
                                  "conditioning ended at position "),
            std::string::npos);
  auto truth = timeline(*m, voice, 1);
  size_t at = 0;
  EXPECT_TRUE(truth.check("on a mat.", got, at, std::nullopt));
  EXPECT_EQ(at, got.size());
  EXPECT_GT(got.size(), 0u);

  // Far from the end the estimate bounds a chunk that never signals the end: no error.
  auto quiet = stream(*m, "river seven blue morning river seven blue morning river seven blue morning.",
                      *m->modelStore().voiceData("alba"), 1);
  std::exception_ptr none;
  drain(quiet, &none);
  EXPECT_FALSE(none);
}

// One-shot synthesis with the same seed returns exactly the streamed frames joined together, and
// no EOS step.
TEST_F(PocketSynthesisTest, OneShotJoinsTheFramesAndEncodesThem) {
  auto m = manager(kSetups[0]);
  const auto voice = *m->modelStore().voiceData("alba");
  auto frames = stream(*m, "hello the cat.", voice, 5);
  std::vector<float> joined;
  const auto got = drain(frames);
  for (const auto& f : got) joined.insert(joined.end(), f.samples.begin(), f.samples.end());
  const auto raw = Synth::withModelStore(m->modelStore(), [&] {
    return Synth::synthesize("hello the cat.", voice, 0.7f, 5, false, 512, m->language());
  });
  EXPECT_EQ(raw.samples, joined);
  EXPECT_EQ(raw.frameCount, static_cast<int>(got.size()));
  EXPECT_FALSE(raw.eosStep);
  // The audio is a 44-byte header followed by one 16-bit sample per float.
  ASSERT_EQ(raw.audio.size(), 44 + 2 * joined.size());
  // Peak-normalised: the loudest sample is at full scale.
  int peak = 0;
  // Reads each 16-bit sample after the header to find the largest magnitude.
  for (size_t i = 44; i + 1 < raw.audio.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, &raw.audio[i], 2);
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  EXPECT_EQ(peak, 32767);
  // With the flag set, the samples equal the joined frames after the TTS post-processing at 24000
  // Hz.
  const auto deEssed = Synth::withModelStore(m->modelStore(), [&] {
    return Synth::synthesize("hello the cat.", voice, 0.7f, 5, true, 512, m->language());
  });
  std::vector<float> filtered = joined;
  AudioPostProcessor::applyTtsPostProcessing(filtered, 24000, -3, false);
  EXPECT_EQ(deEssed.samples, filtered);
}

// One word longer than the cache holds (a long address) no longer costs the whole result.
TEST_F(PocketSynthesisTest, AWordLongerThanTheCacheIsSpokenInParts) {
  auto m = manager(kSetups[0]);
  const auto voice = *m->modelStore().voiceData("alba");
  // A 600-letter run inside a link-like word, with a 50-token chunk limit.
  const std::string text = "See https://example.invalid/" + std::string(600, 'a') + " now.";
  // Small chunks: the generated model speaks each to its estimated length.
  const auto result = Synth::withModelStore(m->modelStore(), [&] {
    return Synth::synthesize(text, voice, 0.7f, 5, false, 50, m->language());
  });
  EXPECT_GT(result.frameCount, 0);
}

// What the chunker makes fits the cache with the frames the loop may take: a word of 2,000 letters
// and 300 words without punctuation speak with the default options, every frame in its place.
TEST_F(PocketSynthesisTest, LongTextsSpeakWithTheDefaultOptions) {
  // Builds a text of the given number of words with no punctuation.
  const auto unpunctuated = [](int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += (i ? " " : "") + std::string(i % 3 ? "river" : "morning");
    return text;
  };
  const PocketTtsSynthesisOptions defaults;
  auto m = manager(kSetups[0]);
  const auto voice = *m->modelStore().voiceData("alba");
  // A 2000-letter word and 300 unpunctuated words use the default temperature and token limit.
  // They must not exhaust the cache and must split into more than one chunk.
  for (const auto& text : {std::string(2000, 'a'), unpunctuated(300)}) {
    auto frames = Synth::withModelStore(m->modelStore(), [&] {
      return Synth::synthesizeStreaming(text, voice, defaults.temperature, 3, defaults.maxTokensPerChunk,
                                        m->language());
    });
    std::exception_ptr error;
    const auto got = drain(frames, &error);
    EXPECT_FALSE(error) << errorText(error);
    auto truth = timeline(*m, voice, 3);
    size_t at = 0;
    EXPECT_FALSE(truth.check(text, got, at, std::nullopt));
    EXPECT_EQ(at, got.size());
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.back().chunkCount, 1);
  }
  // Sessions bound their loop by the same estimate, in both forms; 40 words are already more than
  // one chunk holds.
  for (const auto& setup : {kSetups[0], kSetups[3]}) {
    SCOPED_TRACE(setup.name);
    auto sm = manager(setup);
    auto s = sm->makeSession();
    s->enqueue(unpunctuated(40));
    s->finish();
    std::exception_ptr error;
    EXPECT_FALSE(drain(s->frames(), &error).empty());
    EXPECT_FALSE(error) << errorText(error);
  }
}

// A temperature that cannot scale noise is refused before anything else, a model store included.
TEST(PocketTtsSettings, TemperaturesThatCannotWorkAreRefusedUpFront) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float t : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.5f}) {
    SCOPED_TRACE(t);
    const PocketTtsVoiceData voice;
    EXPECT_THROW(Synth::synthesize("hi", voice, t, 1, false, 512, Language::english), std::invalid_argument);
    EXPECT_THROW(Synth::synthesize("hi", std::string("alba"), t, 1, false, 512, Language::english),
                 std::invalid_argument);
    EXPECT_THROW(Synth::synthesizeStreaming("hi", voice, t, 1, 512, Language::english), std::invalid_argument);
    EXPECT_THROW(Synth::makeSession(voice, t, 1, Language::english), std::invalid_argument);
  }
}

// On gpu, ane and aneState, one session speaks several texts with one shared timeline, so the
// counter and noise run on across utterances.
TEST_F(PocketSynthesisTest, SessionsNumberUtterancesAndRunTheCounterOn) {
  for (const auto& setup : {kSetups[0], kSetups[2], kSetups[3]}) {
    SCOPED_TRACE(setup.name);
    auto m = manager(setup);
    const auto voice = *m->modelStore().voiceData("alba");
    sonalith::testing::LogCapture log("PocketTtsSession");
    auto s = session(*m, voice, 9);
    // The whitespace-only text yields no utterance and takes no utterance number.
    const std::vector<std::string> texts = {"hello the cat.", "  \n ", "the mat. seven blue morning river, on a mat.",
                                            "a."};
    for (const auto& t : texts) s->enqueue(t);
    s->finish();
    // Text enqueued after finish() is dropped, so the frames cover the four texts only.
    s->enqueue("dropped after finish.");
    const auto got = drain(s->frames());
    auto truth = timeline(*m, voice, 9);
    size_t at = 0;
    int utterance = 0;
    for (const auto& t : texts) {
      if (t.find_first_not_of(" \n") == std::string::npos) continue;
      EXPECT_FALSE(truth.check(t, got, at, utterance++));
    }
    EXPECT_EQ(at, got.size());
    const auto lines = log.lines();
    // aneState builds the voice snapshot once per session, not once per utterance.
    if (setup.placement == Placement::aneState) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                  return l.message.starts_with("Session state voice snapshot ready at position ");
                }),
                1);
    }
    // No log line carries the spoken text.
    for (const auto& l : lines) EXPECT_EQ(l.message.find("hello"), std::string::npos) << "text logged";
  }
}

TEST_F(PocketSynthesisTest, SessionFinishCancelAndAConsumerThatLeaves) {
  auto m = manager(kSetups[0]);
  const auto voice = *m->modelStore().voiceData("alba");
  {  // finish without text: frames ends at once.
    auto s = session(*m, voice, 1);
    s->finish();
    EXPECT_TRUE(drain(s->frames()).empty());
  }
  {  // cancel mid-chunk: no error, and the loop has ended when it returns.
    auto s = session(*m, voice, 1);
    s->enqueue("river seven blue morning river seven blue morning.");
    ASSERT_TRUE(s->frames().next());
    s->cancel();
    s->enqueue("ignored.");
    std::exception_ptr error;
    drain(s->frames(), &error);
    EXPECT_FALSE(error);
  }
  {  // a consumer that stops cancels the session; later texts are dropped.
    auto s = session(*m, voice, 1);
    s->enqueue("river seven blue morning river seven blue morning.");
    ASSERT_TRUE(s->frames().next());
    s->frames().cancel();
    s->enqueue("ignored.");
    s->cancel();
    EXPECT_EQ(s->frames().next(), std::nullopt);
  }
  {  // dropping the last handle speaks what was queued, then ends the stream.
    auto s = session(*m, voice, 1);
    auto channelView = s->framesOwning(nullptr);
    s->enqueue("hello the cat.");
    s.reset();
    const auto got = drain(channelView);
    EXPECT_FALSE(got.empty());
  }
  {  // a failure ends frames with the error; later texts are ignored.
    auto s = session(*m, clonedVoice(480), 1);
    s->enqueue("on a mat.");
    std::exception_ptr error;
    drain(s->frames(), &error);
    EXPECT_TRUE(error);
    s->enqueue("ignored.");
    // After the failure, next() throws again rather than producing a frame.
    EXPECT_THROW(s->frames().next(), PocketTTSError);  // the same end, and no new frame
  }
}

// A prompt one float short (4095 of 4 × 1024) fails as processingFailed when the session is made,
// before any prediction.
TEST_F(PocketSynthesisTest, ShortPromptsAreRefusedBeforeAnyPrediction) {
  for (const auto& setup : {kSetups[0], kSetups[3]}) {
    SCOPED_TRACE(setup.name);
    auto m = manager(setup);
    auto voice = clonedVoice(4);
    voice.audioPrompt.resize(4 * 1024 - 1);
    try {
      session(*m, voice, 1);
      ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& e) {
      EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
      EXPECT_EQ(e.detail(), "PocketTTS voice prompt has 4095 floats, expected 4096");
    }
  }
}

// Before initialize(), synthesis, streaming, sessions and file output throw modelNotFound with
// "PocketTTS model not initialized".
TEST_F(PocketSynthesisTest, TheManagerGatesKeepsFilesAndOutlivesCleanup) {
  PocketTtsManager m("alba", Language::english, temp.path(), Precision::fp16, Placement::gpu);
  const auto file = temp.path() / "out.wav";
  parlune::testing::writeFile(file, "old");
  const auto notInitialized = [](const auto& call) {
    try {
      call();
    } catch (const PocketTTSError& e) {
      return e.kind() == PocketTTSError::Kind::modelNotFound && e.detail() == "PocketTTS model not initialized";
    }
    return false;
  };
  EXPECT_TRUE(notInitialized([&] { m.synthesize("hello."); }));
  EXPECT_TRUE(notInitialized([&] { m.synthesizeStreaming("hello."); }));
  EXPECT_TRUE(notInitialized([&] { m.makeSession(); }));
  EXPECT_TRUE(notInitialized([&] { m.synthesizeToFile("hello.", file); }));
  // The refused file call leaves the existing file untouched.
  EXPECT_EQ(parlune::testing::readFile(file), "old");  // the user's file survives a refused call
  EXPECT_FALSE(m.isVoiceCloningAvailable());

  // Cloning, saving and loading need no initialize().
  const auto cloned = m.cloneVoice(std::vector<float>(24000, 0.01f));
  m.saveClonedVoice(cloned, temp.path() / "voice.bin");
  const auto loaded = m.loadClonedVoice(temp.path() / "voice.bin");
  EXPECT_EQ(loaded.promptLength, cloned.promptLength);

  m.initialize();
  EXPECT_TRUE(m.isAvailable());
  auto stream = m.synthesizeStreaming("hello the cat.");
  auto s = m.makeSession();
  // cleanup() makes the manager unavailable, yet a stream and a session made before it still
  // produce frames. initialize() then makes the manager available again.
  m.cleanup();
  EXPECT_FALSE(m.isAvailable());
  s->enqueue("a mat.");
  s->finish();
  EXPECT_FALSE(drain(stream).empty());
  EXPECT_FALSE(drain(s->frames()).empty());
  m.initialize();
  EXPECT_TRUE(m.isAvailable());

  // An unknown default voice makes synthesis throw, and the output file keeps its old content.
  m.setDefaultVoice("nobody");
  EXPECT_THROW(m.synthesize("hello."), std::exception);
  EXPECT_EQ(parlune::testing::readFile(file), "old");
  m.setDefaultVoice("alba");
  // With a valid voice, the file is rewritten as a RIFF file. The loaded cloned voice also
  // synthesizes audio.
  m.synthesizeToFile("hello the cat.", file);
  EXPECT_EQ(parlune::testing::readFile(file).substr(0, 4), "RIFF");
  EXPECT_FALSE(m.synthesize("a.", loaded).empty());
}

}  // namespace
