/*
 * Tests for the punctuation commit layer, which splits each partial transcript at its last
 * configured mark into committed text and revisable ghost text, and commits the ghost on end of
 * utterance, on a manual commit or after a quiet period. ManualWait stands in for the layer's
 * quiet-period wait, so a test decides when a timer expires instead of a clock. Updates records
 * every update the layer's callback receives and lets a test wait for one with a given reason.
 * Layer builds a layer with a 0.25 s quiet period and wires both helpers into it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/Streaming/PunctuationCommitLayer.hpp"

namespace {

using namespace std::chrono_literals;
using sonalith::CommitLayerUpdate;
using sonalith::CommitReason;
using sonalith::PunctuationCommitLayer;

// The quiet-period wait under the test's hand: a timer waits until the test expires it or the
// layer invalidates it, never on the clock.
class ManualWait {
 public:
  // The layer calls the returned function holding its own lock. It records the timeout and the
  // layer's condition variable and mutex, then blocks on that variable until the test expires it
  // or the layer's invalidated predicate holds. The predicate runs under the layer's lock and then
  // takes mutex_, so the lock order is layer first, then mutex_.
  PunctuationCommitLayer::DebounceWait wait() {
    return [this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
                  const std::function<bool()>& invalidated) {
      {
        std::lock_guard g(mutex_);
        timeouts_.push_back(timeout);
        timerCv_ = &cv;
        timerMutex_ = lock.mutex();
        waiting_ = true;
      }
      changed_.notify_all();
      cv.wait(lock, [&] {
        std::lock_guard g(mutex_);
        return expire_ || invalidated();
      });
      {
        std::lock_guard g(mutex_);
        // Clearing expire_ lets one expire() release exactly one timer; a later timer waits again.
        expire_ = false;
        waiting_ = false;
      }
      changed_.notify_all();
    };
  }

  // Lets the timer that is waiting (or about to) expire; false when none waits.
  bool expire() {
    std::unique_lock g(mutex_);
    // Returns false if no timer starts waiting within five seconds.
    if (!changed_.wait_for(g, 5s, [&] { return waiting_; })) return false;
    expire_ = true;
    auto* cv = timerCv_;
    auto* m = timerMutex_;
    // mutex_ is released before the layer's mutex is taken, keeping the same lock order as the
    // waiter and avoiding a deadlock.
    g.unlock();
    { std::lock_guard t(*m); }
    cv->notify_all();
    g.lock();
    // True once the released timer has left its wait.
    return changed_.wait_for(g, 5s, [&] { return !waiting_; });
  }

  // Waits until `n` timers have started waiting in all.
  bool started(std::size_t n) {
    std::unique_lock g(mutex_);
    // timeouts_ only grows, so its size counts every timer started so far; a timer must also be
    // waiting now.
    return changed_.wait_for(g, 5s, [&] { return timeouts_.size() >= n && waiting_; });
  }

  std::vector<std::chrono::nanoseconds> timeouts() {
    std::lock_guard g(mutex_);
    return timeouts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Every timeout handed to a wait, in order of arrival.
  std::vector<std::chrono::nanoseconds> timeouts_;
  // The condition variable and mutex of the latest waiter; expire() uses them to wake it.
  std::condition_variable* timerCv_ = nullptr;
  std::mutex* timerMutex_ = nullptr;
  bool waiting_ = false;
  bool expire_ = false;
};

// Every update the callback receives.
class Updates {
 public:
  PunctuationCommitLayer::UpdateCallback callback() {
    return [this](const CommitLayerUpdate& u) {
      {
        std::lock_guard g(mutex_);
        updates_.push_back(u);
      }
      changed_.notify_all();
    };
  }
  // The loop keeps the last matching update; returns nullopt if none arrives within five seconds.
  std::optional<CommitLayerUpdate> waitForReason(const CommitReason& reason) {
    std::unique_lock g(mutex_);
    std::optional<CommitLayerUpdate> found;
    changed_.wait_for(g, 5s, [&] {
      for (const auto& u : updates_) {
        if (u.lastCommitReason == reason) found = u;
      }
      return found.has_value();
    });
    return found;
  }
  std::size_t count(const CommitReason& reason) {
    std::lock_guard g(mutex_);
    return static_cast<std::size_t>(
        std::count_if(updates_.begin(), updates_.end(), [&](const auto& u) { return u.lastCommitReason == reason; }));
  }
  std::vector<CommitLayerUpdate> all() {
    std::lock_guard g(mutex_);
    return updates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommitLayerUpdate> updates_;
};

struct Layer {
  explicit Layer(bool commitOnTimeout = true, std::set<std::string> marks = {".", "!", "?"}) {
    // The fields are the quiet period in seconds (0.25 becomes a 250 ms timeout), the marks,
    // commitOnTimeout and the wait.
    layer = PunctuationCommitLayer::create({0.25, std::move(marks), commitOnTimeout, wait.wait()});
    layer->setUpdateCallback(updates.callback());
  }
  ManualWait wait;
  Updates updates;
  // Declared after wait and updates, so it is destroyed first, while the helpers its timers use
  // still exist.
  std::shared_ptr<PunctuationCommitLayer> layer;
};

TEST(PunctuationCommitLayer, SplitsAPartialTextAtItsLastMark) {
  struct Case {
    const char* name;
    std::set<std::string> marks;
    std::string text;
    std::string committed;
    std::string ghost;
    std::optional<CommitReason> reason;
  };
  const std::set<std::string> stops{".", "!", "?"};
  // Example: "A. B? C" splits after "?", and the space that follows stays with the committed part,
  // giving "A. B? " and "C". A mark at the very end gets one space appended. A mark followed by a
  // combining accent does not count as a mark.
  const Case cases[] = {
      {"sentence and two words", stops, "Hello world. How are", "Hello world. ", "How are", CommitReason::punctuation(".")},
      {"a mark at the end gets one space", stops, "Done.", "Done. ", "", CommitReason::punctuation(".")},
      {"two spaces are the separator", stops, "One.  Two", "One.  ", "Two", CommitReason::punctuation(".")},
      {"a line break is the separator", stops, "One.\nTwo", "One.\n", "Two", CommitReason::punctuation(".")},
      {"other white space too", stops, "Hi.\u3000there", "Hi.\u3000", "there", CommitReason::punctuation(".")},
      {"only the last mark counts", stops, "A. B? C", "A. B? ", "C", CommitReason::punctuation("?")},
      {"no mark: all ghost", stops, "no mark here", "", "no mark here", std::nullopt},
      {"empty", stops, "", "", "", std::nullopt},
      {"a mark with a combining accent is another character", stops, "a.\u0301 b", "", "a.\u0301 b", std::nullopt},
      {"multi-byte marks", {"\u3002"}, "\u4f60\u597d\u3002\u518d\u89c1", "\u4f60\u597d\u3002 ", "\u518d\u89c1",
       CommitReason::punctuation("\u3002")},
      {"marks outside the set do not commit", {"!"}, "Hi. there", "", "Hi. there", std::nullopt},
  };
  for (const auto& c : cases) {
    Layer l(true, c.marks);
    const CommitLayerUpdate u = l.layer->processPartialText(c.text);
    EXPECT_EQ(u.committedText, c.committed) << c.name;
    EXPECT_EQ(u.ghostText, c.ghost) << c.name;
    EXPECT_EQ(u.totalText, c.committed + c.ghost) << c.name;
    EXPECT_EQ(u.lastCommitReason, c.reason) << c.name;
    // Each call to processPartialText sends exactly one update, the same one it returns.
    ASSERT_EQ(l.updates.all().size(), 1u) << c.name;
    EXPECT_EQ(l.updates.all()[0].totalText, u.totalText) << c.name;
  }
}

TEST(PunctuationCommitLayer, ReasonsCompareByCaseAndMark) {
  EXPECT_EQ(CommitReason::punctuation("."), CommitReason::punctuation("."));
  EXPECT_NE(CommitReason::punctuation("."), CommitReason::punctuation("?"));
  EXPECT_NE(CommitReason::manualCommit(), CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitTakeTheGhost) {
  // The same steps run once for each of the two reasons.
  for (const auto& reason : {CommitReason::endOfUtterance(), CommitReason::manualCommit()}) {
    Layer l;
    auto commit = [&] {
      return reason == CommitReason::endOfUtterance() ? l.layer->processEOU() : l.layer->manualCommit();
    };
    // Nothing to commit: still an update with the reason, returned and sent.
    CommitLayerUpdate u = commit();
    EXPECT_EQ(u.committedText, "");
    EXPECT_EQ(u.lastCommitReason, reason);
    EXPECT_EQ(l.updates.count(reason), 1u);

    l.layer->processPartialText("Hello world");
    u = commit();
    EXPECT_EQ(u.committedText, "Hello world");
    EXPECT_EQ(u.ghostText, "");
    EXPECT_EQ(u.totalText, "Hello world");

    // The next ghost does not glue to a commit that ended without a space.
    u = l.layer->processPartialText("next words");
    EXPECT_EQ(u.committedText, "Hello world");
    EXPECT_EQ(u.totalText, "Hello world next words");
    u = commit();
    EXPECT_EQ(u.committedText, "Hello world next words");

    // A punctuation commit appends the partial as it comes; a committed text that ends in white
    // space takes the ghost as it is.
    l.layer->processPartialText("Done. more");
    u = l.layer->processPartialText(" spaced");
    // "Done. more" commits "Done. " with no space before it, leaving "more" as ghost. The next
    // partial " spaced" replaces the ghost, and because the committed text ends in a space it is
    // kept as is, giving two spaces.
    EXPECT_EQ(u.totalText, "Hello world next wordsDone.  spaced");
    u = commit();
    EXPECT_EQ(u.committedText, "Hello world next wordsDone.  spaced");
  }
}

// The update callback may call every operation of the layer; the outer call returns, and the
// layer goes on from what the inner call left.
TEST(PunctuationCommitLayer, TheCallbackMayCallEveryOperation) {
  struct Case {
    const char* name;
    std::function<void(PunctuationCommitLayer&)> call;
    std::size_t updates;     // reaching the callback
    bool keepsCommitted;     // "One." is still committed afterwards
  };
  const Case cases[] = {
      {"processPartialText", [](PunctuationCommitLayer& l) { l.processPartialText("inner"); }, 2, true},
      {"processEOU", [](PunctuationCommitLayer& l) { l.processEOU(); }, 2, true},
      {"manualCommit", [](PunctuationCommitLayer& l) { l.manualCommit(); }, 2, true},
      {"reset", [](PunctuationCommitLayer& l) { l.reset(); }, 2, false},
      {"setUpdateCallback", [](PunctuationCommitLayer& l) { l.setUpdateCallback(nullptr); }, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layer l;
    auto& layer = *l.layer;
    std::size_t updates = 0;
    // The inner operation runs only on the first update, so it cannot recurse without end.
    layer.setUpdateCallback([&](const CommitLayerUpdate&) {
      if (++updates == 1) c.call(layer);
    });
    layer.processPartialText("One. two");
    // An inner call that produces an update reaches this same callback and makes two. After the
    // callback is set to null, only the first update is counted.
    EXPECT_EQ(updates, c.updates);
    const auto next = layer.processPartialText("three");
    EXPECT_EQ(next.ghostText, "three");
    // Only reset drops "One." from the committed text.
    EXPECT_EQ(next.committedText.starts_with("One."), c.keepsCommitted) << next.committedText;
  }
}

TEST(PunctuationCommitLayer, ResetEmptiesEverything) {
  Layer l;
  l.layer->processPartialText("One. two");
  l.layer->reset();
  const auto last = l.updates.all().back();
  EXPECT_EQ(last.committedText, "");
  EXPECT_EQ(last.ghostText, "");
  EXPECT_EQ(last.totalText, "");
  EXPECT_EQ(last.lastCommitReason, std::nullopt);
  EXPECT_EQ(l.layer->processPartialText("fresh").totalText, "fresh");
}

TEST(PunctuationCommitLayer, QuietPeriodCommitsTheGhost) {
  Layer l;
  // "One. two" commits "One. " and leaves "two" as ghost; "three" then replaces the ghost, and the
  // expired timer commits it.
  l.layer->processPartialText("One. two");
  l.layer->processPartialText("three");
  ASSERT_TRUE(l.wait.expire());
  const auto u = l.updates.waitForReason(CommitReason::debounceTimeout());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->committedText, "One. three");
  EXPECT_EQ(u->ghostText, "");
  EXPECT_EQ(u->totalText, "One. three");
  EXPECT_EQ(l.wait.timeouts().front(), 250ms);
}

TEST(PunctuationCommitLayer, ANewPartialRestartsTheQuietPeriod) {
  Layer l;
  l.layer->processPartialText("a");
  // Each partial starts its own timer. Only one debounce commit arrives, so the first timer never
  // committed.
  ASSERT_TRUE(l.wait.started(1));
  l.layer->processPartialText("a b");
  ASSERT_TRUE(l.wait.started(2));
  ASSERT_TRUE(l.wait.expire());
  const auto u = l.updates.waitForReason(CommitReason::debounceTimeout());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->committedText, "a b");
  EXPECT_EQ(l.updates.count(CommitReason::debounceTimeout()), 1u);
}

TEST(PunctuationCommitLayer, AnInvalidatedTimerNeverCommits) {
  struct Case {
    const char* name;
    void (*invalidate)(PunctuationCommitLayer&);
    const char* committedAtEnd;  // after "later" was committed by a quiet period
  };
  const Case cases[] = {
      {"end of utterance", [](PunctuationCommitLayer& l) { l.processEOU(); }, "stale later"},
      {"manual commit", [](PunctuationCommitLayer& l) { l.manualCommit(); }, "stale later"},
      {"reset", [](PunctuationCommitLayer& l) { l.reset(); }, "later"},
      {"a punctuated partial", [](PunctuationCommitLayer& l) { l.processPartialText("stale."); }, "stale. later"},
  };
  for (const auto& c : cases) {
    Layer l;
    l.layer->processPartialText("stale");
    ASSERT_TRUE(l.wait.started(1)) << c.name;
    c.invalidate(*l.layer);
    // The next timer's wait begins only after the stale one has ended.
    l.layer->processPartialText("later");
    ASSERT_TRUE(l.wait.started(2)) << c.name;
    ASSERT_TRUE(l.wait.expire()) << c.name;
    const auto u = l.updates.waitForReason(CommitReason::debounceTimeout());
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(u->committedText, c.committedAtEnd) << c.name;
    // Exactly one debounce commit, so the stale timer committed nothing.
    EXPECT_EQ(l.updates.count(CommitReason::debounceTimeout()), 1u) << c.name;
  }
}

TEST(PunctuationCommitLayer, WithoutCommitOnTimeoutTheGhostStays) {
  Layer l(false);
  l.layer->processPartialText("waiting");
  // The timer still waits and expires; with commitOnTimeout false, expiring it commits nothing.
  ASSERT_TRUE(l.wait.expire());
  EXPECT_EQ(l.layer->processEOU().committedText, "waiting");
  EXPECT_EQ(l.updates.count(CommitReason::debounceTimeout()), 0u);
}

TEST(PunctuationCommitLayer, ATimerOfAReleasedLayerEndsQuietly) {
  Layer l;
  l.layer->processPartialText("pending");
  ASSERT_TRUE(l.wait.started(1));
  // The layer is released while a timer is still waiting; no debounce update may reach the
  // callback.
  l.layer.reset();
  EXPECT_EQ(l.updates.count(CommitReason::debounceTimeout()), 0u);
}

TEST(PunctuationCommitLayer, RealClockWithNoQuietPeriodCommitsAtOnce) {
  Updates updates;
  // This overload takes no wait function and uses the real clock; a zero quiet period commits
  // almost at once.
  auto layer = PunctuationCommitLayer::create(0.0, {"."}, true);
  layer->setUpdateCallback(updates.callback());
  layer->processPartialText("now");
  const auto u = updates.waitForReason(CommitReason::debounceTimeout());
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->committedText, "now");
}

TEST(PunctuationCommitLayer, RefusesAQuietPeriodThatIsNoDuration) {
  // NaN, either infinity and negative values are rejected with invalid_argument.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     -0.5}) {
    EXPECT_THROW(PunctuationCommitLayer::create(bad, {"."}, true), std::invalid_argument) << bad;
  }
  Layer l;
  // A huge but finite period is accepted. Its nanosecond timeout must stay above roughly thirty
  // years rather than turning into a short wait.
  auto huge = PunctuationCommitLayer::create({1e300, {"."}, true, l.wait.wait()});
  huge->processPartialText("x");
  ASSERT_TRUE(l.wait.started(1));
  EXPECT_GT(l.wait.timeouts().front(), std::chrono::hours(24 * 365 * 30));
}

// A known transcript fed as a live recognizer feeds it: the tail after the last mark is revised
// and marks arrive a step late. The caller hands over only what follows the committed part.
TEST(PunctuationCommitLayer, CommittedTextOnlyGrowsAlongTheTruth) {
  const std::string truth =
      "The quick brown fox jumps over the lazy dog. It was a bright cold day, and the clocks were "
      "striking thirteen! Where are you going? Nowhere in particular";
  std::vector<std::string> words;
  // find returns npos after the last word, and min turns that into the string's end.
  for (std::size_t i = 0; i < truth.size();) {
    const auto end = std::min(truth.find(' ', i), truth.size());
    words.push_back(truth.substr(i, end - i));
    i = end + 1;
  }
  auto hasMark = [](const std::string& w) { return w.back() == '.' || w.back() == '!' || w.back() == '?'; };

  Layer l;
  std::size_t consumed = 0;  // bytes of the recognizer's text that the layer has committed
  std::string committed;
  auto feed = [&](std::vector<std::string> hypothesis) {
    std::string text;
    for (const auto& w : hypothesis) text += (text.empty() ? "" : " ") + w;
    while (consumed < text.size() && text[consumed] == ' ') ++consumed;
    const std::string rest = text.substr(consumed);
    const CommitLayerUpdate u = l.layer->processPartialText(rest);
    // Advances only on a commit. Example: rest "dog. It" (7 bytes) with ghost "It" advances by 5,
    // covering "dog. ".
    if (u.lastCommitReason) consumed += rest.size() - u.ghostText.size();
    // Committed text only grows, and it always stays a prefix of the truth.
    ASSERT_TRUE(u.committedText.starts_with(committed)) << u.committedText;
    ASSERT_TRUE(truth.starts_with(u.committedText)) << u.committedText;
    committed = u.committedText;
  };
  // For each k, four hypotheses arrive in turn: a wrong last word, an extra word, the right word
  // without its mark, then the word with its mark. Only the last of these can commit.
  for (std::size_t k = 1; k <= words.size(); ++k) {
    std::vector<std::string> hypothesis(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k));
    std::string last = hypothesis.back();
    std::string bare = hasMark(last) ? last.substr(0, last.size() - 1) : last;
    hypothesis.back() = bare + "x";  // a wrong guess first
    feed(hypothesis);
    hypothesis.push_back("uh");  // and a word that is not there
    feed(hypothesis);
    hypothesis.pop_back();
    hypothesis.back() = bare;  // right, but the mark comes later
    feed(hypothesis);
    hypothesis.back() = last;
    feed(hypothesis);
  }
  // The committed text ends in "going? ", so the ghost "Nowhere in particular" is appended without
  // adding a space.
  const CommitLayerUpdate end = l.layer->processEOU();
  EXPECT_EQ(end.committedText, truth);
  EXPECT_EQ(end.ghostText, "");
  // The truth has a single "." and the timer is never expired, so exactly one period commit
  // occurs.
  EXPECT_EQ(l.updates.count(CommitReason::punctuation(".")), 1u);
}

}  // namespace
