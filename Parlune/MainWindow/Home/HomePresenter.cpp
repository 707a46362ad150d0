// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Home/HomePresenter.hpp"

#include <QPointer>
#include <QVariantMap>

#include "Parlune/MainWindow/Home/ActivityCard.hpp"
#include "Parlune/MainWindow/Home/RecentDictations.hpp"
#include "Parlune/MainWindow/Home/SetupChecklist.hpp"
#include "Parlune/MainWindow/Home/StatTiles.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"

namespace parlune {

namespace {

struct ThemeLook {
  const char* title;
  const char* symbol;
};

// Title and symbol name for each theme. The return after the switch covers values outside the
// enum.
ThemeLook look(AppTheme theme) {
  switch (theme) {
    case AppTheme::system: return {"System", "circle.lefthalf.filled"};
    case AppTheme::light: return {"Light", "sun.max"};
    case AppTheme::dark: return {"Dark", "moon"};
  }
  return {"System", "circle.lefthalf.filled"};
}

}  // namespace

// Hours 5 to 11 are morning and 12 to 16 afternoon. Every other hour, 0 to 4 included, is evening:
// hour 4 and hour 17 both give "Good evening".
QString HomePresenter::greeting(int hour) {
  if (hour >= 5 && hour <= 11) return QStringLiteral("Good morning");
  if (hour >= 12 && hour <= 16) return QStringLiteral("Good afternoon");
  return QStringLiteral("Good evening");
}

// The hour is read in the calendar's zone, not the machine's.
QString HomePresenter::greeting(HomeCalendar::Date date) const { return greeting(calendar_->local(date).time().hour()); }

// The activity card and tiles keep references to the calendar this presenter owns. The checklist
// and recent list use its formatters. Each card gets this presenter as its parent.
HomePresenter::HomePresenter(Context context, QObject* parent)
    : QObject(parent),
      controller_(context.controller),
      calendar_(std::make_unique<HomeCalendar>(context.calendar)),
      warning_(new GlobeKeyWarning(context.systemUsesFunctionKey, this)),
      checklist_(new SetupChecklist(controller_, calendar_->formatters(), this)),
      tiles_(new StatTiles(controller_.stats(), *calendar_, this)),
      activity_(new ActivityCard(controller_.stats(), *calendar_, this)),
      recent_(new RecentDictations(
          controller_.history(), calendar_->formatters(),
          RecentDictations::Actions{std::move(context.copy),
                                    [navigation = &context.navigation] {
                                      // The recent list's second action switches to the history
                                      // section. The navigation is captured by pointer, so it must
                                      // outlive this presenter.
                                      navigation->setSection(MainSection::history);
                                    }},
          this)) {
  // The observer holds a `QPointer`, so a notification after this presenter is gone emits nothing.
  controller_.addObserver([self = QPointer<HomePresenter>(this)] {
    if (self) emit self->changed();
  });
  // The checklist's grants reach the page's `canDictate` too.
  connect(checklist_, &SetupChecklist::changed, this, &HomePresenter::changed);
}

HomePresenter::~HomePresenter() = default;

// The hint's ending depends on whether hands-free is on.
QString HomePresenter::hintEnd() const {
  return controller_.handsFreeEnabled() ? QStringLiteral("to talk, or tap it once for hands-free")
                                        : QStringLiteral("anywhere and speak");
}

// One map per keycap, with its symbol and name, for the page to draw.
QVariantList HomePresenter::keycaps() const {
  QVariantList caps;
  for (const auto& cap : controller_.hotkey().keycaps()) {
    caps.append(QVariantMap{{QStringLiteral("symbol"), QString::fromStdString(cap.symbol)},
                            {QStringLiteral("name"), QString::fromStdString(cap.name)}});
  }
  return caps;
}

// The warning shows only when the hotkey's modifier is fn.
bool HomePresenter::showsGlobeWarning() const { return controller_.hotkey().modifiers == Hotkey::Modifiers::fn; }

// One map per theme, in the order of `allAppThemes`, which is the order `chooseTheme` indexes.
QVariantList HomePresenter::themes() {
  QVariantList list;
  for (AppTheme theme : allAppThemes) {
    list.append(QVariantMap{{QStringLiteral("title"), QString::fromLatin1(look(theme).title)},
                            {QStringLiteral("symbol"), QString::fromLatin1(look(theme).symbol)}});
  }
  return list;
}

// The theme enum's numeric value serves as the index into `themes()`.
int HomePresenter::themeIndex() const { return static_cast<int>(controller_.theme()); }
QString HomePresenter::themeSymbol() const { return QString::fromLatin1(look(controller_.theme()).symbol); }
QString HomePresenter::themeTooltip() const {
  return QStringLiteral("Appearance: ") + QString::fromLatin1(look(controller_.theme()).title);
}

bool HomePresenter::canDictate() const { return controller_.canDictate(); }

QObject* HomePresenter::checklistObject() const { return checklist_; }
QObject* HomePresenter::tilesObject() const { return tiles_; }
QObject* HomePresenter::activityObject() const { return activity_; }
QObject* HomePresenter::recentObject() const { return recent_; }

// Out-of-range indexes and the current theme are ignored, so `setTheme` runs only on a real
// change.
void HomePresenter::chooseTheme(int index) {
  if (index < 0 || index >= static_cast<int>(allAppThemes.size())) return;
  const AppTheme theme = allAppThemes[static_cast<size_t>(index)];
  if (theme == controller_.theme()) return;
  controller_.setTheme(theme);
}

// Handled by the globe-key warning object.
void HomePresenter::openKeyboardSettings() { warning_->openKeyboardSettings(); }

}  // namespace parlune
