#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace sonalith {

// The thread that runs a recognizer's look-ahead (the next chunk's mel and encoder) beside the
// chunk being decoded, one job at a time. A job the thread has not started by the time the caller
// needs its result is taken back and run by the caller, so on a busy machine the caller never
// waits for the thread to be given a core.
class NemotronLookAheadWorker {
 public:
  NemotronLookAheadWorker();
  // Drops a job not started and waits for a running one.
  ~NemotronLookAheadWorker();
  NemotronLookAheadWorker(const NemotronLookAheadWorker&) = delete;
  NemotronLookAheadWorker& operator=(const NemotronLookAheadWorker&) = delete;

  // Hands `job` (which must not throw) to the thread; the one before must have been settled by
  // finish() or cancel().
  void post(std::function<void()> job);
  // Returns once the job has run: on the calling thread unless the worker had started it.
  void finish();
  // Drops the job if the worker has not started it, else waits for it.
  void cancel();

 private:
  enum class State { idle, posted, running };
  void loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  State state_ = State::idle;
  std::function<void()> job_;
  std::jthread thread_;  // last: stopped and joined before the fields above go
};

}  // namespace sonalith
