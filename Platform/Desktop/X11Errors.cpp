#include "Platform/Desktop/X11Errors.hpp"

#include <mutex>

namespace platform::x11errors {
namespace {

// Requests under a Scope run on the main thread; one active scope at a time.
thread_local Display* scopeDisplay = nullptr;
thread_local unsigned long scopeSerial = 0;
thread_local bool scopeFailed = false;

int onError(Display* display, XErrorEvent* event) {
  if (display == scopeDisplay && event->serial >= scopeSerial) scopeFailed = true;
  return 0;
}

}  // namespace

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&onError); });
}

Scope::Scope(Display* display) : display_(display), firstSerial_(NextRequest(display)) {
  installOnce();
  scopeDisplay = display;
  scopeSerial = firstSerial_;
  scopeFailed = false;
}

Scope::~Scope() { scopeDisplay = nullptr; }

bool Scope::failed() {
  XSync(display_, False);
  return scopeFailed;
}

}  // namespace platform::x11errors
