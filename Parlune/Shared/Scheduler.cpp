#include "Parlune/Shared/Scheduler.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace parlune {

void Scheduler::Handle::cancel() {
  if (!state_ || state_->done || state_->cancelled) return;
  state_->cancelled = true;
  if (auto onCancel = std::move(state_->onCancel)) onCancel();
}

bool Scheduler::Handle::isPending() const { return state_ && !state_->done && !state_->cancelled; }

struct QtScheduler::Impl {
  // Parent of every timer, so that destroying the scheduler stops them all.
  QObject owner;
};

QtScheduler::QtScheduler() : impl_(std::make_unique<Impl>()) {}
QtScheduler::~QtScheduler() = default;

namespace {

int toMilliseconds(Scheduler::Duration d) {
  using namespace std::chrono;
  if (d <= Scheduler::Duration::zero()) return 0;
  // Round up so a timer never fires before its delay has passed.
  const auto ms = duration_cast<milliseconds>(d + milliseconds(1) - nanoseconds(1)).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

Scheduler::Handle start(QObject* owner, Scheduler::Duration delay, std::function<void()> work, bool repeating) {
  auto state = std::make_shared<Scheduler::Handle::State>();
  auto* timer = new QTimer(owner);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeating);
  timer->setInterval(toMilliseconds(delay));
  // The timer keeps the state alive, so work whose handle was dropped still runs.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, s = state, work = std::move(work), repeating] {
    if (s->cancelled) {
      timer->deleteLater();
      return;
    }
    if (!repeating) {
      s->done = true;
      s->onCancel = nullptr;
      timer->deleteLater();
    }
    work();
  });
  // The timer object is owned by the scheduler; cancelling stops and frees it.
  QPointer<QTimer> guard(timer);
  state->onCancel = [guard] {
    if (guard) {
      guard->stop();
      guard->deleteLater();
    }
  };
  timer->start();
  return Scheduler::Handle(state);
}

}  // namespace

Scheduler::Handle QtScheduler::schedule(Duration delay, std::function<void()> work) {
  return start(&impl_->owner, delay, std::move(work), false);
}

Scheduler::Handle QtScheduler::scheduleRepeating(Duration interval, std::function<void()> work) {
  return start(&impl_->owner, std::max(interval, Duration(std::chrono::milliseconds(1))), std::move(work), true);
}

QtScheduler& QtScheduler::main() {
  static QtScheduler* instance = new QtScheduler();  // lives until the process ends
  return *instance;
}

}  // namespace parlune
