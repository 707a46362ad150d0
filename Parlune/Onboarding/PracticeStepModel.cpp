/*
 * Presents the practice page by recomputing every value it shows from the controller and the held
 * modifier flags, then comparing the result with the last snapshot so `changed()` fires only when
 * something visible differs. Controller notifications and the key monitor's flag events both lead
 * into `refresh()`. `shown()` and `hidden()` bracket a visit: `shown()` records the
 * completed-dictation count as a baseline and creates the monitor, and `hidden()` deletes it.
 * Success means the controller's count has risen above that baseline.
 */
#include "Parlune/Onboarding/PracticeStepModel.hpp"

#include <QPointer>
#include <QVariantMap>

#include "Parlune/Dictation/DictationController.hpp"
#include "Parlune/Hotkey/HotkeyKeycaps.hpp"
#include "Platform/Desktop/ApplicationKeyMonitor.hpp"

namespace parlune {
namespace {

constexpr const char* kWarning = "exclamationmark.triangle.fill";

QString hotkeySymbols(const DictationController& controller) {
  return QString::fromStdString(controller.hotkey().symbols());
}

QVariantMap tip(const char* symbol, const QString& text) {
  return {{"symbol", QString::fromLatin1(symbol)}, {"text", text}};
}

}  // namespace

struct PracticeStepModel::Snapshot {
  QString title, subtitle;
  bool success = false;
  Status status;
  QVariantList tips, caps;
  bool active = false;
  bool operator==(const Snapshot&) const = default;
};

PracticeStepModel::PracticeStepModel(DictationController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  // Seeded with the state at construction, so the first `refresh()` compares against it and
  // construction itself emits nothing.
  last_ = std::make_unique<Snapshot>(snapshot());
  // The closure holds a QPointer, so a notification arriving after this object is gone does
  // nothing; the destructor also removes the observer.
  observer_ = controller_.addObserver([self = QPointer<PracticeStepModel>(this)] {
    if (self) self->refresh();
  });
}

PracticeStepModel::~PracticeStepModel() { controller_.removeObserver(observer_); }

void PracticeStepModel::shown() {
  // Deleting any earlier monitor lets a repeated `shown()` start a new visit with a single
  // monitor; deleting null does nothing.
  delete monitor_;
  // The baseline for `success()`: with 5 dictations completed now, the page reports success once
  // the count reaches 6.
  startingCount_ = controller_.completedDictations();
  heldFlags_ = 0;
  monitor_ = new platform::ApplicationKeyMonitor(
      [this](const platform::KeyboardEvent& event) {
        // Only modifier-flag changes are tracked; they replace the held flags that light the caps.
        if (event.type == platform::KeyboardEventType::flagsChanged) {
          heldFlags_ = event.flags;
          refresh();
        }
        return false;
      },
      this);
  refresh();
  emit boxFocusRequested();
}

void PracticeStepModel::hidden() {
  delete monitor_;
  // Nulled so `active()` turns false and a later `shown()` or `hidden()` does not delete it twice.
  monitor_ = nullptr;
  refresh();
}

bool PracticeStepModel::success() const { return startingCount_ < controller_.completedDictations(); }

QString PracticeStepModel::title() const {
  return QString::fromUtf8(success() ? kSuccessTitle : kTryTitle);
}

QString PracticeStepModel::subtitle() const {
  if (success()) return QString::fromUtf8(kSuccessSubtitle);
  return QStringLiteral("Click in the box, hold ") + hotkeySymbols(controller_) +
         QString::fromUtf8(", say \u201CHello, this is my first dictation\u201D, then let go.");
}

PracticeStepModel::Status PracticeStepModel::status() const {
  using Kind = dictation::ModelState::Kind;
  auto& permissions = controller_.permissions();
  // The checks run in order and the first unmet one wins; for example, a missing grant with no
  // model downloaded shows only "Allow both permissions first".
  if (!permissions.microphoneGranted() || !permissions.accessibilityGranted())
    return {"Allow both permissions first", kWarning, Tone::orange};
  if (!controller_.hotkeyAvailable())
    return {QString::fromUtf8("Hotkey unavailable \u2014 quit and reopen Parlune"), kWarning, Tone::orange};
  const auto model = controller_.speechModel().state();
  if (model.kind == Kind::idle) return {"Download the speech model first", kWarning, Tone::orange};
  // A failed model will not finish loading: say why instead of asking the user to wait.
  if (model.kind == Kind::failed) {
    const QString message = QString::fromStdString(model.message);
    return {message.isEmpty() ? QStringLiteral("The speech model could not be loaded") : message, kWarning,
            Tone::orange};
  }
  // Any model state other than idle, failed or ready is reported as still loading.
  if (model.kind != Kind::ready) return {QString::fromUtf8("Speech model still loading\u2026"), "arrow.down.circle", Tone::secondary};
  // A running dictation takes priority over success, so a second attempt after success shows
  // "Listening…" rather than "It worked".
  switch (controller_.status()) {
    case DictationController::Status::recording:
      return {QString::fromUtf8("Listening\u2026"), "mic.fill", Tone::red};
    case DictationController::Status::processing:
      return {QString::fromUtf8("Transcribing\u2026"), "waveform", Tone::secondary};
    case DictationController::Status::idle: break;
  }
  if (success()) return {"It worked", "checkmark.circle.fill", Tone::green};
  return {"Ready", "checkmark.circle", Tone::secondary};
}

// Secondary leaves the switch and falls through to the final return.
QString PracticeStepModel::statusTone() const {
  switch (status().tone) {
    case Tone::orange: return QStringLiteral("orange");
    case Tone::red: return QStringLiteral("red");
    case Tone::green: return QStringLiteral("green");
    case Tone::secondary: break;
  }
  return QStringLiteral("secondary");
}

QVariantList PracticeStepModel::tips() const {
  const QString symbols = hotkeySymbols(controller_);
  // The Esc tip always comes first and the shortcut tip last; the hands-free tip sits between them
  // only when it is enabled, giving two or three lines.
  QVariantList lines{tip("escape", QStringLiteral("Press Esc while holding to cancel a dictation."))};
  if (controller_.handsFreeEnabled())
    lines.append(tip("lock", QStringLiteral("Tap ") + symbols +
                                 QStringLiteral(" once to dictate hands-free, then press it again to finish. "
                                                "Hold it for push-to-talk.")));
  lines.append(tip("keyboard", QStringLiteral("Pressing another key with ") + symbols +
                                  QStringLiteral(" still works as a normal shortcut.")));
  return lines;
}

// Caps are marked pressed according to the flags last reported by the monitor.
QVariantList PracticeStepModel::caps() const { return keycapList(controller_.hotkey(), heldFlags_); }

PracticeStepModel::Snapshot PracticeStepModel::snapshot() const {
  // Gathers every displayed value so one equality test covers them all.
  return {title(), subtitle(), success(), status(), tips(), caps(), active()};
}

void PracticeStepModel::refresh() {
  auto now = snapshot();
  // A notification that changes nothing visible, such as an unrelated controller update, emits no
  // signal.
  if (now == *last_) return;
  *last_ = std::move(now);
  emit changed();
}

}  // namespace parlune
