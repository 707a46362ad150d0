// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/App/DictationViewModel.hpp"

#include <QPointer>

#include "Parlune/Updates/UpdateController.hpp"

namespace parlune {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

// Each switch leaves its idle case to the final return, so a value outside the listed cases also
// reads as "idle".
QString name(DictationController::Status status) {
  switch (status) {
    case DictationController::Status::recording: return QStringLiteral("recording");
    case DictationController::Status::processing: return QStringLiteral("processing");
    case DictationController::Status::idle: break;
  }
  return QStringLiteral("idle");
}

QString name(dictation::ModelState::Kind kind) {
  using K = dictation::ModelState::Kind;
  switch (kind) {
    case K::downloading: return QStringLiteral("downloading");
    case K::loading: return QStringLiteral("loading");
    case K::ready: return QStringLiteral("ready");
    case K::failed: return QStringLiteral("failed");
    case K::idle: break;
  }
  return QStringLiteral("idle");
}

QString name(LaunchAtLogin::Status status) {
  using S = LaunchAtLogin::Status;
  switch (status) {
    case S::enabled: return QStringLiteral("enabled");
    case S::requiresApproval: return QStringLiteral("requiresApproval");
    case S::notFound: return QStringLiteral("notFound");
    case S::notRegistered: break;
  }
  return QStringLiteral("notRegistered");
}

QString name(UpdateController::State::Kind kind) {
  using K = UpdateController::State::Kind;
  switch (kind) {
    case K::checking: return QStringLiteral("checking");
    case K::downloading: return QStringLiteral("downloading");
    case K::readyToInstall: return QStringLiteral("readyToInstall");
    case K::idle: break;
  }
  return QStringLiteral("idle");
}

// Keys "id", "uid" and "name", which are the field names the view reads.
QVariantMap device(const dictation::InputDevice& d) {
  return {{QStringLiteral("id"), d.id}, {QStringLiteral("uid"), text(d.uid)}, {QStringLiteral("name"), text(d.name)}};
}

// Keeps whatever was set before and calls `refresh` after it, for as long as the model exists.
void chain(std::function<void()>& callback, DictationViewModel* model) {
  // The QPointer turns null when the model is destroyed, so a callback that fires afterwards runs
  // only the earlier one.
  callback = [previous = std::move(callback), model = QPointer<DictationViewModel>(model)] {
    if (previous) previous();
    if (model) model->refresh();
  };
}

}  // namespace

// v_ is filled from read() at construction, so the first refresh signals only changes made since
// then. read() uses controller_ and updates_, so both must be declared before v_ in the class.
DictationViewModel::DictationViewModel(DictationController& controller, UpdateController& updates, QObject* parent)
    : QObject(parent), controller_(controller), updates_(updates), v_(read()) {
  // The lambda stays with the controller, and the QPointer keeps it from reaching a destroyed
  // model.
  controller_.addObserver([model = QPointer<DictationViewModel>(this)] {
    if (model) model->refresh();
  });
  // chain wraps the existing onChanged callbacks instead of replacing them, so other listeners
  // keep working.
  chain(controller_.launchAtLogin().onChanged, this);
  chain(updates_.onChanged, this);
}

DictationViewModel::~DictationViewModel() = default;

DictationViewModel::Values DictationViewModel::read() const {
  Values v;
  v.status = name(controller_.status());
  const Hotkey& hotkey = controller_.hotkey();
  v.hotkeySymbols = text(hotkey.symbols());
  for (const auto& cap : hotkey.keycaps())
    v.hotkeyKeycaps.append(QVariantMap{{QStringLiteral("symbol"), text(cap.symbol)}, {QStringLiteral("name"), text(cap.name)}});
  v.hotkeyAvailable = controller_.hotkeyAvailable();
  v.handsFreeEnabled = controller_.handsFreeEnabled();
  v.handsFreeSilenceStop = int(controller_.handsFreeSilenceStop());

  auto& speech = controller_.speechModel();
  const auto state = speech.state();
  v.speechModelState = name(state.kind);
  // The message is set only in the failed state, so it clears as soon as the state leaves failed.
  if (state.kind == dictation::ModelState::Kind::failed) v.speechModelMessage = text(state.message);
  // When there is no progress, downloadProgress keeps its default value.
  if (const auto progress = speech.downloadProgress()) v.downloadProgress = *progress;

  auto& devices = controller_.devices();
  for (const auto& d : devices.inputDevices()) v.inputDevices.append(device(d));
  if (const auto d = devices.defaultInputDevice()) v.defaultInputDevice = device(*d);
  if (const auto uid = devices.selectedDeviceUID()) v.selectedDeviceUID = text(*uid);

  const auto& login = controller_.launchAtLogin();
  v.launchAtLoginStatus = name(login.status());
  v.launchAtLogin = login.isOn();
  if (login.error()) v.launchAtLoginError = text(*login.error());

  v.updateState = name(updates_.state().kind);
  v.updateVersion = text(updates_.state().version);
  if (const auto& result = updates_.lastCheckResult()) {
    const bool upToDate = result->kind == UpdateController::CheckResult::Kind::upToDate;
    // Any result other than upToDate is shown as "failed".
    v.lastCheckResult = upToDate ? QStringLiteral("upToDate") : QStringLiteral("failed");
    v.lastCheckMessage = text(result->message);
  }
  v.updatesAvailable = updates_.isAvailable();
  // True when installNow() gives a value that converts to true.
  v.canInstallNow = bool(updates_.installNow());
  return v;
}

// Compares a fresh snapshot with the stored one and emits one signal for each group that differs;
// some signals cover two fields, such as hotkeyChanged for the symbols or the keycaps. For
// example, a status change from idle to recording with nothing else different emits only
// statusChanged.
void DictationViewModel::refresh() {
  Values fresh = read();
  // The signals are collected rather than emitted here, so emission can wait until v_ holds the
  // new values.
  std::vector<void (DictationViewModel::*)()> changed;
  const auto note = [&](bool differs, void (DictationViewModel::*signal)()) {
    if (differs) changed.push_back(signal);
  };
  note(fresh.status != v_.status, &DictationViewModel::statusChanged);
  note(fresh.hotkeySymbols != v_.hotkeySymbols || fresh.hotkeyKeycaps != v_.hotkeyKeycaps,
       &DictationViewModel::hotkeyChanged);
  note(fresh.hotkeyAvailable != v_.hotkeyAvailable, &DictationViewModel::hotkeyAvailableChanged);
  note(fresh.handsFreeEnabled != v_.handsFreeEnabled, &DictationViewModel::handsFreeEnabledChanged);
  note(fresh.handsFreeSilenceStop != v_.handsFreeSilenceStop, &DictationViewModel::handsFreeSilenceStopChanged);
  note(fresh.speechModelState != v_.speechModelState || fresh.speechModelMessage != v_.speechModelMessage,
       &DictationViewModel::speechModelStateChanged);
  note(fresh.downloadProgress != v_.downloadProgress, &DictationViewModel::downloadProgressChanged);
  note(fresh.inputDevices != v_.inputDevices, &DictationViewModel::inputDevicesChanged);
  note(fresh.defaultInputDevice != v_.defaultInputDevice, &DictationViewModel::defaultInputDeviceChanged);
  note(fresh.selectedDeviceUID != v_.selectedDeviceUID, &DictationViewModel::selectedDeviceUIDChanged);
  note(fresh.launchAtLoginStatus != v_.launchAtLoginStatus || fresh.launchAtLogin != v_.launchAtLogin,
       &DictationViewModel::launchAtLoginChanged);
  note(fresh.launchAtLoginError != v_.launchAtLoginError, &DictationViewModel::launchAtLoginErrorChanged);
  note(fresh.updateState != v_.updateState || fresh.updateVersion != v_.updateVersion,
       &DictationViewModel::updateStateChanged);
  note(fresh.lastCheckResult != v_.lastCheckResult || fresh.lastCheckMessage != v_.lastCheckMessage,
       &DictationViewModel::lastCheckResultChanged);
  note(fresh.updatesAvailable != v_.updatesAvailable, &DictationViewModel::updatesAvailableChanged);
  note(fresh.canInstallNow != v_.canInstallNow, &DictationViewModel::canInstallNowChanged);
  // Every value is in place before the first signal, so a view reading another property sees
  // the new state.
  v_ = std::move(fresh);
  for (auto signal : changed) (this->*signal)();
}

void DictationViewModel::setHandsFreeEnabled(bool enabled) {
  // Each setter writes to the controller and then refreshes, so the view's property and its signal
  // update before the setter returns. If the controller's observer refreshes as well, that second
  // refresh finds no difference and emits nothing.
  controller_.setHandsFreeEnabled(enabled);
  refresh();
}

void DictationViewModel::setHandsFreeSilenceStop(int seconds) {
  controller_.setHandsFreeSilenceStop(seconds);
  refresh();
}

void DictationViewModel::setSelectedDeviceUID(const QString& uid) {
  // An empty uid means no selection, and is passed on as nullopt.
  controller_.devices().setSelectedDeviceUID(uid.isEmpty() ? std::nullopt : std::optional(uid.toStdString()));
  refresh();
}

void DictationViewModel::setLaunchAtLogin(bool enabled) {
  controller_.launchAtLogin().setEnabled(enabled);
  refresh();
}

}  // namespace parlune
