/*
 * Runs posted jobs one at a time on its own jthread, sharing one mutex, a three-state flag and the
 * pending job between caller and worker. post() stores the job, marks it posted and wakes loop().
 * finish() and cancel() take back a job that is still posted, running it or dropping it on the
 * caller's thread. Otherwise they block on done_ until loop() has run the job and set the state
 * back to idle.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualLookAhead.hpp"

#include <utility>

namespace sonalith {

NemotronLookAheadWorker::NemotronLookAheadWorker() : thread_([this](std::stop_token stop) { loop(stop); }) {}

NemotronLookAheadWorker::~NemotronLookAheadWorker() { cancel(); }

void NemotronLookAheadWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    state_ = State::posted;
  }
  wake_.notify_one();
}

void NemotronLookAheadWorker::finish() {
  std::unique_lock lock(mutex_);
  if (state_ == State::posted) {
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    state_ = State::idle;
    lock.unlock();
    job();
    return;
  }
  done_.wait(lock, [&] { return state_ == State::idle; });
}

void NemotronLookAheadWorker::cancel() {
  std::unique_lock lock(mutex_);
  if (state_ == State::posted) {
    job_ = nullptr;
    state_ = State::idle;
    return;
  }
  done_.wait(lock, [&] { return state_ == State::idle; });
}

void NemotronLookAheadWorker::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The stop-aware wait returns false only once a stop is requested, which the jthread's
    // destructor does after ~NemotronLookAheadWorker has run cancel().
    if (!wake_.wait(lock, stop, [&] { return state_ == State::posted; })) return;  // stopping
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    state_ = State::running;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    state_ = State::idle;
    done_.notify_all();
  }
}

}  // namespace sonalith
