#include "Platform/Desktop/ApplicationKeyMonitor.hpp"

#include <QCoreApplication>
#include <QKeyEvent>

#include <X11/keysym.h>

#include <algorithm>

namespace platform {
namespace {

// Enough for the keys of a few chords on their way through a slow filter.
constexpr std::size_t kMaxKeptBack = 16;

bool isKey(QEvent::Type type) { return type == QEvent::KeyPress || type == QEvent::KeyRelease; }

// The keysym of a modifier key; Qt platforms without native key data (offscreen) give only
// the Qt key, which then counts as the left-hand one.
unsigned long modifierKeysym(const QKeyEvent& e) {
  if (const quint32 native = e.nativeVirtualKey(); native != 0 && ModifierTracker::isModifier(native)) return native;
  switch (e.key()) {
    case Qt::Key_Shift: return XK_Shift_L;
    case Qt::Key_Control: return XK_Control_L;
    case Qt::Key_Alt: return XK_Alt_L;
    case Qt::Key_AltGr: return XK_ISO_Level3_Shift;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return XK_Super_L;
    case Qt::Key_Super_R: return XK_Super_R;
    default: return 0;
  }
}

int64_t keyCodeOf(const QKeyEvent& e) {
  switch (e.key()) {
    case Qt::Key_Escape: return keyCodes::escape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return keyCodes::returnKey;
    default: return keyCodes::otherBase + e.nativeScanCode();
  }
}

}  // namespace

// The application's filters are done with the event once it reaches the window's own ones.
class ApplicationKeyMonitor::Passed final : public QObject {
 public:
  explicit Passed(ApplicationKeyMonitor& monitor) : monitor_(monitor) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (monitor_.passing_ && monitor_.passing_->event == event) monitor_.passing_.reset();
    return false;
  }

 private:
  ApplicationKeyMonitor& monitor_;
};

ApplicationKeyMonitor::ApplicationKeyMonitor(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), passed_(std::make_unique<Passed>(*this)) {
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

ApplicationKeyMonitor::~ApplicationKeyMonitor() {
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  for (const auto& window : windows_)
    if (window) window->removeEventFilter(passed_.get());
}

bool ApplicationKeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  // Key events reach a top-level window first and are then passed to its items; looking at
  // the window alone sees each key once.
  if (!watched->isWindowType()) return false;
  // A filter installed on the application while its filters run goes in front of them, so the
  // ones after it (this one) are handed the same event again before it reaches the window.
  if (passing_ && *passing_ == passingOf(event)) return false;
  // The key let through last never reached its window: a filter after this one kept it.
  if (passing_ && passing_->spontaneous && isKey(passing_->type)) {
    keptBack_.push_back({passing_->type, passing_->key});
    if (keptBack_.size() > kMaxKeptBack) keptBack_.pop_front();
  }
  passing_.reset();
  if (std::find(windows_.begin(), windows_.end(), watched) == windows_.end()) {
    std::erase_if(windows_, [](const QPointer<QObject>& window) { return window.isNull(); });
    windows_.emplace_back(watched);
    watched->installEventFilter(passed_.get());
  }
  // The handler may end this monitor.
  const QPointer<ApplicationKeyMonitor> self(this);
  const bool swallowed = handle(event);
  if (swallowed || !self) return swallowed;
  passing_ = passingOf(event);
  return false;
}

ApplicationKeyMonitor::Passing ApplicationKeyMonitor::passingOf(const QEvent* event) {
  Passing passing{event, event->type(), event->spontaneous()};
  if (isKey(passing.type)) {
    const auto& key = static_cast<const QKeyEvent&>(*event);
    passing.key = key.key();
    passing.scanCode = key.nativeScanCode();
    passing.timestamp = key.timestamp();
  }
  return passing;
}

bool ApplicationKeyMonitor::isHandedOver(const QKeyEvent& key) {
  // A copy carries neither the window system's mark nor its key data.
  if (key.spontaneous() || key.nativeScanCode() != 0 || key.nativeVirtualKey() != 0) return false;
  const auto kept = std::find_if(keptBack_.begin(), keptBack_.end(),
                                 [&](const Key& k) { return k.type == key.type() && k.key == key.key(); });
  if (kept == keptBack_.end()) return false;
  // The ones before it were dropped on the way: no copy of them comes any more.
  keptBack_.erase(keptBack_.begin(), kept + 1);
  return true;
}

bool ApplicationKeyMonitor::handle(QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::WindowDeactivate) {
    // Releases that happen in another window never arrive; start from nothing held.
    if (modifiers_.flags() != 0) {
      modifiers_.clear();
      handler_({KeyboardEventType::flagsChanged, 0, 0});
    }
    return false;
  }
  if (!isKey(type)) return false;
  const auto& key = static_cast<const QKeyEvent&>(*event);
  if (isHandedOver(key)) return false;
  const bool press = type == QEvent::KeyPress;
  if (const unsigned long sym = modifierKeysym(key)) {
    if (key.isAutoRepeat()) return false;
    const bool changed = press ? modifiers_.press(sym) : modifiers_.release(sym);
    if (changed) handler_({KeyboardEventType::flagsChanged, modifiers_.flags(), 0});
    return false;
  }
  if (!press) return false;
  return handler_({KeyboardEventType::keyDown, modifiers_.flags(), keyCodeOf(key)});
}

}  // namespace platform
