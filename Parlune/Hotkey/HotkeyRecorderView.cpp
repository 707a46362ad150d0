/*
 * Backs the hotkey recorder. While monitoring, it follows modifier changes inside the application,
 * keeps the largest combination held during one press as peak_, and makes that the capture once
 * every key is released; other keys are refused with a message. Shown keys, problem text and
 * whether the capture can be used all derive from heldFlags_, captured_ and message_, and each
 * change is announced by changed(). finish_ receives the capture, the default, or nothing on
 * cancel.
 */
#include "Parlune/Hotkey/HotkeyRecorderView.hpp"

#include "Parlune/Hotkey/HotkeyKeycaps.hpp"
#include "Platform/Desktop/ApplicationKeyMonitor.hpp"

namespace parlune {
namespace {

// Shift, control, option, command and fn.
constexpr uint64_t kModifierMask = 0x9E0000;

}  // namespace

HotkeyRecorderView::HotkeyRecorderView(Hotkey current, Finish finish, QObject* parent)
    : QObject(parent), current_(current), finish_(std::move(finish)) {}

HotkeyRecorderView::~HotkeyRecorderView() = default;

void HotkeyRecorderView::startMonitoring() {
  // Calling this again does nothing; stopMonitoring destroys the monitor to end delivery.
  if (monitor_) return;
  monitor_ = std::make_unique<platform::ApplicationKeyMonitor>([this](const platform::KeyboardEvent& e) { return handle(e); });
}

void HotkeyRecorderView::stopMonitoring() { monitor_.reset(); }

void HotkeyRecorderView::resetToDefault() {
  if (finish_) finish_(Hotkey::defaultValue());
}

void HotkeyRecorderView::cancel() {
  if (finish_) finish_(std::nullopt);
}

void HotkeyRecorderView::useShortcut() {
  if (!canUseShortcut()) return;
  if (finish_) finish_(captured_);
}

bool HotkeyRecorderView::handle(const platform::KeyboardEvent& event) {
  switch (event.type) {
    case platform::KeyboardEventType::keyDown: return keyDown(event.keyCode);
    case platform::KeyboardEventType::flagsChanged: record(event.flags); return false;
    default: return false;
  }
}

bool HotkeyRecorderView::keyDown(int64_t keyCode) {
  // A non-modifier key, or Escape or Return while modifiers are held, discards the capture and is
  // swallowed.
  if (heldFlags_ != 0 || (keyCode != platform::keyCodes::escape && keyCode != platform::keyCodes::returnKey)) {
    message_ = kOnlyModifiers;
    captured_.reset();
    emit changed();
    return true;
  }
  return false;  // Escape and Return go on to Cancel and Use Shortcut
}

void HotkeyRecorderView::record(uint64_t flags) {
  // heldFlags_ stays 0 unless a modifier bit is among the flags, so later checks treat 0 as
  // nothing held.
  heldFlags_ = (flags & kModifierMask) ? flags : 0;
  const auto hotkey = Hotkey::fromRawFlags(flags);
  if (!hotkey) {
    // When all keys are released, the peak of the press becomes the capture.
    if (peak_) {
      captured_ = peak_;
      peak_.reset();
    }
  } else {
    // The first report of a new press clears the earlier message.
    if (!peak_) message_.reset();
    // A smaller set while keys are released keeps the peak, and an equal-sized one replaces it.
    // Example: Ctrl, then Ctrl+Alt, then Ctrl alone, then nothing captures Ctrl+Alt.
    if (!peak_ || hotkey->keycaps().size() >= peak_->keycaps().size()) peak_ = hotkey;
  }
  emit changed();
}

std::optional<Hotkey> HotkeyRecorderView::shown() const {
  // During a press the live combination is shown; otherwise the capture is shown.
  if (heldFlags_ != 0) {
    if (auto h = Hotkey::fromRawFlags(heldFlags_)) return h;
  }
  return captured_;
}

std::optional<std::string> HotkeyRecorderView::problem() const {
  if (message_) return message_;
  // A new press is replacing the capture: its fault no longer stands beside the keys held.
  if (heldFlags_ != 0) return std::nullopt;
  if (captured_) return captured_->problem();
  return std::nullopt;
}

// The capture is usable only once every key is up and it has no problem.
bool HotkeyRecorderView::canUseShortcut() const { return captured_ && !problem() && heldFlags_ == 0; }

bool HotkeyRecorderView::showsFunctionKeyWarning() const {
  return !problem() && captured_ && captured_->modifiers == Hotkey::Modifiers::fn && Hotkey::systemUsesFunctionKey();
}

QString HotkeyRecorderView::hint() const {
  return QString::fromStdString("Use modifier keys only: Ctrl, Alt, Shift or Super. Currently " + current_.symbols() + ".");
}

QString HotkeyRecorderView::resetTitle() const {
  return QString::fromStdString("Reset to " + Hotkey::defaultValue().symbols());
}

QVariantList HotkeyRecorderView::shownKeycaps() const {
  const auto h = shown();
  // Nothing to show gives an empty list; the caps are lit by the keys held now.
  return h ? keycapList(*h, heldFlags_) : QVariantList();
}

QString HotkeyRecorderView::problemText() const {
  const auto p = problem();
  return p ? QString::fromStdString(*p) : QString();
}

}  // namespace parlune
