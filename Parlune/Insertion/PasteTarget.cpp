#include "Parlune/Insertion/PasteTarget.hpp"

#include <memory>

namespace parlune {

using namespace std::chrono_literals;

namespace {
constexpr auto kPollInterval = 20ms;
constexpr auto kFirstWait = 300ms;
constexpr auto kSecondWait = 500ms;
constexpr auto kSettle = 100ms;
}  // namespace

bool PasteTarget::isFrontmost(const platform::RunningApplication& application, const InsertionServices& services) {
  auto front = services.workspace->frontmostApplication();
  return front && front->processID == application.processID;
}

void PasteTarget::waitUntilFrontmost(const platform::RunningApplication& application, Duration timeout,
                                     const InsertionServices& services, std::function<void(bool)> done) {
  auto deadline = services.scheduler->now() + timeout;
  auto poll = std::make_shared<std::function<void()>>();
  // The poll holds itself only through the scheduled work, so it goes away once it has answered.
  std::weak_ptr<std::function<void()>> weakPoll = poll;
  *poll = [application, deadline, services, done = std::move(done), weakPoll] {
    if (services.scheduler->now() >= deadline) {
      done(isFrontmost(application, services));
      return;
    }
    if (isFrontmost(application, services)) {
      done(true);
      return;
    }
    if (services.workspace->isTerminated(application.processID)) {
      done(false);
      return;
    }
    if (auto self = weakPoll.lock())
      services.scheduler->schedule(kPollInterval, [self] { (*self)(); });
  };
  // The first look is at once, as in a loop that checks before it sleeps.
  auto first = poll;
  (*first)();
}

void PasteTarget::bringToFront(const platform::RunningApplication& application, const InsertionServices& services,
                               std::function<void(bool)> done) {
  if (services.workspace->isTerminated(application.processID)) {
    done(false);
    return;
  }
  if (isFrontmost(application, services)) {
    done(true);
    return;
  }
  auto settleThen = [services](std::function<void(bool)> done) {
    services.scheduler->schedule(kSettle, [done = std::move(done)] { done(true); });
  };
  services.workspace->activate(application.processID);
  waitUntilFrontmost(application, kFirstWait, services,
                     [application, services, done = std::move(done), settleThen](bool front) mutable {
                       if (front) {
                         settleThen(std::move(done));
                         return;
                       }
                       // The window manager ignored the request: raise and focus it ourselves.
                       services.workspace->forceFront(application.processID);
                       waitUntilFrontmost(application, kSecondWait, services,
                                          [done = std::move(done), settleThen](bool front) mutable {
                                            if (front) settleThen(std::move(done));
                                            else done(false);
                                          });
                     });
}

}  // namespace parlune
