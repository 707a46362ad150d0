// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/MainWindowModel.hpp"

#include <QVariantMap>

#include "Parlune/MainWindow/AboutPresenter.hpp"
#include "Parlune/MainWindow/Home/HomePresenter.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/UpdateFooter.hpp"
#include "Parlune/MainWindow/Settings/SettingsTabPresenters.hpp"
#include "Parlune/Dictionary/DictionaryViewModel.hpp"
#include "Parlune/History/HistoryViewModel.hpp"
#include "Parlune/Snippets/SnippetsViewModel.hpp"
#include "Platform/Desktop/Clipboard.hpp"

namespace parlune {
namespace {

// Converts by explicit length, so the view need not be null-terminated; the text is read as UTF-8.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

struct TabLook {
  const char* title;
  const char* symbol;
  const char* view;  // under qrc:/Parlune/MainWindow/
};

TabLook look(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::general: return {"General", "slider.horizontal.3", "Settings/GeneralSettings.qml"};
    case SettingsTab::shortcut: return {"Shortcut", "keyboard", "Settings/ShortcutSettings.qml"};
    case SettingsTab::models: return {"Models", "cpu", "Settings/ModelsSettings.qml"};
    case SettingsTab::privacy: return {"Privacy", "hand.raised", "Settings/PrivacySettings.qml"};
    // About's view lies directly under MainWindow, not in the Settings folder like the other four
    // tabs.
    case SettingsTab::about: return {"About", "info.circle", "AboutSettings.qml"};
  }
  // Fallback for a value outside the enum's cases: empty title, symbol and view.
  return {"", "", ""};
}

}  // namespace

MainWindowModel::MainWindowModel(DictationController& controller, UpdateController& updates,
                                 MainNavigation& navigation, std::function<void()> showWelcomeGuide,
                                 Services services, QObject* parent)
    : QObject(parent),
      controller_(controller),
      navigation_(navigation),
      showWelcomeGuide_(std::move(showWelcomeGuide)),
      services_(services),
      footer_(new UpdateFooterPresenter(updates, this)) {
  // A tab change swaps the tab's presenter, and the next connection does the same on each entry
  // into settings.
  connect(&navigation_, &MainNavigation::settingsTabChanged, this, &MainWindowModel::remakeTab);
  // A tab's own view state starts fresh on each visit, so its presenter does too.
  connect(&navigation_, &MainNavigation::sectionChanged, this, [this] {
    if (navigation_.section() == MainSection::settings) remakeTab();
  });
  // Every section change rebuilds both the home presenter and the records presenter; each is null
  // while its section is not shown.
  connect(&navigation_, &MainNavigation::sectionChanged, this, &MainWindowModel::remakeHome);
  // The initial calls build presenters for the section and tab the navigation already holds, which
  // for a reopened window are those of the last one.
  remakeTab();
  connect(&navigation_, &MainNavigation::sectionChanged, this, &MainWindowModel::remakeRecordsPage);
  // The snippets page tests with the matcher it was built with, so a new one builds it again.
  connect(&controller_.dictionary(), &PersonalDictionary::matcherChanged, this, [this] {
    if (navigation_.section() == MainSection::snippets) remakeRecordsPage();
  });
  remakeRecordsPage();
  remakeHome();
}

MainWindowModel::~MainWindowModel() = default;

QObject* MainWindowModel::navigationObject() const { return &navigation_; }
QObject* MainWindowModel::footerObject() const { return footer_; }

QVariantList MainWindowModel::sections() {
  QVariantList list;
  for (MainSection section : kAllMainSections) {
    list.append(QVariantMap{{QStringLiteral("title"), text(mainSectionTitle(section))},
                            {QStringLiteral("symbol"), text(mainSectionSymbol(section))}});
  }
  return list;
}

QVariantList MainWindowModel::tabs() {
  QVariantList list;
  for (SettingsTab tab : kAllSettingsTabs) {
    list.append(QVariantMap{{QStringLiteral("title"), QString::fromLatin1(look(tab).title)},
                            {QStringLiteral("symbol"), QString::fromLatin1(look(tab).symbol)},
                            {QStringLiteral("name"), text(settingsTabName(tab))}});
  }
  return list;
}

QString MainWindowModel::tabView() const {
  // A tab whose presenter is not built yet shows nothing rather than a view without one.
  if (!tabPresenter_) return {};
  // The view path is looked up from the current tab, so it changes together with the presenter on
  // `tabChanged`.
  return QStringLiteral("qrc:/Parlune/MainWindow/") + QString::fromLatin1(look(navigation_.settingsTab()).view);
}

void MainWindowModel::remakeTab() {
  // The QPointer reads null if the old presenter was already deleted, so no second delete follows.
  QPointer<QObject> old = tabPresenter_;
  const SettingsTab tab = navigation_.settingsTab();
  if (tab == SettingsTab::about) {
    tabPresenter_ = new AboutPresenter(showWelcomeGuide_, QString::fromStdString(UpdateController::currentVersion()),
                                       this);
  } else {
    // All tabs except About come from the factory, given the controller and the workspace service.
    tabPresenter_ = makeSettingsTabPresenter(tab, SettingsTabContext{controller_, services_.workspace}, this);
  }
  // Emitted while the old presenter still exists, so the view moves to the new one before the
  // deferred delete runs.
  emit tabChanged();
  // The old view lets go of it first.
  if (old) old->deleteLater();
}

QString MainWindowModel::recordsView() const {
  if (!recordsPresenter_) return {};
  switch (navigation_.section()) {
    case MainSection::history: return QStringLiteral("qrc:/Parlune/MainWindow/History/HistoryView.qml");
    case MainSection::dictionary: return QStringLiteral("qrc:/Parlune/MainWindow/Dictionary/DictionaryView.qml");
    case MainSection::snippets: return QStringLiteral("qrc:/Parlune/MainWindow/Snippets/SnippetsView.qml");
    default: return {};
  }
}

void MainWindowModel::remakeRecordsPage() {
  QPointer<QObject> old = recordsPresenter_;
  switch (navigation_.section()) {
    case MainSection::history:
      recordsPresenter_ = new HistoryViewModel(
          controller_.history(), [this](const QString& text) { copy(text); },
          [this] { navigation_.showPrivacySettings(); }, QLocale(), QTimeZone::systemTimeZone(), this);
      break;
    case MainSection::dictionary: recordsPresenter_ = new DictionaryViewModel(controller_.dictionary(), this); break;
    case MainSection::snippets:
      recordsPresenter_ = new SnippetsViewModel(controller_.snippets(), controller_.dictionary().matcher(), this);
      break;
    default: recordsPresenter_ = nullptr; break;
  }
  // Moving between sections without a records page, such as home to settings, leaves both null, so
  // no signal goes out. A records section, or a matcher change on snippets, always gets a new
  // presenter and a signal.
  if (!old && !recordsPresenter_) return;
  emit recordsPageChanged();
  // The old view lets go of it first.
  if (old) old->deleteLater();
}

void MainWindowModel::remakeHome() {
  QPointer<QObject> old = home_;
  home_ = navigation_.section() == MainSection::home
              ? new HomePresenter({controller_, navigation_, [this](const QString& text) { copy(text); }}, this)
              : nullptr;
  // A new presenter is always a new object, so equality means both are null. That is the case when
  // moving between two sections other than home, and then nothing is emitted.
  if (home_ == old) return;
  emit homeChanged();
  // The old page lets go of it first.
  if (old) old->deleteLater();
}

void MainWindowModel::copy(const QString& text) {
  // The clipboard is cleared before the string is set, so the text replaces whatever was there, as
  // the home context's `copy` expects.
  services_.clipboard.clearContents();
  services_.clipboard.setString(text.toStdString());
}

}  // namespace parlune
