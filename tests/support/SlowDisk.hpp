#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/AtomicFile.hpp"

namespace parlune::testing {

// A disk whose sync takes its time, for every atomic write (sonalith::writeFileAtomically) while
// it exists: held, a sync waits on the writing thread until letGo() (or for 10 s at most, so a
// test that goes wrong fails instead of hanging); with a delay, every sync takes that much longer.
// Declare it after what writes through it, so that it lets go first when the test ends.
class SlowDisk {
 public:
  struct Held {};
  // Every sync waits until letGo().
  explicit SlowDisk(Held) : SlowDisk(true, {}) {}
  // Every sync takes `delay` longer.
  explicit SlowDisk(std::chrono::milliseconds delay) : SlowDisk(false, delay) {}
  ~SlowDisk() {
    letGo();
    sonalith::setFileSyncForTesting(nullptr);
  }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  void letGo() {
    {
      std::lock_guard lock(mutex());
      state().held = false;
    }
    changed().notify_all();
  }
  // Whether a sync ran (or waits) on that thread.
  bool syncedOn(std::thread::id thread) const {
    std::lock_guard lock(mutex());
    for (const auto id : state().threads)
      if (id == thread) return true;
    return false;
  }
  // Waits until a sync waits for letGo(): a write got as far as the disk. False after `timeout`.
  bool waitForAWaitingSync(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex());
    return changed().wait_for(lock, timeout, [] { return state().waiting > 0; });
  }

 private:
  SlowDisk(bool held, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex());
    state() = {held, delay, 0, {}};
    sonalith::setFileSyncForTesting(&sync);
  }
  struct State {
    bool held = false;
    std::chrono::milliseconds delay{};
    int waiting = 0;
    std::vector<std::thread::id> threads;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& changed() {
    static std::condition_variable c;
    return c;
  }
  static State& state() {
    static State s;
    return s;
  }
  static int sync(int fd) {
    std::unique_lock lock(mutex());
    state().threads.push_back(std::this_thread::get_id());
    ++state().waiting;
    changed().notify_all();
    changed().wait_for(lock, std::chrono::seconds(10), [] { return !state().held; });
    --state().waiting;
    const auto delay = state().delay;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return ::fsync(fd);
  }
};

}  // namespace parlune::testing
