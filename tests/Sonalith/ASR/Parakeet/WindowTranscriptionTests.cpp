// Window-by-window transcription of a continuing stream and the word helpers at its seams.
#include <gtest/gtest.h>

#include <optional>

#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/WindowSeam.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TimelineModels.hpp"

namespace {

using namespace sonalith;
using parlune::testing::TempDir;
using parlune::testing::Timeline;
using parlune::testing::TimelineModels;

const std::string M = "\xE2\x96\x81";          // word-start marker
const std::string Q = "\xE2\x80\x99";          // right single quotation mark
using Pieces = std::vector<std::string>;

// wordCore lowercases, turns the right single quotation mark into an apostrophe and gives empty
// for punctuation; a marked punctuation piece starts a word only when the next piece carries no
// marker.
TEST(WindowSeamWords, HelpersOverPieces) {
  EXPECT_EQ(wordCore(Pieces{M + "Don", Q, "t"}), "don't");
  EXPECT_EQ(wordCore(Pieces{M + ","}), "");
  EXPECT_EQ(wordCore(Pieces{M + "Hello", "!"}), "hello");

  EXPECT_FALSE(startsWordPiece(Pieces{M + ","}, 0));
  EXPECT_TRUE(startsWordPiece(Pieces{M + "-", "word"}, 0));
  EXPECT_FALSE(startsWordPiece(Pieces{M + "-", M + "word"}, 0));
  EXPECT_FALSE(startsWordPiece(Pieces{"lo"}, 0));

  // Extent 3 takes rock, the apostrophe and n, and stops at the next marker; a closing period is
  // left out, so end has extent 1.
  EXPECT_EQ(wordExtent(Pieces{M + "rock", "'", "n", M + "roll"}, 0), 3u);
  EXPECT_EQ(wordExtent(Pieces{M + "end", "."}, 0), 1u);

  // The index of the last marked piece, or nullopt when that index is 0 or no piece is marked.
  EXPECT_EQ(trailingWordStartIndex(Pieces{M + "say", M + "hel", "lo"}), std::optional<size_t>(1));
  EXPECT_EQ(trailingWordStartIndex(Pieces{M + "hel", "lo"}), std::nullopt);
  EXPECT_EQ(trailingWordStartIndex(Pieces{"lo", "ng"}), std::nullopt);

  EXPECT_TRUE(isPunctuationPiece(M + " ,"));
  EXPECT_FALSE(isPunctuationPiece(M));

  const Pieces ps{",", M + "we", "ll", ".", M + "go"};
  // Each SeamWord pairs a word's core with the value at its first piece's index: we at index 1
  // gives 2 and go at index 4 gives 5; with only two values given, only the first two pieces are
  // read, so the word stops at we.
  EXPECT_EQ(words(ps, std::vector<int>{1, 2, 3, 4, 5}, 5), (std::vector<SeamWord>{{"well", 2}, {"go", 5}}));
  EXPECT_EQ(words(ps, std::vector<int>{1, 2}, 5), (std::vector<SeamWord>{{"we", 2}}));
  EXPECT_EQ(firstWordPieces(ps), (Pieces{M + "we", "ll"}));
  EXPECT_TRUE(firstWordPieces(Pieces{".", ","}).empty());
}

// Across these cases the first expected number counts previous tokens given up (the cut hel), and
// the second counts current tokens already present (a repeated hello or say).
TEST(WindowSeamWords, ReconciliationCases) {
  struct Case {
    const char* name;
    std::vector<int> prev, prevFrames;
    size_t k;
    Pieces prevPieces;
    std::vector<int> cur, curFrames;
    Pieces curPieces;
    SeamReconciliation expected;
  };
  const Case cases[] = {
      {"cut word completed", {1, 2}, {100, 110}, 1, {M + "say", M + "hel"}, {3, 4}, {110, 130},
       {M + "hello", M + "there"}, {1, 0}},
      {"same word repeated", {1, 3}, {100, 110}, 1, {M + "say", M + "hello"}, {3}, {112}, {M + "hello"}, {0, 1}},
      {"repeat then new words", {1, 3}, {100, 110}, 1, {M + "say", M + "hello"}, {3, 4}, {111, 130},
       {M + "hello", M + "there"}, {0, 1}},
      {"earlier word repeated first", {5, 1, 2}, {90, 100, 110}, 2, {M + "we", M + "say", M + "hel"}, {1, 3, 4},
       {100, 110, 130}, {M + "say", M + "hello", M + "there"}, {1, 1}},
      {"no trailing word", {1}, {100}, 0, {M + "say"}, {3}, {110}, {M + "hello"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reconcileFinalWindowSeam(c.prev, c.prevFrames, c.k, c.cur, c.curFrames, c.curPieces, c.prevPieces, {},
                                       {}, 5, 10),
              c.expected);
  }
}

// A small vocabulary and a timeline whose audio carries its tokens.
struct Stream {
  // Declared first, so the folder exists when the models are built in the constructor.
  TempDir dir{"window"};
  // Optional, so it can be built in the constructor body once its options are set.
  std::optional<TimelineModels> models;
  AsrManager manager;
  std::vector<float> audio;
  Timeline timeline;

  explicit Stream(Timeline tl, int jitter = 0) : timeline(std::move(tl)) {
    TimelineModels::Options o;
    o.jitterFrames = jitter;
    // Puts the last speech frame two frames after the last token's frame.
    o.lastSpeechFrame = timeline.tokens.back().frame + 2;
    models.emplace(dir.path(), o);
    manager.loadModels(models->models(timeline.vocabulary));
    audio = TimelineModels::audio(timeline);
  }

  // Frames are 1280 samples each; the end is clamped to the audio, so a final window may be short.
  std::span<const float> window(int64_t firstFrame, int64_t frames) const {
    const size_t begin = static_cast<size_t>(firstFrame * 1280);
    const size_t end = std::min(audio.size(), static_cast<size_t>((firstFrame + frames) * 1280));
    return std::span<const float>(audio).subspan(begin, end - begin);
  }
};

// Offers both hel + lo and hello, so a word cut at a window edge can come back whole.
Timeline sayHello(std::vector<parlune::testing::TimelineToken> tokens) {
  Timeline tl;
  tl.vocabulary = {{1, M + "say"}, {2, M + "hel"}, {3, M + "hello"}, {4, M + "there"}, {5, "lo"}};
  tl.tokens = std::move(tokens);
  tl.totalFrames = 300;
  return tl;
}

TEST(WindowTranscription, WorkedSeams) {
  struct Case {
    const char* name;
    std::vector<parlune::testing::TimelineToken> truth;
    std::vector<int> prev;
    std::optional<std::vector<int>> prevFrames;
    int64_t offset;
    std::vector<int> tokens, frames;
    int64_t dropped;
  };
  // Each window starts at frame 90 and spans 150 frames, so the output frames are window-relative:
  // a token at 110 reports 20.
  const Case cases[] = {
      {"first window", {{1, 100}, {3, 110}}, {}, std::nullopt, 90, {1, 3}, {10, 20}, 0},
      {"cut word re-decoded", {{1, 100}, {3, 110}, {4, 130}}, {1, 2}, std::vector<int>{100, 110}, 90, {3, 4},
       {20, 40}, 1},
      {"complete word kept", {{1, 100}, {3, 112}}, {1, 3}, std::vector<int>{100, 110}, 90, {}, {}, 0},
      {"one-word output is an approximate anchor", {{2, 101}, {5, 106}, {4, 130}}, {2, 5}, std::vector<int>{100, 105},
       90, {4}, {40}, 0},
      {"no earlier frames", {{1, 100}, {3, 110}, {4, 130}}, {1, 3}, std::nullopt, 90, {4}, {40}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(sayHello(c.truth));
    // A fresh decoder state for each case, so no case inherits another's state.
    TdtDecoderState state = TdtDecoderState::make(s.manager.decoderLayerCount());
    auto r = s.manager.transcribeChunk(s.window(c.offset, 150), state, c.prev, c.prevFrames, c.offset, true);
    EXPECT_EQ(r.tokens, c.tokens);
    EXPECT_EQ(r.timestamps, c.frames);
    EXPECT_EQ(r.confidences.size(), r.tokens.size());
    EXPECT_EQ(r.droppedPreviousTokens, c.dropped);
    EXPECT_GT(r.encoderSequenceLength, 0);
  }
}

TEST(WindowTranscription, OversizedWindowIsRejected) {
  Stream s(sayHello({{1, 100}}));
  std::vector<float> tooLong(240001, 0.0f);
  TdtDecoderState state = TdtDecoderState::make(s.manager.decoderLayerCount());
  EXPECT_THROW(s.manager.transcribeChunk(tooLong, state, {}, std::nullopt, 0, true), ASRError);
}

// Overlapping windows fed one after another: the accumulated output is the truth, nothing lost
// or doubled at any seam, and its frames rise.
TEST(WindowTranscription, StreamedWindowsKeepTheTruth) {
  int64_t replacedTokens = 0;
  for (auto [seed, jitter] : {std::pair{3u, 0}, {17u, 0}, {29u, 0}, {41u, 2}, {53u, 2}}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " jitter " << jitter);
    Stream s(Timeline::random(seed, 50.0), jitter);
    TdtDecoderState state = TdtDecoderState::make(s.manager.decoderLayerCount());
    std::vector<int> tokens, frames;
    // Windows of 180 frames every 137 frames overlap by 43, so a word can straddle a seam and be
    // decoded twice.
    constexpr int64_t windowFrames = 180, stride = 137;
    for (int64_t start = 0; start < s.timeline.totalFrames; start += stride) {
      const bool last = start + windowFrames >= s.timeline.totalFrames;
      // Earlier frames are passed only once there is earlier output.
      auto r = s.manager.transcribeChunk(s.window(start, windowFrames), state, tokens,
                                         tokens.empty() ? std::nullopt : std::optional(frames), start, last);
      // A window may only take back tokens already accumulated; they are cut from the tail, and
      // frames is trimmed to match.
      ASSERT_LE(r.droppedPreviousTokens, static_cast<int64_t>(tokens.size()));
      replacedTokens += r.droppedPreviousTokens;
      tokens.resize(tokens.size() - static_cast<size_t>(r.droppedPreviousTokens));
      frames.resize(tokens.size());
      for (size_t i = 0; i < r.tokens.size(); ++i) {
        tokens.push_back(r.tokens[i]);
        // Timestamps are window-relative: 12 in the window at 137 becomes 149.
        frames.push_back(static_cast<int>(r.timestamps[i] + start));
      }
      // The window that reaches the end is the last one fed.
      if (last) break;
    }
    EXPECT_EQ(convertTokensToText(tokens, s.timeline.vocabulary),
              convertTokensToText(s.timeline.ids(), s.timeline.vocabulary));
    EXPECT_EQ(tokens, s.timeline.ids());
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  }
  EXPECT_GT(replacedTokens, 0);  // some window ends cut a word
}

}  // namespace
