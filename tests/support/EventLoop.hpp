#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace parlune::testing {

// Runs the calling thread's Qt events until `done` holds or `milliseconds` have passed; tells
// whether `done` holds in the end.
inline bool processEventsUntil(const std::function<bool()>& done, int milliseconds = 30000) {
  QDeadlineTimer deadline(milliseconds);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace parlune::testing
