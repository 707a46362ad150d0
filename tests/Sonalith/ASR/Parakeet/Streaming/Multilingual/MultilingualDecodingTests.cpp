// The chunk road of the multilingual recognizer on the generated truth networks: tone bursts
// name words, the encoder counts their onsets in its caches, the joints emit the language tag
// and then each word once. A cache not carried loses a word; a chunk decoded twice doubles one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Base/Environment.hpp"
#include "tests/Sonalith/ASR/Parakeet/Streaming/Multilingual/MultilingualTestFolders.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using testing::addAsset;
using testing::multilingualDir;
using M = StreamingNemotronMultilingualAsrManager;

constexpr int kFrame = 1280;
constexpr int kChunk = 17920;
const char* const kWordText[] = {"hello", "world", "guten", "tag", "bonjour", "le", "monde"};

// A frequency whose loudest mel bin is the middle of bin group g (16 bins a group).
double pitchOf(int group) {
  static std::vector<double> pitches = [] {
    std::vector<double> found(8, 0);
    NemotronMelExtractor mel(128);
    for (double f = 50; f < 7900; f += 5) {
      std::vector<float> tone(4480);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * f * i / 16000));
      const auto spec = mel.melSpectrogram(tone);
      int best = 0;
      double bestValue = -1e30;
      for (int b = 0; b < 128; ++b) {
        const int64_t index[3] = {0, b, 14};
        if (const double v = spec.valueAt(index); v > bestValue) bestValue = v, best = b;
      }
      const int g = best / 16;
      if (g < 8 && best % 16 == 8 && found[g] == 0) found[g] = f;
    }
    return found;
  }();
  return pitches.at(group);
}

struct Word {
  int group;
  int64_t onsetFrame;
};

// Pauses and bursts on frame boundaries plus half a frame, so resampling keeps every onset in its frame.
struct Recording {
  std::vector<float> samples;
  std::vector<Word> words;
  std::string text() const {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + std::string(kWordText[w.group]);
    return out;
  }
};

Recording recordingOf(const std::vector<int>& groups) {
  Recording r;
  int64_t frame = 2;
  r.samples.assign(static_cast<std::size_t>(frame * kFrame), 0.0f);
  for (int group : groups) {
    const std::size_t start = r.samples.size() + kFrame / 2;
    r.samples.resize(static_cast<std::size_t>((frame + 6) * kFrame), 0.0f);
    for (std::size_t s = start; s < start + 3 * kFrame; ++s)
      r.samples[s] = 0.3f * static_cast<float>(std::sin(2 * M_PI * pitchOf(group) * static_cast<double>(s - start) / 16000));
    r.words.push_back({group, frame});
    frame += 6;
  }
  return r;
}

Recording randomRecording(std::mt19937& rng, int wordCount) {
  Recording r;
  int64_t frame = 1 + static_cast<int64_t>(rng() % 3);
  r.samples.assign(static_cast<std::size_t>(frame * kFrame), 0.0f);
  for (int i = 0; i < wordCount; ++i) {
    const int group = static_cast<int>(rng() % 7);
    const int64_t burst = 2 + static_cast<int64_t>(rng() % 3), pause = 2 + static_cast<int64_t>(rng() % 6);
    const double f = pitchOf(group);
    const std::size_t start = r.samples.size() + kFrame / 2;
    r.samples.resize(static_cast<std::size_t>((frame + burst + pause) * kFrame), 0.0f);
    const std::size_t end = static_cast<std::size_t>((frame + burst) * kFrame);
    for (std::size_t s = start; s < end; ++s)
      r.samples[s] = 0.3f * static_cast<float>(std::sin(2 * M_PI * f * static_cast<double>(s - start) / 16000));
    r.words.push_back({group, frame});
    frame += burst + pause;
  }
  return r;
}

// A truth set: the named truth networks under their asset names.
std::filesystem::path truthFolder(const std::filesystem::path& folder, const std::vector<std::string>& networks,
                                  bool stateful) {
  addAsset(folder, "metadata.json");
  addAsset(folder, "tokenizer.json");
  const auto truth = multilingualDir() / "truth";
  auto copy = [&](const std::string& from, const std::string& to) {
    std::filesystem::copy(truth / ("truth_" + from + ".mlmodelc"), folder / (to + ".mlmodelc"),
                          std::filesystem::copy_options::recursive);
  };
  copy(stateful ? "encoder_stateful" : "encoder", "encoder");
  for (const auto& n : networks) copy(n, n.starts_with("joint_noencproj_batched") ? "joint_noencproj_batched" : n);
  return folder;
}

struct PathCase {
  const char* name;
  std::vector<std::string> networks;
  bool speculative;
};

const std::vector<PathCase>& pathCases() {
  static const std::vector<PathCase> cases = {
      {"B3+B1", {"decoder_joint_noencproj"}, false},
      {"B2", {"decoder_joint_argmax"}, false},
      {"B1", {"decoder_joint"}, false},
      {"bare", {"decoder", "joint"}, false},
      {"speculative K8", {"decoder", "joint", "joint_noencproj_batched_k8"}, true},
      {"speculative K4 with B1 drain", {"decoder", "decoder_joint", "joint_noencproj_batched_k4"}, true},
  };
  return cases;
}

void feed16k(StreamingNemotronMultilingualAsrManager& m, const std::vector<float>& samples, std::mt19937& rng) {
  std::size_t at = 0;
  while (at < samples.size()) {
    const std::size_t n = std::min<std::size_t>(samples.size() - at, 1 + rng() % 30000);
    m.process(std::span<const float>(samples.data() + at, n));
    at += n;
  }
}

void feed48kStereo(StreamingNemotronMultilingualAsrManager& m, const std::vector<float>& samples) {
  // Interleaved stereo at 48 kHz, linear interpolation up, 4800-frame buffers.
  std::vector<float> up(samples.size() * 3);
  for (std::size_t i = 0; i < up.size(); ++i) {
    const std::size_t a = i / 3;
    const float b = a + 1 < samples.size() ? samples[a + 1] : samples[a];
    up[i] = samples[a] + (b - samples[a]) * static_cast<float>(i % 3) / 3.0f;
  }
  const auto format = *AudioFormat::make(SampleFormat::float32, 48000, 2, true);
  for (std::size_t at = 0; at < up.size(); at += 4800) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4800, up.size() - at));
    auto buffer = *PcmBuffer::make(format, n);
    buffer.setFrameLength(n);
    float* frames = buffer.interleavedFloatData();
    for (std::uint32_t i = 0; i < n; ++i) frames[2 * i] = frames[2 * i + 1] = up[at + i];
    m.process(buffer);
  }
}

void expectTruth(const Recording& r, const std::string& text, const std::vector<TokenTiming>& timings) {
  EXPECT_EQ(text, r.text());
  ASSERT_EQ(timings.size(), r.words.size());
  for (std::size_t i = 0; i < timings.size(); ++i) {
    EXPECT_EQ(timings[i].tokenId, 5 + r.words[i].group) << "word " << i;
    EXPECT_DOUBLE_EQ(timings[i].startTime, static_cast<double>(r.words[i].onsetFrame) * 0.08) << "word " << i;
    EXPECT_DOUBLE_EQ(timings[i].endTime, timings[i].startTime + 0.08);
  }
}

class TruthTimeline : public ::testing::Test {
 protected:
  void TearDown() override { StreamingNemotronMultilingualAsrManager::resetTunablesForTesting(); }
  parlune::testing::TempDir dir_;
};

TEST_F(TruthTimeline, EveryPathEncoderFormIntakeAndGate) {
  std::mt19937 rng(7);
  int folderIndex = 0;
  for (const auto& path : pathCases()) {
    for (bool stateful : {false, true}) {
      const auto folder = truthFolder(dir_.path() / std::to_string(folderIndex++), path.networks, stateful);
      for (bool gate : {false, true}) {
        std::map<std::string, std::string, std::less<>> env;
        if (gate) env["SONALITH_VAD_RMS_THRESHOLD"] = "0.01";
        Environment::ScopedOverride override(env);
        StreamingNemotronMultilingualAsrManager::resetTunablesForTesting();
        StreamingNemotronMultilingualAsrManager m;
        m.loadModels(folder);
        m.setLanguage("de");
        for (bool stereo : {false, true}) {
          SCOPED_TRACE(std::string(path.name) + (stateful ? " stateful" : " explicit") + (gate ? " gate" : "") +
                       (stereo ? " 48k stereo" : " 16k"));
          const Recording r = randomRecording(rng, 12);
          std::vector<std::string> partials;
          m.setPartialCallback([&](const std::string& t) { partials.push_back(t); });
          const auto before = m.statistics();
          if (stereo)
            feed48kStereo(m, r.samples);
          else
            feed16k(m, r.samples, rng);
          auto [text, timings] = m.finishWithTokenTimings();
          expectTruth(r, text, timings);
          EXPECT_EQ(m.detectedLanguage(), "de");
          ASSERT_FALSE(partials.empty());
          for (std::size_t i = 1; i < partials.size(); ++i)
            EXPECT_TRUE(partials[i].starts_with(partials[i - 1])) << partials[i - 1] << " | " << partials[i];
          const auto after = m.statistics();
          if (path.speculative) {
            EXPECT_GT(after.specWindowsAllBlank, before.specWindowsAllBlank);
          } else {
            EXPECT_EQ(after.specWindowsTotal, before.specWindowsTotal);
          }
          m.reset();
        }
      }
    }
  }
}

PcmBuffer monoBuffer(std::span<const float> samples) {
  auto buffer = *PcmBuffer::make(*AudioFormat::monoFloat(16000), static_cast<std::uint32_t>(samples.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  return buffer;
}

TEST_F(TruthTimeline, FinishDecodesEveryBufferedChunkAndResetRepeats) {
  Recording r = recordingOf({0, 1, 2, 3, 4});
  r.samples.resize(kChunk * 5 / 2, 0.0f);  // 2.5 chunks, all appended before finishing
  ASSERT_LT(r.words.back().onsetFrame * kFrame, static_cast<int64_t>(r.samples.size()));
  StreamingNemotronMultilingualAsrManager m;
  m.loadModels(truthFolder(dir_.path() / "set", {"decoder_joint"}, false));
  EXPECT_THROW(StreamingNemotronMultilingualAsrManager().process(r.samples), ASRError);
  for (int round = 0; round < 2; ++round) {
    m.appendAudio(monoBuffer(r.samples));
    auto [text, timings] = m.finishWithTokenTimings();
    expectTruth(r, text, timings);
    EXPECT_EQ(m.lastDecodeStats().processedChunks, 3);
    m.reset();
  }
}

// A chunk or a look-ahead of another length than the set's chunk is refused, naming the length it
// needs, before anything of it is counted or decoded: taken, a double chunk lost its second half
// and a half chunk repeated words.
TEST_F(TruthTimeline, AChunkOfAnotherLengthIsRefused) {
  const Recording r = recordingOf({0, 1, 5, 6});
  StreamingNemotronMultilingualAsrManager m;
  m.loadModels(truthFolder(dir_.path() / "set", {"decoder_joint"}, false));
  std::vector<float> audio = r.samples;
  audio.resize(2 * kChunk, 0.0f);
  const std::span<const float> whole(audio), first = whole.first(kChunk);
  struct Case {
    const char* name;
    std::span<const float> chunk;
    std::optional<std::span<const float>> next;
  };
  const Case cases[] = {
      {"two chunks at once", whole, std::nullopt},
      {"half a chunk", first.first(kChunk / 2), std::nullopt},
      {"one sample more", whole.first(kChunk + 1), std::nullopt},
      {"no samples", {}, std::nullopt},
      {"a look-ahead of half a chunk", first, whole.subspan(kChunk, kChunk / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = m.statistics();
    try {
      m.processChunk(c.chunk, c.next);
      ADD_FAILURE() << "taken";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_NE(std::string(e.what()).find("exactly 17920 samples"), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.statistics().chunkCount, before.chunkCount);
    EXPECT_EQ(m.getPartialTranscript(), "");
  }
  // Chunks of the right length then decode the recording whole.
  m.processChunk(first, whole.subspan(kChunk));
  m.processChunk(whole.subspan(kChunk));
  auto [text, timings] = m.finishWithTokenTimings();
  expectTruth(r, text, timings);
}

// A partial callback may call every setter of its manager: the decoding call still returns, and
// the setting holds afterwards.
TEST_F(TruthTimeline, APartialCallbackMayCallEverySetter) {
  using Manager = StreamingNemotronMultilingualAsrManager;
  struct Setter {
    const char* name;
    std::function<void(Manager&)> call;
    std::function<void(Manager&)> check;
  };
  const std::vector<Setter> setters = {
      {"setLanguage", [](Manager& m) { m.setLanguage("fr"); },
       [](Manager& m) {
         const auto german = m.promptId();
         m.setLanguage("de");
         EXPECT_NE(german, m.promptId());
       }},
      {"setPromptId", [](Manager& m) { m.setPromptId(7); }, [](Manager& m) { EXPECT_EQ(m.promptId(), 7); }},
      {"setForcedPrefix", [](Manager& m) { m.setForcedPrefix(true); },
       [](Manager& m) { EXPECT_TRUE(m.forcedPrefixEnabled()); }},
      {"setAppendTerminalPunctuation", [](Manager& m) { m.setAppendTerminalPunctuation(true); },
       [](Manager& m) { EXPECT_TRUE(m.appendTerminalPunctuation()); }},
      {"setCustomVocabulary", [](Manager& m) { m.setCustomVocabulary({}); },
       [](Manager& m) { EXPECT_FALSE(m.hasVocabularyBias()); }},
      {"setPartialCallback", [](Manager& m) { m.setPartialCallback(nullptr); }, [](Manager&) {}},
      {"reset", [](Manager& m) { m.reset(); }, [](Manager& m) { EXPECT_EQ(m.getPartialTranscript(), ""); }},
  };
  const auto folder = truthFolder(dir_.path() / "set", {"decoder_joint"}, false);
  Recording r = recordingOf({0, 1, 2, 3, 4});
  r.samples.resize(kChunk * 3, 0.0f);
  for (const auto& setter : setters) {
    for (const bool finishing : {false, true}) {
      SCOPED_TRACE(std::string(setter.name) + (finishing ? " in finish" : " in process"));
      Manager m;
      m.loadModels(folder);
      m.setLanguage("de");
      int calls = 0;
      m.setPartialCallback([&](const std::string&) {
        if (calls++ == 0) setter.call(m);
      });
      if (finishing) {
        m.appendAudio(monoBuffer(r.samples));
        m.finish();
      } else {
        m.process(r.samples);
      }
      EXPECT_GE(calls, 1);
      setter.check(m);
    }
  }
}

// ---- a change made from a partial callback takes effect from the next chunk ----

// The prompted truth encoder (its words turn with the language tag) with the fused decoder.
std::filesystem::path promptedFolder(const std::filesystem::path& folder) {
  addAsset(folder, "metadata.json");
  addAsset(folder, "tokenizer.json");
  const auto truth = multilingualDir() / "truth";
  std::filesystem::copy(truth / "truth_encoder_prompted.mlmodelc", folder / "encoder.mlmodelc",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(truth / "truth_decoder_joint.mlmodelc", folder / "decoder_joint.mlmodelc",
                        std::filesystem::copy_options::recursive);
  return folder;
}

// The truth encoder and the fused decoder at 560 ms chunks.
std::filesystem::path folder560(const std::filesystem::path& folder) {
  addAsset(folder, "tokenizer.json");
  const auto truth = multilingualDir() / "truth560";
  std::filesystem::copy(truth / "metadata.json", folder / "metadata.json");
  for (const std::string n : {"encoder", "decoder_joint"})
    std::filesystem::copy(truth / ("truth_" + n + ".mlmodelc"), folder / (n + ".mlmodelc"),
                          std::filesystem::copy_options::recursive);
  return folder;
}

// The text, then every token's id and start frame.
std::string rendered(const std::pair<std::string, std::vector<TokenTiming>>& result) {
  std::string out = result.first + " |";
  for (const auto& t : result.second)
    out += " " + std::to_string(t.tokenId) + "@" + std::to_string(std::lround(t.startTime / 0.08));
  return out;
}

struct CallbackChange {
  const char* name;
  std::function<void(M&)> apply;
};

// The change made between two calls: after the first chunk, before the rest.
std::string changedBetweenCalls(const std::filesystem::path& folder, const Recording& r, const CallbackChange& change) {
  M m;
  m.loadModels(folder);
  m.setLanguage("de");
  m.process(std::span<const float>(r.samples.data(), kChunk));
  change.apply(m);
  m.process(std::span<const float>(r.samples).subspan(kChunk));
  return rendered(m.finishWithTokenTimings());
}

// The same change made from the partial callback of the first chunk, inside one process() or
// inside finish().
std::string changedFromCallback(const std::filesystem::path& folder, const Recording& r, const CallbackChange& change,
                                bool finishing) {
  M m;
  m.loadModels(folder);
  m.setLanguage("de");
  int calls = 0;
  m.setPartialCallback([&](const std::string&) {
    if (calls++ == 0) change.apply(m);
  });
  if (finishing)
    m.appendAudio(monoBuffer(r.samples));
  else
    m.process(r.samples);
  auto result = m.finishWithTokenTimings();
  EXPECT_GE(calls, 1);
  return rendered(result);
}

// The next chunk's encoder ran beside the first one with the prompt of then: a prompt set from
// the first chunk's callback drops that look-ahead, so the second chunk already hears it.
TEST_F(TruthTimeline, APromptSetFromACallbackHoldsFromTheNextChunk) {
  Recording r = recordingOf({0, 1, 2, 3, 4, 5, 6, 0, 1});
  r.samples.resize(kChunk * 7 / 2, 0.0f);
  const auto folder = promptedFolder(dir_.path() / "prompted");
  const CallbackChange changes[] = {
      {"setLanguage", [](M& m) { m.setLanguage("fr"); }},
      {"setPromptId", [](M& m) { m.setPromptId(4); }},  // "fr"
  };
  const std::string unchanged = changedBetweenCalls(folder, r, {"none", [](M&) {}});
  for (const auto& change : changes) {
    const std::string expected = changedBetweenCalls(folder, r, change);
    ASSERT_NE(expected, unchanged) << "the prompt shows in the words";
    for (const bool finishing : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (finishing ? " in finish" : " in process"));
      EXPECT_EQ(changedFromCallback(folder, r, change, finishing), expected);
    }
  }
}

// A set of 560 ms chunks loaded from the callback of a 1120 ms set decodes the rest of the
// buffer in its own chunks, as when loaded between two calls.
TEST_F(TruthTimeline, ASetOfAnotherChunkLengthLoadedFromACallbackDecodesInItsChunks) {
  // One frame later than recordingOf: no burst crosses the first chunk's end.
  Recording r = recordingOf({3, 4, 5, 6, 0, 1});
  r.samples.insert(r.samples.begin(), kFrame, 0.0f);
  r.samples.resize(kChunk * 5 / 2 + 1000, 0.0f);
  const auto first = truthFolder(dir_.path() / "1120", {"decoder_joint"}, false);
  const auto second = folder560(dir_.path() / "560");
  const auto shared = M::preloadShared(second, std::nullopt);
  const CallbackChange changes[] = {
      {"loadModels", [&](M& m) { m.loadModels(second); }},
      {"loadFromShared", [&](M& m) { m.loadFromShared(shared); }},
  };
  for (const auto& change : changes) {
    const std::string expected = changedBetweenCalls(first, r, change);
    // The load drops the tokens of the first set: the rest's words, each once.
    EXPECT_TRUE(expected.starts_with("le monde hello world |")) << expected;
    for (const bool finishing : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (finishing ? " in finish" : " in process"));
      EXPECT_EQ(changedFromCallback(first, r, change, finishing), expected);
    }
  }
}

TEST_F(TruthTimeline, GateSkipsQuietRunsAfterTheHangover) {
  Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"SONALITH_VAD_RMS_THRESHOLD", "0.01"}});
  M::resetTunablesForTesting();
  StreamingNemotronMultilingualAsrManager m;
  m.loadModels(truthFolder(dir_.path() / "set", {"decoder_joint"}, false));
  std::vector<float> loud(kChunk), quiet(kChunk, 0.0f);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  const std::vector<float>* runs[] = {&loud, &quiet, &quiet, &quiet, &loud};
  const int64_t skippedAfter[] = {0, 0, 1, 2, 2};
  const auto before = m.statistics();
  for (int i = 0; i < 5; ++i) {
    m.processChunk(*runs[i]);
    EXPECT_EQ(m.statistics().vadSkipCount - before.vadSkipCount, skippedAfter[i]) << "chunk " << i;
  }
  EXPECT_EQ(m.statistics().chunkCount - before.chunkCount, 5);
  EXPECT_EQ(m.lastDecodeStats().processedChunks, 0);
  m.finish();
  EXPECT_EQ(m.lastDecodeStats().processedChunks, 3);
}

TEST_F(TruthTimeline, TwoRecognizersOfOneSharedSetOnTwoThreads) {
  const auto folder = truthFolder(dir_.path() / "set", {"decoder", "joint", "joint_noencproj_batched_k8"}, false);
  const auto shared = M::preloadShared(folder, std::nullopt);
  std::mt19937 rng(3);
  const Recording recordings[2] = {randomRecording(rng, 15), randomRecording(rng, 15)};
  std::string texts[2];
  std::vector<TokenTiming> timings[2];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        StreamingNemotronMultilingualAsrManager m;
        m.loadFromShared(shared);
        m.setLanguage(i == 0 ? "en" : "ja");
        std::mt19937 sizes(static_cast<unsigned>(i));
        feed16k(m, recordings[i].samples, sizes);
        std::tie(texts[i], timings[i]) = m.finishWithTokenTimings();
      });
  }
  for (int i = 0; i < 2; ++i) expectTruth(recordings[i], texts[i], timings[i]);
}

// A set put together by hand may lack the mel front end or carry one of another band count: the
// set-up builds its own then.
TEST_F(TruthTimeline, ASharedSetWithoutItsMelFrontEndStillDecodes) {
  const auto folder = truthFolder(dir_.path() / "set", {"decoder_joint"}, false);
  const Recording r = recordingOf({0, 1, 2, 3});
  const std::pair<const char*, std::shared_ptr<const NemotronMelExtractor>> cases[] = {
      {"none", nullptr}, {"64 bands", std::make_shared<const NemotronMelExtractor>(64)}};
  for (const auto& [name, mel] : cases) {
    SCOPED_TRACE(name);
    auto shared = M::preloadShared(folder, std::nullopt);
    shared.melExtractor = mel;
    StreamingNemotronMultilingualAsrManager m;
    m.loadFromShared(shared);
    m.process(r.samples);
    const auto [text, timings] = m.finishWithTokenTimings();
    expectTruth(r, text, timings);
  }
}

// Word 12 comes out as its near miss, piece 13, unless the vocabulary names it; the bias needs
// logits, so the fused-argmax model alone cannot be steered.
TEST_F(TruthTimeline, VocabularyTurnsTheNearMissIntoTheTerm) {
  const Recording r = recordingOf({0, 7, 1});
  struct Case {
    const char* name;
    std::vector<std::string> networks;
    bool steered;
  };
  const Case cases[] = {
      {"B1", {"decoder_joint"}, true},
      {"bare", {"decoder", "joint"}, true},
      {"speculative", {"decoder", "joint", "joint_noencproj_batched_k8"}, true},
      {"B2 with B1 beside it", {"decoder_joint_argmax", "decoder_joint"}, true},
      {"B2 alone", {"decoder_joint_argmax"}, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = truthFolder(dir_.path() / ("bias" + std::to_string(index++)), c.networks, false);
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(folder);
    m.process(r.samples);
    EXPECT_EQ(m.finish(), "hello\u306b\u3061\u306f world");
    m.setCustomVocabulary({CustomVocabularyTerm("\u3053\u3093")});
    EXPECT_EQ(m.hasVocabularyBias(), c.steered);
    m.reset();
    m.process(r.samples);
    EXPECT_EQ(m.finish(), c.steered ? "hello\u3053\u3093 world" : "hello\u306b\u3061\u306f world");
    m.setCustomVocabulary({});
    EXPECT_FALSE(m.hasVocabularyBias());
  }
}

// The truth networks behind scripted bundles that share one call counter and fail on one call.
class FailingSet {
 public:
  FailingSet(const std::filesystem::path& folder, const std::vector<std::string>& networks, int failOn,
             int failCount = 1)
      : failOn_(failOn), failCount_(failCount) {
    addAsset(folder, "metadata.json");
    addAsset(folder, "tokenizer.json");
    std::vector<std::pair<std::string, std::string>> all = {{"encoder", "encoder"}};
    for (const auto& n : networks)
      all.emplace_back(n, n.starts_with("joint_noencproj_batched") ? "joint_noencproj_batched" : n);
    for (const auto& [from, to] : all) {
      auto real = platform::Model::load(multilingualDir() / "truth" / ("truth_" + from + ".mlmodelc"));
      parlune::testing::ScriptedModelSpec spec;
      for (const auto& f : real->modelDescription().inputs) spec.inputs.push_back(feature(f));
      for (const auto& f : real->modelDescription().outputs) spec.outputs.push_back(feature(f));
      wrappers_.push_back(std::make_unique<parlune::testing::ScriptedModel>(
          folder / (to + ".mlmodelc"), spec, [this, real](const platform::ScriptedCall& call) {
            if (armed_) {
              const int call = ++calls_;
              if (call >= failOn_ && call < failOn_ + failCount_) throw std::runtime_error("scripted failure");
            }
            const auto out = real->prediction(platform::DictionaryFeatureProvider(
                std::map<std::string, platform::FeatureValue>(call.inputs.begin(), call.inputs.end())));
            std::map<std::string, platform::MultiArray> arrays;
            for (const auto& [name, value] : out.dictionary())
              if (auto a = out.multiArray(name)) arrays.emplace(name, *a);
            return arrays;
          }));
    }
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  bool failed() const { return calls_ >= failOn_; }

 private:
  static parlune::testing::ScriptedFeature feature(const platform::FeatureDescription& f) {
    std::string shape;
    for (int64_t d : f.multiArrayConstraint.shapeConstraint.shape) shape += (shape.empty() ? "" : "x") + std::to_string(d);
    return {f.name, f.multiArrayConstraint.dataType, shape};
  }
  int failOn_, failCount_;
  std::atomic<bool> armed_ = false;
  std::atomic<int> calls_ = 0;
  std::vector<std::unique_ptr<parlune::testing::ScriptedModel>> wrappers_;
};

// A failure on any model call, the prefetch's included, then a retry: every word once.
TEST_F(TruthTimeline, FailureThenRetryKeepsTheTruthOnce) {
  std::mt19937 rng(11);
  const Recording r = randomRecording(rng, 10);
  int index = 0;
  for (const auto& path : {pathCases()[2], pathCases()[3], pathCases()[4]}) {
    for (int failOn = 1; failOn < 400; failOn += 13) {
      SCOPED_TRACE(std::string(path.name) + " failing call " + std::to_string(failOn));
      FailingSet set(dir_.path() / ("fail" + std::to_string(index++)), path.networks, failOn);
      StreamingNemotronMultilingualAsrManager m;
      m.loadModels(dir_.path() / ("fail" + std::to_string(index - 1)));
      m.setLanguage("fr");
      set.arm();
      int failures = 0;
      try {
        m.process(r.samples);
      } catch (const std::exception&) {
        ++failures;
      }
      for (int tries = 0; tries < 3; ++tries) {
        try {
          auto [text, timings] = m.finishWithTokenTimings();
          expectTruth(r, text, timings);
          break;
        } catch (const std::exception&) {
          ++failures;
        }
      }
      EXPECT_LE(failures, 1);
      EXPECT_EQ(m.detectedLanguage(), "fr");
      if (!set.failed()) break;  // past the stream's last call
    }
  }
}


// A chunk that fails on its retry too is dropped: a fault that stays costs that chunk, not every
// later call.
TEST_F(TruthTimeline, AChunkFailingTwiceIsDroppedAndLaterCallsDecode) {
  FailingSet set(dir_.path() / "stuck", {"decoder_joint"}, 1, 1000);
  StreamingNemotronMultilingualAsrManager m;
  m.loadModels(dir_.path() / "stuck");
  // The first chunk holds "hello" and "world"; the rest comes after it.
  const Recording first = recordingOf({0, 1});
  ASSERT_EQ(first.samples.size(), static_cast<std::size_t>(kChunk));
  Recording rest = recordingOf({2, 3, 4});
  for (auto& w : rest.words) w.onsetFrame += kChunk / kFrame;
  set.arm();
  EXPECT_THROW(m.process(first.samples), std::exception);
  EXPECT_EQ(m.bufferedSampleCount(), static_cast<std::size_t>(kChunk));  // kept for the retry
  EXPECT_THROW(m.process(std::span<const float>{}), std::exception);
  EXPECT_EQ(m.bufferedSampleCount(), 0u);
  set.disarm();
  m.process(rest.samples);
  const auto [text, timings] = m.finishWithTokenTimings();
  expectTruth(rest, text, timings);
}

std::string loadedSlots(const StreamingNemotronMultilingualAsrManager::Models& m) {
  std::string s;
  const std::pair<const char*, bool> all[] = {{"encoder", bool(m.encoder)},
                                              {"decoder", bool(m.decoder)},
                                              {"joint", bool(m.joint)},
                                              {"decoder_joint", bool(m.decoderJoint)},
                                              {"decoder_joint_argmax", bool(m.decoderJointArgmax)},
                                              {"decoder_joint_noencproj", bool(m.decoderJointNoEncProj)},
                                              {"joint_noencproj_batched", bool(m.jointNoEncProjBatched)}};
  for (const auto& [name, on] : all)
    if (on) s += (s.empty() ? "" : " ") + std::string(name);
  return s;
}

// A second folder replaces everything of the first, the encoder's state included, and decodes as
// a fresh recognizer on it does; a folder that fails to load leaves the first one decoding.
TEST_F(TruthTimeline, ASecondLoadReplacesTheFirstOrLeavesIt) {
  struct Folder {
    std::vector<std::string> networks;
    bool stateful;
  };
  struct Case {
    const char* name;
    Folder first, second;
    std::string secondSlots;
  };
  const Case cases[] = {
      {"stateful B2 with bare and batched, then stateless B1",
       {{"decoder_joint_argmax", "decoder", "joint", "joint_noencproj_batched_k4"}, true},
       {{"decoder_joint"}, false},
       "encoder decoder_joint"},
      {"stateless speculative K8, then stateful B3", {{"decoder", "joint", "joint_noencproj_batched_k8"}, false},
       {{"decoder_joint_noencproj"}, true}, "encoder decoder_joint_noencproj"},
  };
  const Recording r = recordingOf({0, 1, 2, 3, 4, 5, 6});
  int index = 0;
  const auto folder = [&](const Folder& f) {
    return truthFolder(dir_.path() / ("reload" + std::to_string(index++)), f.networks, f.stateful);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = folder(c.first), second = folder(c.second);
    StreamingNemotronMultilingualAsrManager fresh;
    fresh.loadModels(second);
    fresh.process(r.samples);
    const auto [freshText, freshTimings] = fresh.finishWithTokenTimings();
    expectTruth(r, freshText, freshTimings);

    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(first);
    m.process(std::span<const float>(r.samples.data(), kChunk));  // an utterance under way
    m.loadModels(second);
    EXPECT_EQ(loadedSlots(m.models()), c.secondSlots);
    EXPECT_EQ(m.streamState().encoderState != nullptr, c.second.stateful);
    EXPECT_EQ(m.jointNoEncProjBatchedK(), fresh.jointNoEncProjBatchedK());
    for (int round = 0; round < 2; ++round) {
      if (round > 0) m.reset();  // timings go on over the stream until a reset
      m.process(r.samples);
      const auto [text, timings] = m.finishWithTokenTimings();
      EXPECT_EQ(text, freshText);
      expectTruth(r, text, timings);
    }

    // Shared models replace the same way.
    StreamingNemotronMultilingualAsrManager shared;
    shared.loadModels(first);
    shared.loadFromShared(StreamingNemotronMultilingualAsrManager::preloadShared(second, std::nullopt));
    EXPECT_EQ(shared.streamState().encoderState != nullptr, c.second.stateful);
    EXPECT_EQ(shared.modelDirectory(), std::nullopt);
    shared.process(r.samples);
    EXPECT_EQ(shared.finish(), freshText);

    // A second folder whose tokenizer is missing: its networks load, and none of them stays.
    const auto broken = folder(c.second);
    std::filesystem::remove(broken / "tokenizer.json");
    const auto before = loadedSlots(m.models());
    EXPECT_THROW(m.loadModels(broken), std::exception);
    EXPECT_EQ(loadedSlots(m.models()), before);
    EXPECT_EQ(m.modelDirectory(), second);
    m.reset();
    m.process(r.samples);
    const auto [text, timings] = m.finishWithTokenTimings();
    expectTruth(r, text, timings);
  }
}

// A folder without a decode path is refused before anything is taken over, and so is a shared
// set without one: the set in place goes on with the utterance under way. The shared preload
// makes the same check.
TEST_F(TruthTimeline, ASetWithoutADecodePathIsRefusedAndTheFirstSetDecodesOn) {
  const Recording r = recordingOf({0, 1, 2, 3, 4});
  const auto first = truthFolder(dir_.path() / "first", {"decoder_joint"}, false);
  const std::pair<const char*, std::vector<std::string>> brokenSets[] = {{"encoder only", {}},
                                                                        {"bare decoder only", {"decoder"}}};
  int index = 0;
  for (const auto& [name, networks] : brokenSets) {
    SCOPED_TRACE(name);
    const auto broken = truthFolder(dir_.path() / ("broken" + std::to_string(index++)), networks, false);
    const std::string refusal = "ASR processing failed: No decode path in " + broken.string() + ":";
    try {
      M::preloadShared(broken, std::nullopt);
      ADD_FAILURE() << "preloaded";
    } catch (const ASRError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(refusal)) << e.what();
    }
    M m;
    m.loadModels(first);
    m.process(std::span<const float>(r.samples.data(), kChunk));  // an utterance under way
    try {
      m.loadModels(broken);
      ADD_FAILURE() << "loaded";
    } catch (const ASRError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(refusal)) << e.what();
    }
    auto handMade = M::preloadShared(first, std::nullopt);
    handMade.decoderJoint = nullptr;
    EXPECT_THROW(m.loadFromShared(handMade), ASRError);
    EXPECT_EQ(m.modelDirectory(), first);
    m.process(std::span<const float>(r.samples).subspan(kChunk));
    const auto [text, timings] = m.finishWithTokenTimings();
    expectTruth(r, text, timings);
  }
}

// ---- blank-span rescue ----

TEST(BlankRescueTunables, SwitchTexts) {
  struct Case {
    std::optional<std::string> disable, threshold;
    bool enabled;
    float rms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, 0.0025f},
      {"No", "0.01", true, 0.01f},
      {"FALSE", "-1", true, -1.0f},
      {"0", "abc", true, 0.0025f},
      {"1", " 0.5", false, 0.0025f},
      {"yes", "0.5x", false, 0.0025f},
      {"", "0", false, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disable.value_or("(unset)") + " / " + c.threshold.value_or("(unset)"));
    std::map<std::string, std::string, std::less<>> env;
    if (c.disable) env["SONALITH_DISABLE_BLANK_RESCUE"] = *c.disable;
    if (c.threshold) env["SONALITH_RESCUE_RMS_THRESHOLD"] = *c.threshold;
    Environment::ScopedOverride override(env);
    M::resetTunablesForTesting();
    EXPECT_EQ(M::blankRescueEnabled(), c.enabled);
    EXPECT_FLOAT_EQ(M::rescueRmsThreshold(), c.rms);
  }
  M::resetTunablesForTesting();
}

TEST(BlankRescueTunables, LexicalContent) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},          {"\u2581", false},     {".", false},          {"\u2581,!?", false},
      {"\u2581a", true},    {"7", true},           {"\u3053", true},      {"\u0301", true},
      {"<ja>", true},       {" \u00bf", false},
  };
  for (const auto& [text, lexical] : cases) EXPECT_EQ(M::containsLexicalContent(text), lexical) << text;
}

// Recordings of tone bursts of a word group, each from `offset` samples into `frame` for
// `frames` frames (or `samples` samples) at `amplitude`. A burst quieter than an earlier one of
// its group is masked in the encoder's cache, so only the rescue's fresh states hear it.
struct Burst {
  int group;
  int64_t frame, frames;
  float amplitude;
  int64_t offset = kFrame / 2, samples = 0;
};

std::vector<float> burstRecording(const std::vector<Burst>& bursts, int64_t totalFrames) {
  std::vector<float> samples(static_cast<std::size_t>(totalFrames * kFrame), 0.0f);
  for (const auto& b : bursts) {
    const auto start = static_cast<std::size_t>(b.frame * kFrame + b.offset);
    const auto end = start + static_cast<std::size_t>(b.samples > 0 ? b.samples : b.frames * kFrame);
    for (std::size_t s = start; s < end && s < samples.size(); ++s)
      samples[s] = b.amplitude * static_cast<float>(std::sin(2 * M_PI * pitchOf(b.group) * static_cast<double>(s - start) / 16000));
  }
  return samples;
}

class BlankRescue : public TruthTimeline {};

// bonjour (loud) world (loud) bonjour (masked, at frame 18) guten (loud, 28): the streaming decoding
// misses the third word; the rescue puts it back at its place and time.
TEST_F(BlankRescue, TheMaskedBurstIsRescuedInPlace) {
  const std::vector<Burst> bursts = {{4, 2, 3, 0.3f}, {1, 8, 3, 0.3f}, {4, 18, 3, 0.05f}, {2, 28, 3, 0.3f}};
  const auto samples = burstRecording(bursts, 42);
  const PathCase* paths[] = {&pathCases()[0], &pathCases()[2], &pathCases()[3], &pathCases()[4]};
  int index = 0;
  for (const PathCase* path : paths) {
    for (bool stateful : {false, true}) {
      for (bool disabled : {true, false}) {
        SCOPED_TRACE(std::string(path->name) + (stateful ? " stateful" : " explicit") + (disabled ? " off" : " on"));
        std::map<std::string, std::string, std::less<>> env;
        if (disabled) env["SONALITH_DISABLE_BLANK_RESCUE"] = "1";
        Environment::ScopedOverride override(env);
        M::resetTunablesForTesting();
        testing::LogCapture log(std::string(M::logCategory));
        StreamingNemotronMultilingualAsrManager m;
        m.loadModels(truthFolder(dir_.path() / std::to_string(index++), path->networks, stateful));
        std::vector<std::string> partials;
        m.setPartialCallback([&](const std::string& t) { partials.push_back(t); });
        std::mt19937 rng(5);
        feed16k(m, samples, rng);
        auto [text, timings] = m.finishWithTokenTimings();
        const auto stats = m.statistics();
        if (disabled) {
          EXPECT_EQ(text, "bonjour world guten");
          EXPECT_EQ(stats.detectedBlankSpanCount, 0);
          continue;
        }
        EXPECT_EQ(text, "bonjour world bonjour guten");
        EXPECT_EQ(stats.detectedBlankSpanCount, 1);
        ASSERT_EQ(timings.size(), 4u);
        const int64_t onsets[] = {2, 8, 18, 28};
        for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(timings[i].startTime, double(onsets[i]) * 0.08) << i;
        EXPECT_EQ(timings[2].tokenId, 9);
        EXPECT_EQ(stats.detectedBlankSpanCount, 1);
        EXPECT_EQ(stats.blankRescueCount, 1);
        // Lead-in of the last 3 of 6 quiet windows, 4 loud windows, 2 quiet ones that closed it.
        EXPECT_TRUE(log.has(LogLevel::info, "Blank-span rescue recovered 1 token(s) from a 0.72s span at frame 15"));
        ASSERT_FALSE(partials.empty());
        EXPECT_EQ(partials.back(), "bonjour world bonjour guten");
        EXPECT_TRUE(std::find(partials.begin(), partials.end(), "bonjour world bonjour") != partials.end());
        // The stream goes on as it was: the next utterance is decoded as ever.
        feed16k(m, samples, rng);
        EXPECT_EQ(m.finish(), "bonjour world bonjour guten");
      }
    }
  }
}

// Which loud stretches count as blank and which are decoded again. The masked bursts come in
// the second chunk, after the cache has heard the loud one.
TEST_F(BlankRescue, SpansJudgedAndRescued) {
  const Burst prime = {4, 2, 3, 0.3f};
  struct Case {
    const char* name;
    std::vector<Burst> bursts;
    int64_t detected, rescued;
    std::string text;
    const char* rescueThreshold = nullptr;
  };
  const Case cases[] = {
      {"one quiet window between two bursts keeps one span",
       {prime, {4, 20, 2, 0.05f}, {4, 24, 2, 0.05f}}, 1, 1, "bonjour bonjour bonjour"},
      {"two quiet windows close a span", {prime, {4, 20, 2, 0.05f}, {4, 26, 2, 0.05f}}, 2, 2, "bonjour bonjour bonjour"},
      {"a single loud window is dropped", {prime, {4, 20, 0, 0.05f, 320, 640}}, 0, 0, "bonjour"},
      {"loud to the rescue, too quiet for the model", {prime, {4, 20, 4, 0.001f}}, 1, 0, "bonjour", "0.0001"},
      {"a span over 15 s is dropped", {prime, {4, 20, 190, 0.05f}}, 0, 0, "bonjour"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> env;
    if (c.rescueThreshold) env["SONALITH_RESCUE_RMS_THRESHOLD"] = c.rescueThreshold;
    Environment::ScopedOverride override(env);
    M::resetTunablesForTesting();
    testing::LogCapture log(std::string(M::logCategory));
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(truthFolder(dir_.path() / std::to_string(index++), {"decoder_joint"}, false));
    m.process(burstRecording(c.bursts, c.bursts.back().frame + c.bursts.back().frames + 8));
    EXPECT_EQ(m.finish(), c.text);
    EXPECT_EQ(m.statistics().detectedBlankSpanCount, c.detected);
    EXPECT_EQ(m.statistics().blankRescueCount, c.rescued);
    if (c.detected > c.rescued)
      EXPECT_TRUE(log.has(LogLevel::info, "Blank-span rescue found no lexical content in a 0.80s span at frame 17"));
  }
}

// A span still open at the end of the stream is judged and rescued by finish().
TEST_F(BlankRescue, FinishClosesTheOpenSpan) {
  const auto samples = burstRecording({{4, 2, 3, 0.3f}, {4, 20, 8, 0.05f}}, 28);
  StreamingNemotronMultilingualAsrManager m;
  m.loadModels(truthFolder(dir_.path() / "set", {"decoder_joint"}, false));
  m.process(samples);
  EXPECT_EQ(m.statistics().detectedBlankSpanCount, 0);
  auto [text, timings] = m.finishWithTokenTimings();
  EXPECT_EQ(text, "bonjour bonjour");
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_DOUBLE_EQ(timings[1].startTime, 20 * 0.08);
  EXPECT_EQ(m.statistics().blankRescueCount, 1);
}

// A model call failing inside the rescue: the call fails, the rescue's own tokens are gone, the
// chunk that closed the span is not decoded again; the rest of the stream comes out once.
TEST_F(BlankRescue, AFailureInsideTheRescueLosesOnlyThatSpan) {
  const auto samples = burstRecording({{4, 2, 3, 0.3f}, {4, 18, 3, 0.05f}, {2, 28, 3, 0.3f}}, 42);
  int index = 0;
  bool sawRescueFailure = false;
  for (int failOn = 1; failOn < 200; failOn += 7) {
    SCOPED_TRACE("failing call " + std::to_string(failOn));
    const auto folder = dir_.path() / ("fail" + std::to_string(index++));
    FailingSet set(folder, {"decoder_joint"}, failOn);
    StreamingNemotronMultilingualAsrManager m;
    m.loadModels(folder);
    set.arm();
    bool failed = false;
    std::size_t at = 0;
    while (at < samples.size()) {
      const std::size_t n = std::min<std::size_t>(kChunk, samples.size() - at);
      try {
        m.process(std::span<const float>(samples.data() + at, n));
      } catch (const std::exception&) {
        failed = true;
      }
      at += n;
    }
    std::string text;
    try {
      text = m.finish();
    } catch (const std::exception&) {
      failed = true;
      text = m.finish();
    }
    // Only a failure can lose the rescued word; nothing is ever doubled.
    if (failed && text == "bonjour guten")
      sawRescueFailure = true;
    else
      EXPECT_EQ(text, "bonjour bonjour guten");
    if (!set.failed()) break;
  }
  EXPECT_TRUE(sawRescueFailure);
}

}  // namespace
}  // namespace sonalith
