// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/GeneralSettingsPresenter.hpp"

#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <array>

namespace parlune {
namespace {

// Turns the controller's std::string values into the QString the view reads.
QString text(const std::string& s) { return QString::fromStdString(s); }

// One row of the Tone section; a row's position in toneRowTable is the destination number the view
// passes to setTone.
struct ToneRow {
  Destination destination;
  const char* title;
  const char* apps;
};
// The examples are applications of this desktop that platform::identifyApplication knows and
// destinationFor sends to the row's destination.
constexpr std::array<ToneRow, 5> toneRowTable{{
    {Destination::email, "Email", "Thunderbird, Evolution, Geary, KMail"},
    {Destination::workChat, "Work chat", "Slack, Teams, Element, Mattermost"},
    {Destination::personalChat, "Personal chat", "Signal, WhatsApp, Discord, Telegram"},
    {Destination::notes, "Notes", "Obsidian, Joplin, Logseq, Gnote"},
    {Destination::other, "Other apps", "Everything else, including code editors"},
}};

// The picker's entries. No screen of this desktop reports a camera housing, so the notch position
// always draws the top capsule: a stored "notch" is shown as the top entry, and stays stored
// until another entry is chosen.
constexpr std::array<HUDPosition, 2> positions{HUDPosition::bottom, HUDPosition::top};

// Returns the element's position in the range, or -1 when it is absent, so a stored value missing
// from a picker selects no entry.
template <class Range, class T>
int indexOf(const Range& range, const T& value) {
  const auto it = std::find(std::begin(range), std::end(range), value);
  return it == std::end(range) ? -1 : static_cast<int>(it - std::begin(range));
}

}  // namespace

// With a default device named "USB Mic" the label reads "System Default (USB Mic)"; with no
// default device it is just "System Default".
std::string GeneralSettingsPresenter::systemDefaultLabel(const std::optional<std::string>& defaultDeviceName) {
  return defaultDeviceName ? "System Default (" + *defaultDeviceName + ")" : "System Default";
}

GeneralSettingsPresenter::GeneralSettingsPresenter(DictationController& controller, platform::Workspace& workspace,
                                                   QObject* parent)
    : QObject(parent), controller_(controller), workspace_(workspace), v_(read()) {
  // The controller keeps these closures after the presenter is gone, so each one checks the
  // guarded pointer before touching it.
  const QPointer<GeneralSettingsPresenter> self(this);
  controller_.addObserver([self] {
    if (self) self->refresh();
  });
  // Kept in front of whatever listened before, for as long as the tab exists.
  auto& login = controller_.launchAtLogin().onChanged;
  // The previous handler is captured and called first, so earlier listeners still hear the change.
  login = [previous = std::move(login), self] {
    if (previous) previous();
    if (self) self->refresh();
  };
  auto* cleaner = &controller_.cleaner();
  // Any of the three cleaner changes can alter the engine index, the availability note or the tone
  // section, so each one re-reads everything.
  for (auto signal : {&TextCleaner::isEnabledChanged, &TextCleaner::engineChanged, &TextCleaner::availabilityChanged})
    connect(cleaner, signal, this, &GeneralSettingsPresenter::refresh);
  connect(&controller_.style(), &WritingStyle::tonesChanged, this, &GeneralSettingsPresenter::refresh);
  auto* sounds = &controller_.sounds();
  connect(sounds, &SoundCues::isEnabledChanged, this, &GeneralSettingsPresenter::refresh);
  connect(sounds, &SoundCues::themeChanged, this, [this] {
    // A new theme is heard at once; opening the tab plays nothing.
    controller_.sounds().preview(SoundCues::Cue::start);
    refresh();
  });
  // Under a plain QCoreApplication the cast gives null and no activation hook is made; otherwise
  // each activation re-reads the login item through shown().
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) shown();
    });
  }
}

GeneralSettingsPresenter::~GeneralSettingsPresenter() = default;

// Builds a full snapshot of what the tab draws; refresh compares it with v_ to decide whether to
// announce a change.
GeneralSettingsPresenter::Values GeneralSettingsPresenter::read() const {
  Values v;
  auto& login = controller_.launchAtLogin();
  v.loginOn = login.isOn();
  v.showsApprovalRow = login.status() == LaunchAtLogin::Status::requiresApproval;
  v.showsLoginError = login.error().has_value();
  // With no error the message is empty.
  v.loginError = text(login.error().value_or(""));

  const auto& cleaner = controller_.cleaner();
  v.cleanupEnabled = cleaner.isEnabled();
  // An engine missing from the supported list gives -1, so no engine is selected.
  v.engineIndex = indexOf(TextCleaner::supported(), cleaner.engine());
  // A model this build cannot get is never "ready", so nothing is pending: only the reason shows.
  if (!cleaner.backend().isModelObtainable())
    v.availabilityNote = text(cleaner.availability().reason());
  else if (cleaner.isEnabled() && !cleaner.availability().isAvailable())
    v.availabilityNote = text(cleaner.availability().reason() + kPendingSuffix);

  // Tones apply only while cleanup is on and the dictation model is the engine; setTone refuses
  // changes otherwise.
  v.toneAvailable = cleaner.isEnabled() && cleaner.engine() == TextCleaner::Engine::dictationModel;
  const auto& tones = controller_.style().tones();
  for (const auto& row : toneRowTable) {
    const auto stored = tones.find(row.destination);
    // A destination with no stored tone shows its default tone, so every row always has a value.
    const auto tone = stored != tones.end() ? stored->second : WritingStyle::defaultTone(row.destination);
    v.toneRows.append(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(row.title)},
                                  {QStringLiteral("apps"), QString::fromUtf8(row.apps)},
                                  {QStringLiteral("formal"), tone == CleanupContext::Tone::formal}});
  }
  v.toneFooter = QString::fromUtf8(v.toneAvailable ? kToneFooterAvailable
                                   : !cleaner.isEnabled() ? kToneFooterCleanupOff
                                                          : kToneFooterOtherEngine);

  auto& devices = controller_.devices();
  const auto fallback = devices.defaultInputDevice();
  // Entry 0 is always the system default, so device n in the list becomes entry n + 1.
  v.microphoneTitles.append(text(systemDefaultLabel(fallback ? std::optional(fallback->name) : std::nullopt)));
  const auto list = devices.inputDevices();
  for (const auto& device : list) v.microphoneTitles.append(text(device.name));
  // Starts at -1 and stays there when the stored UID is not among the devices; for devices [A, B]
  // with B stored, the index becomes 2.
  v.microphoneIndex = -1;
  if (const auto uid = devices.selectedDeviceUID()) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].uid == *uid) v.microphoneIndex = static_cast<int>(i) + 1;
  } else {
    v.microphoneIndex = 0;
  }

  v.themeIndex = indexOf(allAppThemes, controller_.theme());
  const HUDPosition position = controller_.hudPosition();
  // A stored notch is looked up as top, giving index 1, and the stored value itself is left
  // unchanged.
  v.positionIndex = indexOf(positions, position == HUDPosition::notch ? HUDPosition::top : position);
  v.soundsEnabled = controller_.sounds().isEnabled();
  v.soundThemeIndex = indexOf(SoundCues::allThemes, controller_.sounds().theme());
  return v;
}

// Emits only when something drawn differs, so repeated observer calls do not redraw the tab.
void GeneralSettingsPresenter::refresh() {
  Values next = read();
  if (next == v_) return;
  v_ = std::move(next);
  emit changed();
}

QStringList GeneralSettingsPresenter::engineTitles() const {
  QStringList titles;
  // Each supported engine is listed by its display name followed by " (on-device)", in the same
  // order that chooseEngine indexes.
  for (const auto engine : TextCleaner::supported()) titles.append(text(TextCleaner::displayName(engine) + " (on-device)"));
  return titles;
}

// The index picked from this list goes to chooseTheme, which uses it as a position in
// allAppThemes.
QStringList GeneralSettingsPresenter::themeTitles() const { return {"System", "Light", "Dark"}; }
QStringList GeneralSettingsPresenter::positionTitles() const {
  return {"Bottom of screen", "Top of screen"};
}
QStringList GeneralSettingsPresenter::soundThemeTitles() const {
  return {"Soft", "Glass", "Wood", "Bubble", "Bell", "Kalimba", "Airy", "Classic", "Bright"};
}

// Asks the login item to re-read its state before the snapshot is taken, so refresh sees the
// desktop's current answer.
void GeneralSettingsPresenter::shown() {
  controller_.launchAtLogin().refresh();
  refresh();
}

// refresh emits only when the values differ, so when the desktop refuses, the explicit emit is
// what makes the view put its toggle back.
void GeneralSettingsPresenter::setLoginEnabled(bool enabled) {
  controller_.launchAtLogin().setEnabled(enabled);
  // The toggle shows what the desktop reports, not what was clicked.
  emit changed();
  refresh();
}

void GeneralSettingsPresenter::openLoginItems() {
  // Builds a file URL from the autostart folder's path and passes it to the workspace to open.
  workspace_.openURL(QUrl::fromLocalFile(QString::fromStdString(XdgAutostartService::defaultFolder().string()))
                         .toString()
                         .toStdString());
}

void GeneralSettingsPresenter::dismissLoginError() {
  auto& login = controller_.launchAtLogin();
  // Does nothing when there is no error, so closing an alert that is already gone emits nothing.
  if (!login.error()) return;
  login.clearError();
  refresh();
}

// There is no refresh here; the cleaner's isEnabledChanged signal, connected in the constructor,
// calls it.
void GeneralSettingsPresenter::setCleanupEnabled(bool enabled) { controller_.cleaner().setIsEnabled(enabled); }

void GeneralSettingsPresenter::chooseEngine(int index) {
  const auto engines = TextCleaner::supported();
  // Indexes outside the supported list are ignored.
  if (index < 0 || index >= static_cast<int>(engines.size())) return;
  controller_.cleaner().setEngine(engines[static_cast<size_t>(index)]);
}

void GeneralSettingsPresenter::setTone(int destination, bool formal) {
  // Refused while tones are unavailable; for example destination 2 sets the personal chat tone,
  // and the tonesChanged signal then refreshes.
  if (destination < 0 || destination >= static_cast<int>(toneRowTable.size()) || !v_.toneAvailable) return;
  controller_.style().setTone(formal ? CleanupContext::Tone::formal : CleanupContext::Tone::casual,
                              toneRowTable[static_cast<size_t>(destination)].destination);
}

void GeneralSettingsPresenter::chooseMicrophone(int index) {
  auto& devices = controller_.devices();
  // Index 0 clears the selection so the system default is used; any other index is re-checked
  // against the device list as it is read now.
  if (index == 0) {
    devices.setSelectedDeviceUID(std::nullopt);
  } else {
    const auto list = devices.inputDevices();
    if (index < 0 || index > static_cast<int>(list.size())) return;
    devices.setSelectedDeviceUID(list[static_cast<size_t>(index) - 1].uid);
  }
  refresh();
}

void GeneralSettingsPresenter::chooseTheme(int index) {
  // Indexes outside allAppThemes are ignored; refresh runs afterwards so the theme index updates.
  if (index < 0 || index >= static_cast<int>(allAppThemes.size())) return;
  controller_.setTheme(allAppThemes[static_cast<size_t>(index)]);
  refresh();
}

void GeneralSettingsPresenter::choosePosition(int index) {
  // Choosing the entry already shown does nothing, so a stored notch, which shows as top, is kept
  // when top is picked again.
  if (index < 0 || index >= static_cast<int>(positions.size()) || index == v_.positionIndex) return;
  controller_.setHudPosition(positions[static_cast<size_t>(index)]);
  refresh();
}

void GeneralSettingsPresenter::setSoundsEnabled(bool enabled) { controller_.sounds().setIsEnabled(enabled); }

void GeneralSettingsPresenter::chooseSoundTheme(int index) {
  // Refused while sounds are off; a theme that is accepted plays its start cue through the
  // themeChanged handler.
  if (index < 0 || index >= static_cast<int>(SoundCues::allThemes.size()) || !v_.soundsEnabled) return;
  controller_.sounds().setTheme(SoundCues::allThemes[static_cast<size_t>(index)]);
}

void GeneralSettingsPresenter::previewSounds() {
  // Plays every cue only while sounds are enabled.
  if (v_.soundsEnabled) controller_.sounds().previewAll();
}

}  // namespace parlune
