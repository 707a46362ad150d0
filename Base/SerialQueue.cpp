/*
 * Runs queued functions one at a time on a single worker thread. async appends to a deque guarded
 * by the mutex and wakes the worker, which pops work in order. The destructor sets stopping and
 * joins.
 */
#include "Base/SerialQueue.hpp"

#include <pthread.h>

namespace sonalith {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
  // Thread names are limited to 15 characters.
  pthread_setname_np(thread_.native_handle(), name_.substr(name_.size() > 15 ? name_.size() - 15 : 0).c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      // The worker returns only when it is stopping and the deque is empty, so queued work drains
      // first.
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs outside the lock, so work may queue more work.
    work();
  }
}

}  // namespace sonalith
