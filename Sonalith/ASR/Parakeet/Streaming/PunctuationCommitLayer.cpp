/*
 * Splits each partial transcript into committed text and a ghost tail, and commits the ghost after
 * a quiet period through a background timer thread. Text and callback live under mutex_; the timer
 * state lives in a shared Timer under its own mutex, which the layer and the thread both hold.
 * Arming or cancelling the timer advances a generation counter: the thread waits out the timeout,
 * and it only asks the layer to commit when the generation has not moved. Each public operation
 * takes deliveryMutex_, then mutex_, then the timer mutex when it needs it. deliver releases
 * mutex_ before the callback runs, so a callback can call the layer again while updates still go
 * out in order.
 */
#include "Sonalith/ASR/Parakeet/Streaming/PunctuationCommitLayer.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// Uses the Unicode White_Space property from ICU.
bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isWhiteSpaceCharacter(std::string_view grapheme) {
  // A grapheme is white space when trimming white-space scalars leaves nothing; an empty grapheme
  // is not.
  return !grapheme.empty() && trimScalars(grapheme, isWhiteSpace).empty();
}

// The trimmed view starts later than the text only when leading white space was cut off.
bool startsWithWhiteSpace(std::string_view text) { return trimScalars(text, isWhiteSpace).data() != text.data(); }

bool endsWithWhiteSpace(std::string_view text) {
  const auto trimmed = trimScalars(text, isWhiteSpace);
  // The ends differ only when trailing white space was cut off.
  return trimmed.data() + trimmed.size() != text.data() + text.size();
}

// Committed and ghost text as one line: one space at the seam unless either side already has white
// space there, so a commit without a trailing space does not glue the next words to it.
std::string joined(const std::string& committed, const std::string& ghost) {
  if (ghost.empty()) return committed;
  if (committed.empty()) return ghost;
  // For example, "Hi." and "there" give "Hi. there", while "Hi. " and "there" stay "Hi. there"
  // with no second space.
  const bool space = !endsWithWhiteSpace(committed) && !startsWithWhiteSpace(ghost);
  return committed + (space ? " " : "") + ghost;
}

// Far beyond any quiet period a caller means, and far enough from the clock's limit that
// now() + timeout cannot overflow.
constexpr double kLongestTimeoutSeconds = 1e9;

}  // namespace

// armed is a one-shot request that the thread picks up, armedGeneration is the generation that
// request belongs to, and stopping ends the thread.
struct PunctuationCommitLayer::Timer {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;  // advanced (wrapping) whenever a pending timer is invalidated
  bool armed = false;
  uint64_t armedGeneration = 0;
  bool stopping = false;
  std::chrono::nanoseconds timeout{0};
  DebounceWait wait;
};

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout,
                                                                       std::set<std::string> punctuationMarks,
                                                                       bool commitOnTimeout) {
  return create(Options{debounceTimeout, std::move(punctuationMarks), commitOnTimeout, {}});
}

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(Options options) {
  // The constructor is public only for make_shared; a Passkey can only be made inside the class,
  // so layers come only from create.
  auto layer = std::make_shared<PunctuationCommitLayer>(Passkey{}, std::move(options));
  // The thread holds the layer weakly: a layer nobody else holds is gone, and its timer with it.
  layer->timerThread_ = std::thread([weak = std::weak_ptr(layer), timer = layer->timer_,
                                     commitOnTimeout = layer->commitOnTimeout_] {
    std::unique_lock lock(timer->mutex);
    while (true) {
      // Sleeps until a timer is armed or the layer is going away.
      timer->cv.wait(lock, [&] { return timer->stopping || timer->armed; });
      if (timer->stopping) return;
      // Clears the request, so after this wait the thread sleeps until the next arm.
      timer->armed = false;
      const uint64_t generation = timer->armedGeneration;
      const auto invalidated = [&] { return timer->stopping || timer->generation != generation; };
      timer->wait(timer->cv, lock, timer->timeout, invalidated);
      if (timer->stopping) return;
      // A moved generation means new text or a commit arrived; with commitOnTimeout off, the timer
      // runs but never commits.
      if (timer->generation != generation || !commitOnTimeout) continue;
      // timerExpired takes mutex_ and then the timer mutex, while invalidateDebounce runs with
      // mutex_ held. Calling it with the timer mutex still held would take the locks in the
      // opposite order and could deadlock.
      lock.unlock();
      if (auto layer = weak.lock()) layer->timerExpired(generation);
      lock.lock();
    }
  });
  return layer;
}

PunctuationCommitLayer::PunctuationCommitLayer(Passkey, Options options)
    : debounceTimeout_(options.debounceTimeout),
      punctuationMarks_(std::move(options.punctuationMarks)),
      commitOnTimeout_(options.commitOnTimeout),
      timer_(std::make_shared<Timer>()) {
  // NaN fails isfinite, so NaN, infinities and negatives are all rejected.
  if (!std::isfinite(debounceTimeout_) || debounceTimeout_ < 0) {
    throw std::invalid_argument("The quiet period must be a finite number of seconds, not negative");
  }
  // 1.0 seconds becomes 1,000,000,000 ns. The 1e9-second cap is 1e18 ns, which still fits in
  // nanoseconds' 64-bit count.
  timer_->timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::min(debounceTimeout_, kLongestTimeoutSeconds)));
  timer_->wait = options.wait ? std::move(options.wait)
                              : DebounceWait([](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                                std::chrono::nanoseconds timeout,
                                                const std::function<bool()>& invalidated) {
                                  // Returns early when the predicate holds, otherwise at the
                                  // steady_clock deadline.
                                  cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, invalidated);
                                });
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  {
    std::lock_guard lock(timer_->mutex);
    // Both of the thread's waits check stopping, so the notify ends whichever wait it is in.
    timer_->stopping = true;
  }
  timer_->cv.notify_all();
  if (!timerThread_.joinable()) return;
  // The last owner may be the timer thread itself, between weak.lock() and the commit.
  if (timerThread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself. The detached thread keeps the Timer through its own shared_ptr,
    // and once timerExpired returns it sees stopping and exits.
    timerThread_.detach();
  } else {
    timerThread_.join();
  }
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(mutex_);
  updateCallback_ = std::move(callback);
}

// Called with mutex_ held, so the update is a consistent snapshot.
CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
  return {committedText_, ghostText_, joined(committedText_, ghostText_), std::move(reason),
          std::chrono::system_clock::now()};
}

void PunctuationCommitLayer::invalidateDebounce() {
  {
    std::lock_guard lock(timer_->mutex);
    timer_->armed = false;
    // The new generation wakes a pending wait and makes any timerExpired call already on its way
    // find a mismatch and do nothing.
    ++timer_->generation;
  }
  timer_->cv.notify_all();
}

void PunctuationCommitLayer::startDebounceTimer() {
  // Ends any earlier wait first, so each partial restarts the full quiet period.
  invalidateDebounce();
  {
    std::lock_guard lock(timer_->mutex);
    timer_->armedGeneration = timer_->generation;
    timer_->armed = true;
  }
  timer_->cv.notify_all();
}

void PunctuationCommitLayer::deliver(const CommitLayerUpdate& update, std::unique_lock<std::mutex>& lock) {
  // The callback is copied under the lock and called outside it. The callback may therefore call
  // the layer again, and a concurrent setUpdateCallback cannot swap it mid-call. Callers must not
  // touch state after this, because the lock is released.
  const UpdateCallback callback = updateCallback_;
  lock.unlock();
  if (callback) callback(update);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
  std::lock_guard order(deliveryMutex_);
  std::unique_lock lock(mutex_);
  // Cancels the timer first, so a stale ghost cannot be committed after the new text replaces it.
  invalidateDebounce();
  const std::vector<std::string> characters = graphemeClusters(text);
  std::optional<std::size_t> mark;
  // Scans from the end, so text is committed through the last mark.
  for (std::size_t i = characters.size(); i-- > 0;) {
    if (punctuationMarks_.contains(characters[i])) {
      mark = i;
      break;
    }
  }
  CommitLayerUpdate update;
  if (mark) {
    std::size_t through = 0;
    // Traced with "Hi. how": the mark is at index 2, through is 3 and rest is 4. "Hi. " is
    // committed and "how" becomes the ghost. With "Hi.how", "Hi." and an inserted space are
    // committed.
    for (std::size_t i = 0; i <= *mark; ++i) through += characters[i].size();
    std::size_t rest = through;
    std::size_t next = *mark + 1;
    while (next < characters.size() && isWhiteSpaceCharacter(characters[next])) rest += characters[next++].size();
    committedText_.append(text.substr(0, through));
    committedText_.append(rest > through ? text.substr(through, rest - through) : std::string_view(" "));
    ghostText_.assign(text.substr(rest));
    // No timer is armed on this path, so a ghost left after a mark waits for later input, an end
    // of utterance or a manual commit.
    update = makeUpdate(CommitReason::punctuation(characters[*mark]));
  } else {
    ghostText_.assign(text);
    startDebounceTimer();
    update = makeUpdate(std::nullopt);
  }
  deliver(update, lock);
  return update;
}

void PunctuationCommitLayer::appendGhostToCommitted() {
  if (ghostText_.empty()) return;
  // Keeps a space between the committed text and the ghost, as joined does.
  if (!committedText_.empty() && !endsWithWhiteSpace(committedText_)) committedText_ += ' ';
  committedText_ += ghostText_;
  ghostText_.clear();
}

// Unlike commitGhostText, this delivers an update carrying the reason even when there was no ghost
// to commit.
CommitLayerUpdate PunctuationCommitLayer::commitAll(const CommitReason& reason) {
  std::lock_guard order(deliveryMutex_);
  std::unique_lock lock(mutex_);
  invalidateDebounce();
  appendGhostToCommitted();
  CommitLayerUpdate update = makeUpdate(reason);
  deliver(update, lock);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitAll(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitAll(CommitReason::manualCommit()); }

void PunctuationCommitLayer::commitGhostText(const CommitReason& reason, std::unique_lock<std::mutex>& lock) {
  // With no ghost, nothing is delivered and the lock is released when the caller's unique_lock
  // goes.
  if (ghostText_.empty()) return;
  appendGhostToCommitted();
  deliver(makeUpdate(reason), lock);
}

void PunctuationCommitLayer::timerExpired(uint64_t generation) {
  std::lock_guard order(deliveryMutex_);
  std::unique_lock lock(mutex_);
  {
    std::lock_guard timerLock(timer_->mutex);
    // Checked again under mutex_, because a partial may have arrived after the thread's own check.
    if (timer_->generation != generation) return;
  }
  commitGhostText(CommitReason::debounceTimeout(), lock);
}

void PunctuationCommitLayer::reset() {
  std::lock_guard order(deliveryMutex_);
  std::unique_lock lock(mutex_);
  invalidateDebounce();
  committedText_.clear();
  ghostText_.clear();
  deliver(makeUpdate(std::nullopt), lock);
}

}  // namespace sonalith
