// The worker pool shares every chunk out exactly once among at most the threads asked for, and a
// task for everyone still reaches the workers that narrow jobs left asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/WorkerPool.hpp"

namespace {

using platform::lm::WorkerPool;

TEST(WorkerPool, ParallelForCoversEveryItemOnceWithinItsWidth) {
  WorkerPool pool(4);
  struct Case {
    int width, allowed;
  };
  for (const Case c : {Case{0, 4}, Case{1, 1}, Case{2, 2}, Case{4, 4}, Case{9, 4}}) {
    const std::size_t count = 1000;
    std::vector<std::atomic<int>> hits(count);
    std::atomic<int> highestThread{0};
    for (int round = 0; round < 20; ++round) {
      pool.parallelFor(
          count, 7,
          [&](std::size_t begin, std::size_t end, int thread) {
            for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
            int seen = highestThread.load();
            while (thread > seen && !highestThread.compare_exchange_weak(seen, thread)) {
            }
          },
          c.width);
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 20) << "width " << c.width << " item " << i;
    EXPECT_LT(highestThread.load(), c.allowed) << "width " << c.width;

    // Every thread runs a task for everyone, asleep or not.
    std::vector<std::atomic<int>> ran(4);
    pool.run([&](int thread) { ran[static_cast<std::size_t>(thread)].fetch_add(1); });
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ran[static_cast<std::size_t>(t)].load(), 1) << "width " << c.width << " thread " << t;
  }
}

TEST(WorkerPool, DecodeUsesHalfThePoolUnlessTold) {
  struct Case {
    int threads, decodeThreads, expected;
  };
  for (const Case c : {Case{4, 0, 2}, Case{1, 0, 1}, Case{3, 0, 1}, Case{4, 3, 3}, Case{4, 9, 4}}) {
    platform::CpuLanguageModelRuntime runtime({.threads = c.threads, .decodeThreads = c.decodeThreads});
    EXPECT_EQ(runtime.threadCount(), c.threads);
    EXPECT_EQ(runtime.decodeThreadCount(), c.expected) << c.threads << " threads, " << c.decodeThreads << " asked";
  }
}

}  // namespace
