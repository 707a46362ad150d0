// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Home/SetupChecklist.hpp"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>

#include "Parlune/Shared/UI/Formatters.hpp"
#include "Parlune/Shared/UI/Fraction.hpp"

namespace parlune {

using Kind = dictation::ModelState::Kind;

// The number of open rows picks the wording: 0 gives "Almost ready", 1 the singular phrase, 3
// gives "3 things before you can dictate".
QString SetupChecklist::headline(int open) {
  if (open == 0) return QStringLiteral("Almost ready");
  if (open == 1) return QStringLiteral("One thing before you can dictate");
  return QString::number(open) + QStringLiteral(" things before you can dictate");
}

const char* SetupChecklist::trailingName(Trailing trailing) {
  switch (trailing) {
    case Trailing::allowed: return "allowed";
    case Trailing::allowMicrophone: return "allowMicrophone";
    case Trailing::allowAccessibility: return "allowAccessibility";
    case Trailing::modelStatus: return "modelStatus";
    case Trailing::reinstallHotkey: return "reinstallHotkey";
    case Trailing::nothing: return "nothing";
  }
  // Reached only for a value outside the enum's cases, which then reads as "nothing".
  return "nothing";
}

SetupChecklist::SetupChecklist(DictationController& controller, const Formatters& formatters, QObject* parent)
    : QObject(parent), controller_(controller), formatters_(formatters) {
  // Grants, the model, the tap and the devices all reach the controller's observers.
  controller_.addObserver([self = QPointer<SetupChecklist>(this)] {
    // The QPointer turns null once this checklist is deleted, so a later call from the
    // controller's observer list emits nothing. The observer itself is never removed here.
    if (self) emit self->changed();
  });
  // The permissions manager's own signals are connected as well, so one grant change may emit
  // `changed` twice. That is harmless, because every read recomputes from the controller.
  auto* permissions = &controller_.permissions();
  connect(permissions, &PermissionsManager::microphoneGrantedChanged, this, &SetupChecklist::changed);
  connect(permissions, &PermissionsManager::accessibilityGrantedChanged, this, &SetupChecklist::changed);
}

bool SetupChecklist::shown() const { return !controller_.canDictate(); }

// The three base rows always come first, in this order. A grant row carries its request action
// while open and "allowed" once granted; the model row always trails with the model status.
std::vector<SetupChecklist::Item> SetupChecklist::items() const {
  auto& permissions = controller_.permissions();
  const bool microphone = permissions.microphoneGranted();
  const bool accessibility = permissions.accessibilityGranted();
  std::vector<Item> list{
      {QStringLiteral("mic"), QStringLiteral("Microphone access"), microphone,
       microphone ? Trailing::allowed : Trailing::allowMicrophone},
      {QStringLiteral("ax"), QStringLiteral("Accessibility access"), accessibility,
       accessibility ? Trailing::allowed : Trailing::allowAccessibility},
      {QStringLiteral("model"), QStringLiteral("Speech model"), controller_.speechModel().state().kind == Kind::ready,
       Trailing::modelStatus},
  };
  // Appears only when both grants read true but the controller reports no hotkey. For example,
  // both granted, no hotkey and a device present gives four rows.
  if (microphone && accessibility && !controller_.hotkeyAvailable())
    list.push_back({QStringLiteral("hotkey"), QStringLiteral("Shortcut unavailable. Allow Accessibility again."), false,
                    Trailing::reinstallHotkey});
  // Added only when the input device list is empty, with no action beside it, so the list holds
  // three to five rows.
  if (controller_.devices().inputDevices().empty())
    list.push_back({QStringLiteral("input"), QStringLiteral("Connect a microphone"), false, Trailing::nothing});
  return list;
}

QString SetupChecklist::headline() const {
  const auto list = items();
  // Open rows are those not done, and the hotkey and input rows are always open. Both grants, a
  // ready model, no hotkey and no device gives a count of 2.
  return headline(static_cast<int>(std::count_if(list.begin(), list.end(), [](const Item& i) { return !i.done; })));
}

QVariantList SetupChecklist::itemList() const {
  QVariantList list;
  for (const Item& i : items()) {
    list.append(QVariantMap{{QStringLiteral("id"), i.id},
                            {QStringLiteral("title"), i.title},
                            {QStringLiteral("done"), i.done},
                            {QStringLiteral("trailing"), QString::fromLatin1(trailingName(i.trailing))}});
  }
  return list;
}

QString SetupChecklist::modelState() const {
  switch (controller_.speechModel().state().kind) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::downloading: return QStringLiteral("downloading");
    case Kind::loading: return QStringLiteral("loading");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::failed: return QStringLiteral("failed");
  }
  // Fallback for a value outside the enum's cases.
  return QStringLiteral("idle");
}

QString SetupChecklist::downloadTitle() const {
  return QStringLiteral("Download (") +
         QString::fromStdString(formatters_.byteCount(DictationController::speechDownloadSize)) + QStringLiteral(")");
}

// A missing progress value reads as 0, and the value is clamped before display. `percent` formats
// this same value, so the bar and the text agree.
double SetupChecklist::progress() const {
  return clampedFraction(controller_.speechModel().downloadProgress().value_or(0));
}

QString SetupChecklist::percent() const { return QString::fromStdString(Formatters::percent(progress())); }

QString SetupChecklist::failure() const {
  const auto state = controller_.speechModel().state();
  // The message is returned only in the failed state; any other state yields an empty string.
  return state.kind == Kind::failed ? QString::fromStdString(state.message) : QString();
}

// These actions only forward to the controller. The rows change later, when the controller or the
// permissions manager notifies.
void SetupChecklist::allowMicrophone() { controller_.permissions().requestMicrophone(); }
void SetupChecklist::allowAccessibility() { controller_.permissions().requestAccessibility(); }
void SetupChecklist::reinstallHotkey() { controller_.reinstallHotkey(); }
void SetupChecklist::prepareModel() { controller_.speechModel().prepare(); }

}  // namespace parlune
