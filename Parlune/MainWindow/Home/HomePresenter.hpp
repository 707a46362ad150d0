#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>

#include "Parlune/MainWindow/Home/HomeCalendar.hpp"
#include "Parlune/MainWindow/Settings/GlobeKeyWarning.hpp"

namespace parlune {

class ActivityCard;
class DictationController;
class MainNavigation;
class RecentDictations;
class SetupChecklist;
class StatTiles;

// The home page: the greeting and the hint with the hotkey, the appearance menu, and the
// presenters of its sections (checklist, tiles, activity card, recent dictations). Made afresh
// each time the page is shown; follows the controller and its stores. Main thread; everything
// in the context must outlive it.
class HomePresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString greeting READ greetingNow NOTIFY changed)
  Q_PROPERTY(QString hintEnd READ hintEnd NOTIFY changed)
  // One map per cap: symbol, name.
  Q_PROPERTY(QVariantList keycaps READ keycaps NOTIFY changed)
  // A hotkey of fn alone; the warning's own `systemActs` decides whether it draws anything.
  Q_PROPERTY(bool showsGlobeWarning READ showsGlobeWarning NOTIFY changed)
  Q_PROPERTY(QObject* globeWarning READ globeWarning CONSTANT)
  // One map per theme: title, symbol.
  Q_PROPERTY(QVariantList themes READ themes CONSTANT)
  Q_PROPERTY(int theme READ themeIndex NOTIFY changed)
  Q_PROPERTY(QString themeSymbol READ themeSymbol NOTIFY changed)
  Q_PROPERTY(QString themeTooltip READ themeTooltip NOTIFY changed)
  Q_PROPERTY(bool canDictate READ canDictate NOTIFY changed)
  Q_PROPERTY(QObject* checklist READ checklistObject CONSTANT)
  Q_PROPERTY(QObject* tiles READ tilesObject CONSTANT)
  Q_PROPERTY(QObject* activity READ activityObject CONSTANT)
  Q_PROPERTY(QObject* recent READ recentObject CONSTANT)

 public:
  struct Context {
    DictationController& controller;
    MainNavigation& navigation;
    // Puts a text on the clipboard, replacing what was there.
    std::function<void(const QString&)> copy;
    HomeCalendar::Options calendar = {};
    GlobeKeyWarning::Reader systemUsesFunctionKey = {};
  };

  // "Good morning" 5 to 11, "Good afternoon" 12 to 16, "Good evening" otherwise.
  static QString greeting(int hour);
  QString greeting(HomeCalendar::Date date) const;

  explicit HomePresenter(Context context, QObject* parent = nullptr);
  ~HomePresenter() override;

  // Worked out whenever the page redraws; no timer moves it on.
  QString greetingNow() const { return greeting(calendar_->now()); }
  QString hintEnd() const;
  QVariantList keycaps() const;
  bool showsGlobeWarning() const;
  QObject* globeWarning() const { return warning_; }
  static QVariantList themes();
  int themeIndex() const;
  QString themeSymbol() const;
  QString themeTooltip() const;
  bool canDictate() const;

  SetupChecklist& checklist() const { return *checklist_; }
  StatTiles& tiles() const { return *tiles_; }
  ActivityCard& activity() const { return *activity_; }
  RecentDictations& recent() const { return *recent_; }
  QObject* checklistObject() const;
  QObject* tilesObject() const;
  QObject* activityObject() const;
  QObject* recentObject() const;
  const HomeCalendar& calendar() const { return *calendar_; }

  // The appearance menu: choosing the theme already set changes nothing.
  Q_INVOKABLE void chooseTheme(int index);
  Q_INVOKABLE void openKeyboardSettings();

 signals:
  void changed();

 private:
  DictationController& controller_;
  std::unique_ptr<HomeCalendar> calendar_;
  GlobeKeyWarning* warning_;
  SetupChecklist* checklist_;
  StatTiles* tiles_;
  ActivityCard* activity_;
  RecentDictations* recent_;
};

}  // namespace parlune
