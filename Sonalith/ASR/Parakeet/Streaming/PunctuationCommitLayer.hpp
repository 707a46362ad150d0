#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace sonalith {

// Why text was committed; two punctuation reasons are equal when their marks are.
struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
  Kind kind;
  std::string character;  // the mark (one user-perceived character) for punctuation, else empty

  static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
  static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
  static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
  static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
  bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  std::string totalText;
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

// Splits a live recognizer's partial transcripts into committed text, which no longer changes,
// and a ghost tail that may. Text is committed through the last punctuation mark, at an end of
// utterance, on request, or after a quiet period without new text. An actor: every operation is
// safe from any thread; updates reach the callback in the order they were made, outside the lock.
class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
 public:
  // How the quiet-period timer sleeps: on `cv` with `lock` held (it guards the timer state), for
  // `timeout` or until `invalidated()` holds, whichever comes first; the lock is held again on
  // return. Tests put in a wait that returns when they say.
  using DebounceWait = std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                          std::chrono::nanoseconds timeout, const std::function<bool()>& invalidated)>;
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  struct Options {
    double debounceTimeout = 1.0;  // seconds; finite and not negative
    std::set<std::string> punctuationMarks{".", "!", "?"};
    bool commitOnTimeout = true;
    DebounceWait wait;  // empty: a real wait against steady_clock
  };

  // Throws std::invalid_argument for a quiet period that is NaN, infinite or negative.
  static std::shared_ptr<PunctuationCommitLayer> create(Options options);
  static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout);
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // The newest partial text of the part of the transcript that follows what has been committed.
  CommitLayerUpdate processPartialText(std::string_view text);
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  void reset();
  void setUpdateCallback(UpdateCallback callback);

 private:
  struct Timer;
  struct Passkey {};

 public:
  PunctuationCommitLayer(Passkey, Options options);

 private:
  CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
  void invalidateDebounce();
  void startDebounceTimer();
  void commitGhostText(const CommitReason& reason, std::unique_lock<std::mutex>& lock);
  void appendGhostToCommitted();
  CommitLayerUpdate commitAll(const CommitReason& reason);
  // Sends an update made under `lock` and lets the lock go first.
  void deliver(const CommitLayerUpdate& update, std::unique_lock<std::mutex>& lock);
  void timerExpired(uint64_t generation);

  const double debounceTimeout_;
  const std::set<std::string> punctuationMarks_;
  const bool commitOnTimeout_;

  mutable std::mutex mutex_;
  std::string committedText_;
  std::string ghostText_;
  UpdateCallback updateCallback_;
  // Held while an update is handed out, so updates arrive in order; recursive for a callback
  // that calls the layer again.
  std::recursive_mutex deliveryMutex_;

  std::shared_ptr<Timer> timer_;
  std::thread timerThread_;
};

}  // namespace sonalith
