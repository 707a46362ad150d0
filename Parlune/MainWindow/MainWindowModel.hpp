#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <functional>

namespace platform {
class Clipboard;
class Workspace;
}  // namespace platform

namespace parlune {

class DictationController;
class MainNavigation;
class UpdateController;
class UpdateFooterPresenter;

// The main window's root presenter: the navigation, the footer, the sections and tabs as the
// views list them, the selected settings tab's presenter and the pages' clipboard. Made afresh
// with each window; holds references only. Main thread.
class MainWindowModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* navigation READ navigationObject CONSTANT)
  Q_PROPERTY(QObject* footer READ footerObject CONSTANT)
  Q_PROPERTY(QVariantList sections READ sections CONSTANT)
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(QString settingsShortcut READ settingsShortcut CONSTANT)
  // The selected tab's view and its presenter, made anew whenever the tab or the section changes.
  Q_PROPERTY(QString tabView READ tabView NOTIFY tabChanged)
  Q_PROPERTY(QObject* tabPresenter READ tabPresenter NOTIFY tabChanged)
  // The history, dictionary or snippets page and its view-model, made anew whenever the section
  // changes and, for the snippets page, whenever the dictionary's matcher does; empty otherwise.
  Q_PROPERTY(QString recordsView READ recordsView NOTIFY recordsPageChanged)
  Q_PROPERTY(QObject* recordsPresenter READ recordsPresenter NOTIFY recordsPageChanged)
  // The home page's presenter, made anew whenever the home section is shown; null elsewhere.
  Q_PROPERTY(QObject* home READ home NOTIFY homeChanged)

 public:
  struct Services {
    platform::Clipboard& clipboard;
    platform::Workspace& workspace;
  };
  MainWindowModel(DictationController& controller, UpdateController& updates, MainNavigation& navigation,
                  std::function<void()> showWelcomeGuide, Services services, QObject* parent = nullptr);
  ~MainWindowModel() override;

  QObject* navigationObject() const;
  QObject* footerObject() const;
  UpdateFooterPresenter& footer() const { return *footer_; }
  static QVariantList sections();
  static QVariantList tabs();
  static QString settingsShortcut() { return QStringLiteral("Ctrl+,"); }
  QString tabView() const;
  QObject* tabPresenter() const { return tabPresenter_; }
  QString recordsView() const;
  QObject* recordsPresenter() const { return recordsPresenter_; }
  QObject* home() const { return home_; }

  // The pages' copy (history, home): the text alone, as plain text.
  Q_INVOKABLE void copy(const QString& text);

 signals:
  void tabChanged();
  void recordsPageChanged();
  void homeChanged();

 private:
  void remakeTab();
  void remakeRecordsPage();
  void remakeHome();

  DictationController& controller_;
  MainNavigation& navigation_;
  std::function<void()> showWelcomeGuide_;
  Services services_;
  UpdateFooterPresenter* footer_;
  QPointer<QObject> tabPresenter_;
  QPointer<QObject> recordsPresenter_;
  QPointer<QObject> home_;
};

}  // namespace parlune
