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

PasteTarget::Window PasteTarget::frontWindow(const platform::RunningApplication& application,
                                             const InsertionServices& services) {
  // The window is read first: had focus moved on before the application was looked at, the later
  // check finds another window and nothing is pasted.
  auto window = services.workspace->activeWindow();
  if (!window || !isFrontmost(application, services)) return std::nullopt;
  return window;
}

void PasteTarget::waitUntilFrontmost(const platform::RunningApplication& application, Duration timeout,
                                     const InsertionServices& services, std::function<void(Window)> done) {
  auto deadline = services.scheduler->now() + timeout;
  auto poll = std::make_shared<std::function<void()>>();
  // The poll holds itself only through the scheduled work, so it goes away once it has answered.
  std::weak_ptr<std::function<void()>> weakPoll = poll;
  *poll = [application, deadline, services, done = std::move(done), weakPoll] {
    if (services.scheduler->now() >= deadline) {
      done(frontWindow(application, services));
      return;
    }
    if (auto window = frontWindow(application, services)) {
      done(window);
      return;
    }
    if (services.workspace->isTerminated(application.processID)) {
      done(std::nullopt);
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
                               std::function<void(Window)> done) {
  if (services.workspace->isTerminated(application.processID)) {
    done(std::nullopt);
    return;
  }
  if (auto window = frontWindow(application, services)) {
    done(window);
    return;
  }
  // The window found in front is handed on after the pause; the inserter checks it again
  // just before the keystroke.
  auto settleThen = [services](Window window, std::function<void(Window)> done) {
    services.scheduler->schedule(kSettle, [window, done = std::move(done)] { done(window); });
  };
  services.workspace->activate(application.processID);
  waitUntilFrontmost(application, kFirstWait, services,
                     [application, services, done = std::move(done), settleThen](Window window) mutable {
                       if (window) {
                         settleThen(window, std::move(done));
                         return;
                       }
                       // The window manager ignored the request: raise and focus it ourselves.
                       services.workspace->forceFront(application.processID);
                       waitUntilFrontmost(application, kSecondWait, services,
                                          [done = std::move(done), settleThen](Window window) mutable {
                                            if (window) settleThen(window, std::move(done));
                                            else done(std::nullopt);
                                          });
                     });
}

}  // namespace parlune
