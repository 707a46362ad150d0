#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace sonalith {

// One thread that runs submitted work one piece at a time, in order. Work still queued when the
// queue is destroyed runs first. Work must not throw.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs `work` on the queue and waits for it; its result or exception comes back. Never call it
  // from the queue's own thread.
  template <typename F>
  auto sync(F work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    async([task] { (*task)(); });
    return future.get();
  }
  // Returns once everything queued before has run; at once on the queue's own thread.
  void flush() {
    if (!isCurrent()) sync([] {});
  }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& name() const { return name_; }

 private:
  void run();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sonalith
