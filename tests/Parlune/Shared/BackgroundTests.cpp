/*
 * Checks the contract of runInBackground and postToMain under a QCoreApplication: work runs on a
 * pool thread, while results, errors and posted closures run on the application thread, and only
 * while their receiver (a QObject, a QPointer or a weak_ptr) still lives. Tests that must control
 * timing pass their own QThreadPool and wait on it. The others spin the event loop with
 * processEventsUntil until a flag set by a handler flips. The detail::mainThreadTask test calls
 * the wrapped closure directly, to show that what the closure captured is released during the
 * call.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Parlune/Shared/Background.hpp"
#include "tests/support/EventLoop.hpp"

namespace parlune {
namespace {

using testing::processEventsUntil;

TEST(RunInBackground, WorkRunsOffTheMainThreadAndTheResultComesBackOnIt) {
  int argc = 0;
  // Each test builds its own application object; app.thread() is then the thread every handler
  // must land on.
  QCoreApplication app(argc, nullptr);
  QObject receiver;
  QThread* workThread = nullptr;
  QThread* resultThread = nullptr;
  std::optional<std::string> result;
  runInBackground(
      &receiver,
      [&] {
        workThread = QThread::currentThread();
        return std::string("done");
      },
      [&](std::string value) {
        resultThread = QThread::currentThread();
        result = std::move(value);
      });
  // The result handler runs only from the event loop, so nothing is delivered until events are
  // processed here.
  ASSERT_TRUE(processEventsUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, "done");
  EXPECT_NE(workThread, app.thread());
  EXPECT_EQ(resultThread, app.thread());
}

TEST(RunInBackground, ResultIsDroppedWhenTheReceiverIsGone) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  // A private pool lets waitForDone below prove that the work has finished.
  QThreadPool pool;
  std::atomic<bool> release{false};
  std::atomic<bool> workDone{false};
  bool delivered = false;
  auto* receiver = new QObject;
  runInBackground(
      receiver,
      [&] {
        while (!release) QThread::yieldCurrentThread();
        workDone = true;
        return 1;
      },
      [&](int) { delivered = true; }, {}, &pool);
  // The receiver goes away while the work is still blocked on release, so by the time a result
  // exists there is nothing to deliver it to.
  delete receiver;
  release = true;
  pool.waitForDone();
  ASSERT_TRUE(workDone);
  // A second job on a live receiver flushes the queue behind the dropped result.
  QObject alive;
  bool flushed = false;
  runInBackground(&alive, [] {}, [&] { flushed = true; }, {}, &pool);
  ASSERT_TRUE(processEventsUntil([&] { return flushed; }));
  EXPECT_FALSE(delivered);
}

TEST(RunInBackground, ExceptionGoesToTheErrorHandlerOnTheMainThread) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QObject receiver;
  std::string message;
  bool gotResult = false;
  QThread* errorThread = nullptr;
  // The work throws, so the result handler is skipped and the exception_ptr goes to the fourth
  // argument instead.
  runInBackground(
      &receiver, []() -> int { throw std::runtime_error("boom"); }, [&](int) { gotResult = true; },
      [&](std::exception_ptr e) {
        errorThread = QThread::currentThread();
        // Rethrowing is how the handler gets the message back out of the exception_ptr.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          message = ex.what();
        }
      });
  ASSERT_TRUE(processEventsUntil([&] { return !message.empty(); }));
  EXPECT_EQ(message, "boom");
  EXPECT_FALSE(gotResult);
  EXPECT_EQ(errorThread, app.thread());
}

TEST(PostToMain, RunsOnTheMainThreadInOrderAndOnlyForReceiversStillThere) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QObject kept;
  auto* dropped = new QObject;
  QPointer<QObject> keptHandle(&kept), droppedHandle(dropped);
  std::vector<std::string> ran;
  std::vector<QThread*> threads;
  // note builds a closure that records its label and the thread it ran on; the label is captured
  // by value, so each closure keeps its own copy.
  auto note = [&](std::string what) {
    return [&, what] {
      ran.push_back(what);
      threads.push_back(QThread::currentThread());
    };
  };
  std::thread worker([&] {
    postToMain(keptHandle, note("first"));
    postToMain(droppedHandle, note("dropped"));
    postToMain(keptHandle, note("second"));
  });
  worker.join();
  // Deleted after posting but before any event runs, so the dropped closure has to be skipped when
  // it is delivered, not when it is posted.
  delete dropped;
  postToMain(&kept, note("third"));
  ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 3; }));
  // One more pass gives any closure still queued a chance to run before the order is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  for (auto* t : threads) EXPECT_EQ(t, app.thread());
}

// Records the thread it is destroyed on.
struct Tracer {
  std::atomic<std::thread::id>* destroyedOn;
  ~Tracer() { destroyedOn->store(std::this_thread::get_id()); }
};

// Qt may let go of a queued closure on the thread that posted it, after it ran on the main
// thread; what the closure owns must not go with it there. It is given up while the closure runs,
// whether the work runs or its receiver is gone.
TEST(PostToMain, WhatTheClosureOwnsGoesWhileItRuns) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  // Each pass builds one task over a weak_ptr and one over a QPointer; in the second pass both
  // owners are gone before the tasks are called.
  for (const bool receiverAlive : {true, false}) {
    SCOPED_TRACE(receiverAlive ? "receiver alive" : "receiver gone");
    std::atomic<std::thread::id> destroyedOn{};
    auto owner = std::make_shared<char>();
    auto receiver = std::make_unique<QObject>();
    QPointer<QObject> handle(receiver.get());
    int runs = 0;
    // The Tracer lives only in the closure's capture, so its destructor shows when the task lets
    // go of that state.
    auto weakTask = detail::mainThreadTask(std::weak_ptr<void>(owner),
                                           [tracer = std::make_shared<Tracer>(&destroyedOn), &runs] { ++runs; });
    std::atomic<std::thread::id> otherDestroyedOn{};
    auto pointerTask = detail::mainThreadTask(
        handle, [tracer = std::make_shared<Tracer>(&otherDestroyedOn), &runs] { ++runs; });
    if (!receiverAlive) {
      owner.reset();
      receiver.reset();
    }
    // Called directly on this thread, standing in for the event loop delivering them.
    weakTask();
    pointerTask();
    // The closures themselves are still here, as Qt's last reference may be.
    EXPECT_EQ(runs, receiverAlive ? 2 : 0);
    EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
    EXPECT_EQ(otherDestroyedOn.load(), std::this_thread::get_id());
  }
}

TEST(PostToMain, PostedFromAnotherThreadItsStateIsDestroyedOnTheMainThread) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  auto owner = std::make_shared<char>();
  QObject receiver;
  QPointer<QObject> handle(&receiver);
  std::atomic<std::thread::id> first{}, second{}, third{};
  std::atomic<bool> delivered{false};
  std::thread worker([&] {
    // Both closures are made and posted on the worker thread, yet each Tracer must be destroyed on
    // the main thread.
    postToMain(std::weak_ptr<void>(owner), [tracer = std::make_shared<Tracer>(&first)] {});
    postToMain(handle, [tracer = std::make_shared<Tracer>(&second)] {});
  });
  worker.join();
  runInBackground(
      &receiver, [] { return 1; }, [tracer = std::make_shared<Tracer>(&third), &delivered](int) { delivered = true; });
  // Waits for all three destructions as well as delivery, since a closure's state is released
  // apart from the delivery itself.
  ASSERT_TRUE(processEventsUntil([&] { return delivered && first.load() != std::thread::id() &&
                                              second.load() != std::thread::id() &&
                                              third.load() != std::thread::id(); }));
  EXPECT_EQ(first.load(), std::this_thread::get_id());
  EXPECT_EQ(second.load(), std::this_thread::get_id());
  EXPECT_EQ(third.load(), std::this_thread::get_id());
}

TEST(RunInBackground, WorkNobodyWaitsForRunsOffTheMainThreadAndMayThrow) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QThreadPool pool;
  std::atomic<QThread*> workThread{nullptr};
  // The form without a receiver takes no handlers; an exception thrown by its work must not escape
  // the pool.
  runInBackground([] { throw std::runtime_error("ignored"); }, &pool);
  runInBackground([&] { workThread = QThread::currentThread(); }, &pool);
  pool.waitForDone();
  EXPECT_NE(workThread.load(), nullptr);
  EXPECT_NE(workThread.load(), app.thread());
}

}  // namespace
}  // namespace parlune
