// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Parlune/MainWindow/Home/ActivityCard.hpp"
#include "Parlune/MainWindow/Home/HomePresenter.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/Home/RecentDictations.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/MainWindow/MainWindowModel.hpp"
#include "Parlune/Shared/UI/AppWindow.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
#include "tests/Parlune/MainWindow/Home/HomeClock.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

using Day = DictationStats::Day;

// Formats a date as yyyy-MM-dd, the form of the keys in DictationStats::Days.
std::string key(QDate day) { return day.toString("yyyy-MM-dd").toStdString(); }

// The home page alone in a window, over a scripted controller on a fixed day, drawn offscreen
// with the software renderer. Dictation is possible unless the test says otherwise.
struct Page {
  GuideRig g;
  HomeClock clock;
  MainNavigation navigation;
  QStringList copied;
  std::unique_ptr<HomePresenter> home;
  std::unique_ptr<AppWindow> window;

  explicit Page(QDate today, dictation::Grants grants = {true, true}, bool ready = true) {
    testApplication();
    // The controller's statistics count days in the system's zone; the page does too.
    clock.zone = "";
    // The clock is set to 15:00 on the given day in the system zone. The rig is configured before
    // make(), and a ready model is the default; passing false keeps the rig's own model state.
    clock.set(clock.at(today.year(), today.month(), today.day(), 15));
    g.rig.grants = grants;
    if (ready) g.rig.speech->current = ModelState::ready();
    g.make(true);
  }
  // The window goes first because load() was handed the raw presenter pointer. Deferred deletions
  // are then flushed so that nothing queued outlives the test's objects.
  ~Page() {
    window.reset();
    home.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Each call builds the presenter with weeks starting on Sunday and a system that always uses fn.
  // It loads HomeView.qml with the presenter exposed as "home" and has the root follow the
  // window's size.
  QQuickWindow& show(int width, int height = 1000) {
    home = std::make_unique<HomePresenter>(HomePresenter::Context{
        g.controller(), navigation, [this](const QString& text) { copied << text; },
        clock.options("en_US", Qt::Sunday), [] { return true; }});
    window = std::make_unique<AppWindow>();
    window->setResizeMode(QQuickView::SizeRootObjectToView);
    window->load(QUrl(QStringLiteral("qrc:/Parlune/MainWindow/Home/HomeView.qml")), QStringLiteral("home"),
                 home.get());
    window->resize(width, height);
    return *window;
  }
  // Returns the first item with that object name, or null; need() throws instead, so a missing
  // item fails the test at once.
  QQuickItem* item(const char* name) {
    auto items = findItems(*window->contentItem(), QString::fromLatin1(name));
    return items.isEmpty() ? nullptr : items.front();
  }
  QQuickItem& need(const char* name) {
    QQuickItem* found = item(name);
    if (!found) throw std::runtime_error(std::string("no item ") + name);
    return *found;
  }
  ActivityCard& card() { return home->activity(); }
  // The scene rectangle of the day's cell, from the grid's own layout.
  QRectF cellRect(QDate day) {
    // Columns are weeks and rows are weekdays, so cell c, d sits c and d steps of cell plus gap
    // into the grid. Returns an empty rectangle when the day is not shown.
    const auto& weeks = card().shownColumns();
    for (size_t c = 0; c < weeks.size(); ++c)
      for (size_t d = 0; d < 7; ++d)
        if (weeks[c][d] == day) {
          const qreal step = card().cell() + ActivityCard::gap;
          const QPointF at = need("activityGrid").mapToScene(QPointF(c * step, d * step));
          return {at, QSizeF(card().cell(), card().cell())};
        }
    return {};
  }
  // Scene points are logical pixels, while the grabbed image is in device pixels; that is why the
  // point is scaled by the ratio.
  QColor pixelAt(const QImage& image, QPointF scene) {
    const qreal dpr = window->devicePixelRatio();
    return image.pixelColor(int(scene.x() * dpr), int(scene.y() * dpr));
  }
  void hover(QPointF scene) {
    // Events are processed after the move so that hover handlers have run before the test checks
    // anything.
    QTest::mouseMove(window.get(), scene.toPoint());
    QCoreApplication::processEvents();
  }
  bool tabTo(const QString& name) {
    // Presses Tab until the named item holds active focus, at most 60 times, and reports whether
    // it got there.
    for (int i = 0; i < 60; ++i) {
      QQuickItem* focus = window->activeFocusItem();
      if (focus && focus->objectName() == name) return true;
      QTest::keyClick(window.get(), Qt::Key_Tab);
    }
    return false;
  }
};

// The activity card's colour for a level; 0 is the lowest.
QColor levelColour(int level) { return ActivityCard::levels()[static_cast<size_t>(level)]; }

TEST(HomeViewTest, ChecklistOnlyWhileDictationIsBlockedAndTheTilesMoveUp) {
  // Neither grant is held and the model is not ready, so dictation is blocked and the checklist
  // shows.
  Page p({2026, 12, 15}, {false, false}, false);
  QQuickWindow& window = p.show(900);
  const QImage blocked = grabWindow(window);
  keepImage(blocked, "home-checklist");
  QQuickItem& header = p.need("homeHeader");
  QQuickItem& checklist = p.need("homeChecklist");
  QQuickItem& tiles = p.need("homeTiles");
  ASSERT_TRUE(checklist.isVisible());
  int allowButtons = 0;
  for (QQuickItem* button : findItems(checklist, "allowButton")) allowButtons += button->isVisible();
  EXPECT_EQ(allowButtons, 2);
  EXPECT_EQ(p.need("downloadButton").property("text").toString(), "Download (600 MB)");
  // The orange tint over the window's ground fills the card.
  QColor tint = Style().orange();
  // The expected fill is orange at 10% alpha over the ground colour sampled at the window's
  // corner. The card is inset 4 pixels to skip its edges, and more than half its pixels must be
  // within 6 of that colour.
  tint.setAlphaF(0.1f);
  const QColor ground = p.pixelAt(blocked, QPointF(4, 4));
  const QRect card = pixelRect(checklist).adjusted(4, 4, -4, -4);
  EXPECT_GT(countNear(blocked, card, over(tint, ground), 6), card.width() * card.height() / 2);
  EXPECT_GT(tiles.y(), checklist.y() + checklist.height());

  // Granting both and readying the model makes dictation possible; the checklist then hides and
  // the tiles rise to 20 under the header.
  p.g.grantsBecome(true, true);
  p.g.speechBecomes(ModelState::ready());
  ASSERT_TRUE(p.g.controller().canDictate());
  ASSERT_TRUE(processEventsUntil([&] { return !checklist.isVisible(); }));
  const QImage ready = grabWindow(window);
  keepImage(ready, "home-ready");
  EXPECT_DOUBLE_EQ(tiles.y(), header.y() + header.height() + 20) << "the tiles right under the header";
  EXPECT_EQ(countNear(ready, card, over(tint, ground), 6), 0) << "no orange left";

  // Four tiles of one width sharing the row.
  QList<int> widths;
  for (int i = 0; i < 4; ++i) widths << pixelRect(p.need(("statTile-" + std::to_string(i)).c_str())).width();
  EXPECT_EQ(widths, QList<int>(4, widths[0]));
  // Four equal widths plus 36 pixels of spacing fill the tiles row, within 4 pixels.
  EXPECT_NEAR(4 * widths[0] + 36, pixelRect(tiles).width(), 4);
}

TEST(HomeViewTest, BoxedFnWarningUnderTheHintForFnAlone) {
  Page p({2026, 12, 15});
  // The hotkey is set before show(), so the warning is present from the first layout.
  p.g.controller().setHotkey(Hotkey(Hotkey::Modifiers::fn));
  QQuickWindow& window = p.show(900);
  keepImage(grabWindow(window), "home-fn-warning");
  QQuickItem& warning = p.need("globeWarning");
  QQuickItem& hint = p.need("hint");
  EXPECT_TRUE(warning.isVisible());
  EXPECT_LE(warning.width(), 560);
  EXPECT_NEAR(warning.mapToScene(QPointF(0, 0)).y(), hint.mapToScene(QPointF(0, hint.height())).y() + 6 + 6, 0.5)
      << "6 below the hint, 6 more above the box";
  // Adding another key to fn hides the warning again.
  p.g.controller().setHotkey(Hotkey(Hotkey::Modifiers::fn | Hotkey::Modifiers::control));
  EXPECT_TRUE(processEventsUntil([&] { return !warning.isVisible(); }));
}

TEST(HomeViewTest, TheYearWithItsBusiestDayAndBlankDaysAfterToday) {
  Page p({2026, 12, 15});
  DictationStats::Days days;
  // Each June day from 1 to 28 has one dictation; June 10 is then replaced by five dictations with
  // 900 words, and today has one. That makes 27 + 5 + 1 = 33 dictations.
  for (int d = 1; d <= 28; ++d) days[key({2026, 6, d})] = Day{1, 40 + d, 30};
  days[key({2026, 6, 10})] = Day{5, 900, 300};
  days[key({2026, 12, 15})] = Day{1, 250, 60};
  p.g.controller().stats().setDays(days);
  QQuickWindow& window = p.show(1100);
  const QImage image = grabWindow(window);
  keepImage(image, "home-activity-year");
  // Sunday-first weeks run from 28 December 2025, which holds 1 January, to 13 December 2026,
  // which holds today. That is 350 days, 50 steps and 51 columns, with no column after today's
  // week.
  EXPECT_EQ(p.card().weekCount(), 51);
  EXPECT_GT(p.card().cell(), 10);
  EXPECT_LT(p.card().cell(), 22);
  EXPECT_EQ(p.need("activitySummary").property("text").toString(), "33 dictations in");

  // Levels scale from the busiest day: its 900 words are level 3, 250 of 900 is level 1, and 42 of
  // 900 is level 0.
  EXPECT_TRUE(near(p.pixelAt(image, p.cellRect({2026, 6, 10}).center()), levelColour(3), 6)) << "the busiest day";
  EXPECT_TRUE(near(p.pixelAt(image, p.cellRect({2026, 12, 15}).center()), levelColour(1), 6)) << "250 of 900";
  EXPECT_TRUE(near(p.pixelAt(image, p.cellRect({2026, 6, 2}).center()), levelColour(0), 6)) << "42 of 900";
  // Wednesday 16 December: where its cell would be, the card's own ground.
  const QRectF tuesday = p.cellRect({2026, 12, 15});
  // One step below Tuesday in the same column is the cell Wednesday would occupy.
  const QPointF wednesday = tuesday.center() + QPointF(0, p.card().cell() + ActivityCard::gap);
  EXPECT_TRUE(near(p.pixelAt(image, wednesday), p.pixelAt(image, QPointF(4, 4)), 4)) << "after today: blank";
  // "Mon" beside the Monday row.
  QQuickItem& monday = p.need("weekdayLabel-1");
  EXPECT_EQ(monday.property("text").toString(), "Mon");
  EXPECT_NEAR(monday.mapToScene(QPointF(0, monday.height() / 2)).y(), p.cellRect({2026, 12, 14}).center().y(), 0.5);
}

TEST(HomeViewTest, NarrowWindowsScrollTenPixelCellsToToday) {
  Page p({2026, 12, 15});
  p.g.controller().stats().setDays({{key({2026, 12, 15}), Day{1, 10, 5}}});
  // The detail area of a main window at its smallest.
  QQuickWindow& window = p.show(559);
  // The first grab lets the layout run; scrolling to today comes after it.
  grabWindow(window);
  QQuickItem& scroller = p.need("activityScroller");
  // Wait until contentX leaves 0, which shows the scroller has moved toward today.
  ASSERT_TRUE(processEventsUntil([&] { return scroller.property("contentX").toReal() > 0; }));
  const QImage image = grabWindow(window);
  keepImage(image, "home-activity-narrow");
  // 10 is the smallest cell, so the year overflows and has to scroll.
  EXPECT_EQ(p.card().cell(), 10);
  EXPECT_DOUBLE_EQ(scroller.property("contentX").toReal(),
                   scroller.property("contentWidth").toReal() - scroller.width()) << "the last column at the edge";
  const QRectF today = p.cellRect({2026, 12, 15});
  const QRectF area = scroller.mapRectToScene(QRectF(0, 0, scroller.width(), scroller.height()));
  EXPECT_LE(today.right(), area.right() + 0.5);
  // Today is in the last column: its left edge lies within two steps of the visible right edge.
  EXPECT_GT(today.left(), area.right() - 2 * (10 + ActivityCard::gap));
  // The only day with data is also the busiest, so it shows level 3.
  EXPECT_TRUE(near(p.pixelAt(image, today.center()), levelColour(3), 6));
  // Every month label that shows is whole inside the scrolled area, at either end.
  auto expectWholeLabels = [&](const char* where) {
    // Hidden labels are skipped; every shown one must lie inside the area, and at least eight must
    // show at either scroll position.
    const auto labels = findItems(scroller, QStringLiteral("monthLabel"));
    int shown = 0;
    for (QQuickItem* label : labels) {
      if (!label->isVisible()) continue;
      ++shown;
      const QRectF r = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
      EXPECT_GE(r.left(), area.left() - 0.5) << where << " " << label->property("text").toString().toStdString();
      EXPECT_LE(r.right(), area.right() + 0.5) << where << " " << label->property("text").toString().toStdString();
    }
    EXPECT_GE(shown, 8) << where;
  };
  expectWholeLabels("scrolled to today");

  // A new dictation recolours the cells where they are and leaves the user's scroll alone.
  scroller.setProperty("contentX", 0);
  // Scroll back to the start, then change the data.
  QQuickItem* cellBefore = p.need("activityGrid").childItems().value(0);
  p.g.controller().stats().setDays({{key({2026, 12, 15}), Day{2, 20, 9}}, {key({2026, 12, 14}), Day{1, 5, 2}}});
  // The condition never holds, so this only runs the event loop for the given limit.
  processEventsUntil([] { return false; }, 50);
  EXPECT_EQ(scroller.property("contentX").toReal(), 0);
  // The same first child proves the grid kept its cells and only recoloured them, while the scroll
  // position stayed at 0.
  EXPECT_EQ(p.need("activityGrid").childItems().value(0), cellBefore);
  keepImage(grabWindow(window), "home-activity-narrow-start");
  expectWholeLabels("scrolled to January");
}

TEST(HomeViewTest, EarlyJanuaryShowsLargeCellsAtTheLeadingEdge) {
  struct Case {
    QDate today;
    int columns;
  };
  // 2 January 2026, a Friday, falls in the Sunday-first week of 28 December, giving one column.
  // Monday 5 January adds the week of 4 January, giving two.
  for (const Case c : {Case{{2026, 1, 2}, 1}, Case{{2026, 1, 5}, 2}}) {
    SCOPED_TRACE(c.today.toString().toStdString());
    Page p(c.today);
    p.g.controller().stats().setDays({{key({2026, 1, 1}), Day{1, 10, 5}}});
    QQuickWindow& window = p.show(900);
    const QImage image = grabWindow(window);
    keepImage(image, "home-activity-january-" + std::to_string(c.columns));
    EXPECT_EQ(p.card().weekCount(), c.columns);
    // With so few weeks the cells take 22, the largest size, and the grid sits at the scroller's
    // left edge with no scroll.
    EXPECT_EQ(p.card().cell(), 22);
    QQuickItem& scroller = p.need("activityScroller");
    EXPECT_EQ(scroller.property("contentX").toReal(), 0);
    const QRectF area = scroller.mapRectToScene(QRectF(0, 0, scroller.width(), scroller.height()));
    EXPECT_NEAR(p.need("activityGrid").mapToScene(QPointF(0, 0)).x(), area.left(), 0.5) << "at the leading edge";
    EXPECT_TRUE(near(p.pixelAt(image, p.cellRect({2026, 1, 1}).center()), levelColour(3), 6));
  }
}

TEST(HomeViewTest, HoveredCellShowsItsTipAboveIt) {
  Page p({2026, 12, 15});
  // One word on Monday 14 December, so the tip uses the singular "word".
  p.g.controller().stats().setDays({{key({2026, 12, 14}), Day{1, 1, 5}}});
  QQuickWindow& window = p.show(900);
  grabWindow(window);
  const QRectF monday = p.cellRect({2026, 12, 14});
  p.hover(monday.center());
  QQuickItem& tip = p.need("activityTip");
  ASSERT_TRUE(processEventsUntil([&] { return tip.isVisible(); }));
  const QImage image = grabWindow(window);
  keepImage(image, "home-activity-tip");
  EXPECT_EQ(p.card().tipText(), "1 word on Monday, December 14, 2026");
  const QRectF shown = tip.mapRectToScene(QRectF(0, 0, tip.width(), tip.height()));
  // The tip's centre is 16 above the cell's top edge, and its right side is held 4 inside the
  // card.
  EXPECT_NEAR(shown.center().y(), monday.top() - 16, 0.5);
  EXPECT_LE(shown.right(), p.need("homeActivity").mapToScene(QPointF(p.need("homeActivity").width(), 0)).x() - 4 + 0.5)
      << "4 inside the card's right edge";
  // Over the gap below the cell nothing is hovered.
  p.hover(QPointF(monday.center().x(), monday.bottom() + ActivityCard::gap / 2));
  // Half a gap below the cell lies between two cells, so nothing is hovered and the tip hides.
  EXPECT_TRUE(processEventsUntil([&] { return !tip.isVisible(); }));
}

TEST(HomeViewTest, HoveredRecentRowOffersItsCopy) {
  Page p({2026, 12, 15});
  auto& history = p.g.controller().history();
  history.setIsEnabled(true);
  // Newest rows come first, so row 0 is the long entry and row 1 is "The first words.".
  for (const char* text : {"The first words.", "A dictation long enough to be cut at the end of its one line, "
                                                "and it goes on and on and on and on and on and on and on and on, far past any window "
                                                "width there is, on and on and on and on and on and on"}) {
    DictationHistory::Entry entry;
    entry.date = p.clock.at(2026, 12, 15, 13);
    entry.transcript = text;
    history.record(entry);
  }
  QQuickWindow& window = p.show(900);
  grabWindow(window);
  QQuickItem& row = p.need("recentRow-1");
  QQuickItem* copy = findItems(row, "copyButton").value(0);
  ASSERT_TRUE(copy);
  // The copy button stays hidden until its row is hovered.
  EXPECT_FALSE(copy->isVisible());
  p.hover(row.mapToScene(QPointF(row.width() / 2, row.height() / 2)));
  ASSERT_TRUE(processEventsUntil([&] { return copy->isVisible(); }));
  keepImage(grabWindow(window), "home-recent-hovered");
  QQuickItem* longText = findItems(p.need("recentRow-0"), "rowText").value(0);
  ASSERT_TRUE(longText);
  EXPECT_TRUE(longText->property("truncated").toBool()) << "one line, cut at its end";
  const QPointF centre = copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2));
  QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
  EXPECT_EQ(p.copied, QStringList{"The first words."});
  EXPECT_FALSE(findItems(p.need("recentRow-0"), "copyButton").value(0)->isVisible()) << "only the hovered row";
}

TEST(HomeViewTest, MenusChooseWithTheKeyboard) {
  Page p({2026, 12, 15});
  // Data from 2024 makes that year one of the year menu's choices.
  p.g.controller().stats().setDays({{key({2024, 5, 1}), Day{1, 10, 5}}});
  QQuickWindow& window = p.show(900);
  grabWindow(window);
  window.requestActivate();

  ASSERT_TRUE(p.tabTo("themeMenuButton"));
  QTest::keyClick(&window, Qt::Key_Space);
  QQuickItem* menu = p.item("themeItem-Dark");
  // The item is looked up again inside the wait, since it need not exist before the menu opens.
  ASSERT_TRUE(processEventsUntil([&] { return (menu = p.item("themeItem-Dark")) && menu->isVisible(); }));
  // Three Downs then Return choose Dark, which is theme index 2 in the presenter tests.
  for (int i = 0; i < 3; ++i) QTest::keyClick(&window, Qt::Key_Down);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(p.g.controller().theme(), AppTheme::dark);

  ASSERT_TRUE(p.tabTo("yearButton"));
  QTest::keyClick(&window, Qt::Key_Space);
  ASSERT_TRUE(processEventsUntil([&] {
    QQuickItem* first = p.item("yearItem-2024");
    return first && first->isVisible();
  }));
  QTest::keyClick(&window, Qt::Key_Down);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(p.card().year(), 2024);
  // In 2024, Sunday-first weeks run from 31 December 2023 to 29 December 2024. That is 364 days,
  // 52 steps and 53 columns.
  EXPECT_EQ(p.card().weekCount(), 53);
}

TEST(HomeViewTest, TabReachesTheButtons) {
  // The blocked setup makes the allow, download and turn-on buttons present.
  Page p({2026, 12, 15}, {false, false}, false);
  QQuickWindow& window = p.show(900);
  grabWindow(window);
  window.requestActivate();
  // Presses Tab forty times and collects each named focus item once, in the order it is first
  // reached.
  auto walk = [&] {
    QStringList names;
    for (int i = 0; i < 40; ++i) {
      QTest::keyClick(&window, Qt::Key_Tab);
      QQuickItem* focus = window.activeFocusItem();
      if (focus && !focus->objectName().isEmpty() && !names.contains(focus->objectName())) names << focus->objectName();
    }
    return names;
  };
  const QStringList off = walk();
  for (const char* name : {"themeMenuButton", "allowButton", "downloadButton", "turnOnButton"})
    EXPECT_TRUE(off.contains(name)) << name << " in " << off.join(", ").toStdString();

  // "Turn On" by the keyboard; with entries the section offers "See All".
  ASSERT_TRUE(p.tabTo("turnOnButton"));
  QTest::keyClick(&window, Qt::Key_Space);
  ASSERT_TRUE(p.g.controller().history().isEnabled());
  DictationHistory::Entry entry;
  entry.transcript = "hello";
  p.g.controller().history().record(entry);
  ASSERT_TRUE(p.tabTo("seeAllButton"));
  QTest::keyClick(&window, Qt::Key_Space);
  EXPECT_EQ(p.navigation.section(), MainSection::history);
}

// The home page inside the main window: its pointing-hand cursor goes with it.
TEST(HomeViewTest, MainWindowShowsTheHomePageAndLeavesNoCursorBehind) {
  testApplication();
  GuideRig g;
  g.make(true);
  platform::FakeClipboard clipboard;
  platform::FakeWorkspace workspace;
  // No updater is configured, so only the window's own behaviour is exercised.
  UpdateController updates(std::make_unique<UnconfiguredUpdater>(), g.rig.scheduler);
  MainWindowController main(g.controller(), updates, [] {}, clipboard, workspace);
  main.show();
  QQuickWindow& window = *main.window();
  grabWindow(window);
  auto find = [&](const char* name) { return findItems(*window.contentItem(), name).value(0); };
  ASSERT_TRUE(processEventsUntil([&] { return find("homeHeader") != nullptr; }));
  QQuickItem* button = find("themeMenuButton");
  ASSERT_TRUE(button);
  QTest::mouseMove(&window, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  // Hovering the theme button must switch the window to the pointing-hand cursor.
  EXPECT_TRUE(processEventsUntil([&] { return window.cursor().shape() == Qt::PointingHandCursor; }));
  main.navigation().setSection(MainSection::history);
  // Leaving home removes the header. Flushing deferred deletions makes sure the page is really
  // gone before the override cursor is checked.
  ASSERT_TRUE(processEventsUntil([&] { return find("homeHeader") == nullptr; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  QTest::mouseMove(&window, QPoint(window.width() - 10, window.height() - 10));
  // Over an empty corner the cursor must be back to the arrow.
  EXPECT_TRUE(processEventsUntil([&] { return window.cursor().shape() == Qt::ArrowCursor; }));

  // Back home, a row's copy replaces the whole clipboard with its plain text.
  g.controller().history().setIsEnabled(true);
  DictationHistory::Entry entry;
  entry.transcript = "new text";
  g.controller().history().record(entry);
  main.navigation().setSection(MainSection::home);
  ASSERT_TRUE(processEventsUntil([&] { return find("homeHeader") != nullptr; }));
  // The main window's model hands out the home page's presenter as a QObject, which is cast back
  // here.
  auto* home = qobject_cast<HomePresenter*>(main.model()->home());
  ASSERT_TRUE(home);
  // The clipboard is prefilled with an image and HTML, so the expected single plain-text item
  // shows that the copy replaced everything.
  clipboard.writeItems({platform::ClipboardItem{{{"image/png", "png"}, {"text/html", "<b>old</b>"}}}});
  home->recent().copy(0);
  const std::vector<platform::ClipboardItem> expected{
      platform::ClipboardItem{{{platform::Clipboard::stringType, "new text"}}}};
  EXPECT_EQ(clipboard.contents, expected);
}

}  // namespace
}  // namespace parlune::testing
