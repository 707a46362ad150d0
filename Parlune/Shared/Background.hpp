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

// Queues `work` on the main thread from any thread; it runs only while `alive` still has an
// owner there (the "held weakly" of callbacks whose receiver is not a QObject).
inline void postToMain(std::weak_ptr<void> alive, std::function<void()> work) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [alive = std::move(alive), work = std::move(work)] {
        if (alive.lock()) work();
      },
      Qt::QueuedConnection);
}

// The same for a QObject receiver: dropped when the receiver is gone by then. Posted to the
// application object, so it keeps its place among the results of runInBackground. From another
// thread pass a QPointer made on the receiver's thread; a raw pointer may dangle there.
template <typename T>
void postToMain(QPointer<T> receiver, std::function<void()> work) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [receiver = std::move(receiver), work = std::move(work)] {
        if (receiver) work();
      },
      Qt::QueuedConnection);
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
    auto deliver = [guard, onResult = std::move(onResult), onError = std::move(onError), failure, result]() mutable {
      if (!guard) return;
      if (failure) {
        if (onError) onError(failure);
      } else if constexpr (std::is_void_v<Result>) {
        onResult();
      } else {
        onResult(std::move(**result));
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
