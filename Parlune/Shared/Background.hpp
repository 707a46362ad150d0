#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace parlune {

namespace detail {

// The closure that postToMain queues. Qt may drop the last reference to a queued closure on the
// thread that posted it, after it ran here; so it gives up what it owns while it runs, and that
// is destroyed on the main thread, where it ran.
template <typename Guard>
auto mainThreadTask(Guard guard, std::function<void()> work) {
  return [guard = std::move(guard), work = std::move(work)]() mutable {
    std::function<void()> owned;
    owned.swap(work);
    const Guard kept = std::move(guard);
    if constexpr (std::is_same_v<Guard, std::weak_ptr<void>>) {
      if (kept.lock()) owned();
    } else {
      if (kept) owned();
    }
  };
}

}  // namespace detail

// Queues `work` on the main thread from any thread; it runs only while `alive` still has an
// owner there (the "held weakly" of callbacks whose receiver is not a QObject). What `work` owns
// is destroyed on the main thread, whether it ran or not.
inline void postToMain(std::weak_ptr<void> alive, std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), detail::mainThreadTask(std::move(alive), std::move(work)),
                            Qt::QueuedConnection);
}

// The same for a QObject receiver: dropped when the receiver is gone by then. Posted to the
// application object, so it keeps its place among the results of runInBackground. From another
// thread pass a QPointer made on the receiver's thread; a raw pointer may dangle there.
template <typename T>
void postToMain(QPointer<T> receiver, std::function<void()> work) {
  QMetaObject::invokeMethod(QCoreApplication::instance(),
                            detail::mainThreadTask(std::move(receiver), std::move(work)), Qt::QueuedConnection);
}
inline void postToMain(QObject* receiver, std::function<void()> work) {
  postToMain(QPointer<QObject>(receiver), std::move(work));
}

// Runs `work` on a pool thread when nobody waits for its outcome; an exception is dropped.
inline void runInBackground(std::function<void()> work, QThreadPool* pool = QThreadPool::globalInstance()) {
  pool->start([work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
  });
}

// Runs `work` on a pool thread and hands its result to `onResult` on the thread of
// `receiver` (the main thread for every application object). When the receiver is gone by
// then, the result is dropped: the receiver is held weakly. Receivers live on the main thread. An exception thrown by `work`
// goes to `onError` the same way (or is dropped when there is none).
//
//   runInBackground(this, [path] { return loadStore(path); },
//                   [this](Store store) { apply(std::move(store)); });
template <typename Work, typename OnResult>
void runInBackground(QObject* receiver, Work work, OnResult onResult,
                     std::function<void(std::exception_ptr)> onError = {},
                     QThreadPool* pool = QThreadPool::globalInstance()) {
  using Result = std::invoke_result_t<Work&>;
  // The guard is only looked at on the main thread, where receivers are destroyed.
  QPointer<QObject> guard(receiver);
  auto task = [guard, work = std::move(work), onResult = std::move(onResult), onError = std::move(onError)]() mutable {
    std::exception_ptr failure;
    auto result = std::make_shared<std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>>>();
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
        result->emplace(true);
      } else {
        result->emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // As in postToMain: what the delivery owns goes with it on the main thread.
    auto deliver = [guard, onResult = std::move(onResult), onError = std::move(onError), failure, result]() mutable {
      auto handler = std::move(onResult);
      std::function<void(std::exception_ptr)> errorHandler;
      errorHandler.swap(onError);
      auto outcome = std::move(result);
      auto error = std::exchange(failure, nullptr);
      if (!guard) return;
      if (error) {
        if (errorHandler) errorHandler(error);
      } else if constexpr (std::is_void_v<Result>) {
        handler();
      } else {
        handler(std::move(**outcome));
      }
    };
    // Posted to the application object, which outlives every receiver; the guard decides there.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(deliver), Qt::QueuedConnection);
  };
  // QThreadPool takes std::function, which must be copyable; share the move-only parts.
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  pool->start([shared] { (*shared)(); });
}

}  // namespace parlune
