#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

// The main window over a scripted controller, drawn offscreen with the software renderer.
struct Main {
  GuideRig g;
  platform::FakeClipboard clipboard;
  platform::FakeWorkspace workspace;
  std::unique_ptr<UpdateController> updates;
  int guideShown = 0;
  std::unique_ptr<MainWindowController> main;

  Main() {
    testApplication();
    g.make(true);
    updates = std::make_unique<UpdateController>(std::make_unique<UnconfiguredUpdater>(), g.rig.scheduler);
    main = std::make_unique<MainWindowController>(g.controller(), *updates, [this] { ++guideShown; }, clipboard,
                                                  workspace);
  }
  ~Main() {
    main.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QQuickWindow& window() { return *main->window(); }
  QQuickItem& root() { return *window().contentItem(); }
  QQuickItem* item(const char* name) {
    auto items = findItems(root(), QString::fromLatin1(name));
    return items.isEmpty() ? nullptr : items.front();
  }
};

TEST(MainWindowTest, OneWindowKeepingItsSelectionAndFrameAcrossAClose) {
  Main m;
  m.main->show();
  QQuickWindow* first = m.main->window();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), QSize(900, 660));
  EXPECT_EQ(first->minimumSize(), QSize(760, 560));
  m.main->show();
  EXPECT_EQ(m.main->window(), first) << "no second window";

  m.main->navigation().setSettingsTab(SettingsTab::privacy);
  m.main->navigation().setSection(MainSection::dictionary);
  first->resize(1000, 700);
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(m.main->window(), nullptr);

  m.main->show();
  ASSERT_TRUE(m.main->window());
  EXPECT_EQ(m.main->window()->size(), QSize(1000, 700)) << "the frame the old window had";
  EXPECT_EQ(m.main->navigation().section(), MainSection::dictionary);
  EXPECT_EQ(m.main->navigation().settingsTab(), SettingsTab::privacy);
}

// Ctrl+, shows the settings on the tab last chosen; the sidebar is 200 px with the selected
// row tinted in the brand colour.
TEST(MainWindowTest, CtrlCommaAndTheSidebar) {
  Main m;
  m.main->navigation().setSettingsTab(SettingsTab::about);
  m.main->show();
  const QImage home = grabWindow(m.window());
  keepImage(home, "main-window-home");
  QQuickItem* sidebar = m.item("sidebar");
  ASSERT_TRUE(sidebar);
  EXPECT_EQ(sidebar->width(), 200);
  QQuickItem* homeRow = m.item("sidebarRow-Home");
  ASSERT_TRUE(homeRow);
  const QRect rowRect = pixelRect(*homeRow);
  QColor brand = m.window().contentItem()->childItems().front()->property("color").value<QColor>();
  brand = findItems(m.root(), "rowBackground").front()->property("color").value<QColor>();
  const QColor tint = over(brand, home.pixelColor(sidebar->width() / 2, home.height() / 2));
  EXPECT_GT(countNear(home, rowRect, tint, 10), rowRect.width() * rowRect.height() / 2) << "the selected row's tint";

  m.window().requestActivate();
  QTest::keyClick(&m.window(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(m.main->navigation().section(), MainSection::settings);
  EXPECT_EQ(m.main->navigation().settingsTab(), SettingsTab::about) << "the tab is kept";
  ASSERT_TRUE(processEventsUntil([&] { return m.item("aboutSettings") != nullptr; }));
  m.window().resize(1400, 700);
  const QImage settings = grabWindow(m.window());
  keepImage(settings, "main-window-settings-about");
  QQuickItem* content = m.item("settingsContent");
  QQuickItem* bar = m.item("settingsTabBar");
  ASSERT_TRUE(content && bar);
  EXPECT_EQ(content->width(), 640);
  const QRectF c = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
  const QRectF b = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
  EXPECT_NEAR(c.center().x(), b.center().x(), 1) << "the tab bar centred over the column";
}

}  // namespace
}  // namespace parlune::testing
