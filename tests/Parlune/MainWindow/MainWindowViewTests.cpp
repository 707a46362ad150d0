/*
 * Drives the real main window over a scripted controller from GuideRig, drawn offscreen, and
 * checks it through its item tree and grabbed pixels. It covers a single window that keeps its
 * selection and frame across a close, Ctrl+, and Tab/Space navigation, sidebar and column widths
 * and centring, and text and control contrast on every page and tab in both themes. Main owns the
 * rig, the fakes and the window controller. ThemedMain builds a Main after applying a theme and
 * restores the system theme afterwards. Items are looked up by objectName, and each grabbed
 * picture is kept under a name.
 */
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/Contrast.hpp"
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
  // Counts the calls of the show-guide callback handed to the window controller.
  int guideShown = 0;
  std::unique_ptr<MainWindowController> main;

  Main() {
    testApplication();
    g.make(true);
    // The update controller has an updater with nothing configured, and runs on the rig's own
    // scheduler.
    updates = std::make_unique<UpdateController>(std::make_unique<UnconfiguredUpdater>(), g.rig.scheduler);
    main = std::make_unique<MainWindowController>(g.controller(), *updates, [this] { ++guideShown; }, clipboard,
                                                  workspace);
  }
  ~Main() {
    // The window is deleted only when deferred deletions run, as the close test shows. Resetting
    // the controller and then flushing DeferredDelete removes the window while the other members
    // still exist.
    main.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QQuickWindow& window() { return *main->window(); }
  QQuickItem& root() { return *window().contentItem(); }
  // Returns the first item with that objectName under the content item, or null while it is not
  // there yet. Callers poll it through processEventsUntil when a view is still loading.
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
  // A first show uses a 900x660 frame with a 760x560 minimum.
  EXPECT_EQ(first->size(), QSize(900, 660));
  EXPECT_EQ(first->minimumSize(), QSize(760, 560));
  m.main->show();
  EXPECT_EQ(m.main->window(), first) << "no second window";

  m.main->navigation().setSettingsTab(SettingsTab::privacy);
  m.main->navigation().setSection(MainSection::dictionary);
  first->resize(1000, 700);
  // After a close, window() turns null only once deferred deletions are flushed. The next show
  // must still bring back the 1000x700 frame and the Dictionary section with the Privacy tab.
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
  // The tab is chosen before any window exists, so Ctrl+, must bring back About rather than
  // General.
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
  // The tint expected from the brand colour itself, over the sidebar's own drawn ground.
  QColor brand = toQColor(brandColour);
  brand.setAlphaF(0.18f);
  const QColor ground = home.pixelColor(sidebar->width() / 2, home.height() / 2);
  const QColor tint = over(brand, ground);
  // If the tint came within 10 of the ground, the row checks below would also pass on a sidebar
  // drawn with no tint.
  ASSERT_FALSE(near(tint, ground, 10)) << "a tint that shows";
  // More than half of the row's pixels must match the tint. This leaves room for the title and the
  // other marks drawn on the row.
  EXPECT_GT(countNear(home, rowRect, tint, 10), rowRect.width() * rowRect.height() / 2) << "the selected row's tint";
  QQuickItem* historyRow = m.item("sidebarRow-History");
  ASSERT_TRUE(historyRow);
  EXPECT_EQ(countNear(home, pixelRect(*historyRow), tint, 10), 0) << "only the selected row is tinted";
  EXPECT_EQ(pixelRect(*sidebar).width(), 200) << "drawn 200 px wide";

  m.window().requestActivate();
  QTest::keyClick(&m.window(), Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(m.main->navigation().section(), MainSection::settings);
  EXPECT_EQ(m.main->navigation().settingsTab(), SettingsTab::about) << "the tab is kept";
  // The About view appears only after events are processed. Waiting for it keeps the measurements
  // off a half-built page.
  ASSERT_TRUE(processEventsUntil([&] { return m.item("aboutSettings") != nullptr; }));
  // At a width of 1400, the 640 px settings column is narrower than the detail area, so its
  // centring can be measured.
  m.window().resize(1400, 700);
  const QImage settings = grabWindow(m.window());
  keepImage(settings, "main-window-settings-about");
  QQuickItem* content = m.item("settingsContent");
  QQuickItem* bar = m.item("settingsTabBar");
  ASSERT_TRUE(content && bar);
  EXPECT_EQ(content->width(), 640);
  // Both rectangles are mapped to scene coordinates, so their centres compare even though the bar
  // and the column have different parents.
  const QRectF c = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
  const QRectF b = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
  EXPECT_NEAR(c.center().x(), b.center().x(), 1) << "the tab bar centred over the column";
}

// ---------------------------------------------------------------------------------------------
// The sidebar rows' contents.

// Each row's title and shortcut hint lie inside the row's padding and clear of each other.
TEST(MainWindowTest, SidebarRowsHoldTheirTitleAndHint) {
  Main m;
  m.main->show();
  QQuickItem* hint = nullptr;
  for (QQuickItem* candidate : findItems(m.root(), QStringLiteral("shortcutHint")))
    if (candidate->isVisible()) hint = candidate;
  ASSERT_TRUE(hint) << "a row shows its shortcut";
  EXPECT_EQ(hint->property("text").toString(), "Ctrl+,");
  QQuickItem* row = hint->parentItem();
  while (row && !row->objectName().startsWith("sidebarRow-")) row = row->parentItem();
  ASSERT_TRUE(row);
  const auto scene = [](const QQuickItem& i) { return i.mapRectToScene(QRectF(0, 0, i.width(), i.height())); };
  const QRectF r = scene(*row), h = scene(*hint);
  EXPECT_LE(h.right(), r.right() - 8) << "the hint ends inside the row's padding";
  // The hint's visible siblings, such as the row's title, must all end left of where the hint
  // begins.
  for (QQuickItem* sibling : hint->parentItem()->childItems()) {
    if (sibling == hint || !sibling->isVisible()) continue;
    EXPECT_LE(scene(*sibling).right(), h.left()) << "the title ends before the hint";
  }
}

// The page column is 980 px wide, padding included, and centred in a wider detail area; in a
// narrower one it takes the full width. The tab bar stays centred over the settings column.
TEST(MainWindowTest, ColumnsCentredInWideWindowsAndFullInNarrowOnes) {
  struct Case {
    int windowWidth;
    int pageWidth;
    int settingsWidth;
  };
  // At 1400 the detail area is wider than the 980 px page, so the page is centred in it. At 800
  // the area is 800 - 201 = 599 px, which is narrower than both the page and the 640 px settings
  // column, so both take the full 599.
  for (const Case c : {Case{1400, 980, 640}, Case{800, 599, 599}}) {
    SCOPED_TRACE(c.windowWidth);
    Main m;
    m.main->show();
    m.window().resize(c.windowWidth, 700);
    const QImage home = grabWindow(m.window());
    keepImage(home, "main-window-home-" + std::to_string(c.windowWidth));
    QQuickItem* detail = m.item("detail");
    QQuickItem* column = m.item("pageColumn");
    ASSERT_TRUE(detail && column);
    const QRect area = pixelRect(*detail);
    const QRect page = pixelRect(*column);
    EXPECT_EQ(area.left(), 201) << "right of the sidebar and its separator";
    EXPECT_EQ(page.width(), c.pageWidth);
    EXPECT_NEAR(page.center().x(), area.center().x(), 1);

    m.main->navigation().setSection(MainSection::settings);
    // Switching section swaps the page shown, and the settings content exists only after events
    // are processed.
    ASSERT_TRUE(processEventsUntil([&] { return m.item("settingsContent") != nullptr; }));
    keepImage(grabWindow(m.window()), "main-window-settings-" + std::to_string(c.windowWidth));
    QQuickItem* content = m.item("settingsContent");
    QQuickItem* bar = m.item("settingsTabBar");
    ASSERT_TRUE(content && bar);
    const QRect settings = pixelRect(*content);
    EXPECT_EQ(settings.width(), c.settingsWidth);
    EXPECT_NEAR(settings.center().x(), area.center().x(), 1);
    EXPECT_NEAR(pixelRect(*bar).center().x(), settings.center().x(), 1) << "the tab bar centred over the column";
  }
}

// Tab walks the sidebar rows, then the settings tabs; Space chooses the focused one.
TEST(MainWindowTest, TabWalksTheRowsAndTabsAndSpaceChooses) {
  Main m;
  m.main->navigation().setSection(MainSection::settings);
  m.main->show();
  // The grab renders a first frame before activation and before the key focus is walked.
  grabWindow(m.window());
  m.window().requestActivate();
  ASSERT_TRUE(processEventsUntil([&] { return m.item("settingsTab-Privacy") != nullptr; }));
  QStringList walked;
  // Tab is pressed at most 30 times. The walk stops at the first row or tab already seen, so it
  // records one cycle of the focus chain and skips other focusable items met along the way.
  for (int i = 0; i < 30; ++i) {
    QTest::keyClick(&m.window(), Qt::Key_Tab);
    QQuickItem* focus = m.window().activeFocusItem();
    const QString name = focus ? focus->objectName() : QString();
    if (name.startsWith("sidebarRow-") || name.startsWith("settingsTab-")) {
      if (walked.contains(name)) break;
      walked << name;
    }
  }
  EXPECT_EQ(walked, QStringList({"sidebarRow-Home", "sidebarRow-History", "sidebarRow-Dictionary",
                                 "sidebarRow-Snippets", "sidebarRow-Settings", "settingsTab-General",
                                 "settingsTab-Shortcut", "settingsTab-Models", "settingsTab-Privacy",
                                 "settingsTab-About"}))
      << walked.join(", ").toStdString();

  // Focused and chosen, each by its own keys.
  auto tabTo = [&](const QString& name) {
    // Tabs forward until the named item has the active focus, giving up after 30 presses.
    for (int i = 0; i < 30; ++i) {
      QQuickItem* focus = m.window().activeFocusItem();
      if (focus && focus->objectName() == name) return true;
      QTest::keyClick(&m.window(), Qt::Key_Tab);
    }
    return false;
  };
  ASSERT_TRUE(tabTo("settingsTab-Privacy"));
  // Space on a focused tab must choose it without leaving the settings. Space on a sidebar row
  // must then change the section while keeping the tab already chosen.
  QTest::keyClick(&m.window(), Qt::Key_Space);
  EXPECT_EQ(m.main->navigation().settingsTab(), SettingsTab::privacy);
  EXPECT_EQ(m.main->navigation().section(), MainSection::settings);
  ASSERT_TRUE(tabTo("sidebarRow-History"));
  QTest::keyClick(&m.window(), Qt::Key_Space);
  EXPECT_EQ(m.main->navigation().section(), MainSection::history);
  EXPECT_EQ(m.main->navigation().settingsTab(), SettingsTab::privacy);
}

// ---------------------------------------------------------------------------------------------
// The themes across the window: every page and tab, the shortcut recorder open and a menu open,
// in the light and the dark theme, read from the pixels drawn.

// What a sweep of one picture found wrong, one line each.
struct Findings {
  std::vector<std::string> lines;
  // Names the item by its objectName, or by its quoted text when it has none, together with its
  // class. Each line therefore points at one drawn item.
  void add(const std::string& where, const QQuickItem& item, const std::string& what) {
    QString name = item.objectName();
    if (const QVariant text = item.property("text"); name.isEmpty() && text.isValid()) name = '"' + text.toString() + '"';
    lines.push_back(where + ": " + item.metaObject()->className() + " " + name.toStdString() + ": " + what);
  }
  std::string all() const {
    std::string text;
    for (const auto& line : lines) text += "  " + line + "\n";
    return text;
  }
};

// Matches classes through the meta-object by name, which also reaches Qt Quick classes that have
// no public header.
bool isA(const QQuickItem& item, const char* className) { return item.inherits(className); }

// The items that show: visible, not faded out, and inside the picture.
void eachShown(QQuickItem& item, const QRect& picture, const std::function<void(QQuickItem&)>& visit) {
  // An invisible or almost fully transparent item hides its whole subtree, so its children are not
  // walked. A visible item outside the picture is still walked, because its children may lie
  // inside it.
  if (!item.isVisible() || item.opacity() < 0.01) return;
  if (picture.intersects(pixelRect(item))) visit(item);
  for (QQuickItem* child : item.childItems()) eachShown(*child, picture, visit);
}

// Every text at least 4.5:1 on what it is drawn on, 3:1 when bold, large or a placeholder; the
// texts of disabled controls are exempt. Every push button, field and drop-down with a face is
// marked 3:1 from what lies around it, by its outline or its fill; a disabled one is drawn plain,
// fainter than that. In the dark theme no control shows Basic's light grey or white face.
// `root`: what shows on top, the whole window or an open popup.
void sweep(QQuickItem& root, const QImage& image, bool dark, const std::string& where, Findings& found) {
  eachShown(root, image.rect(), [&](QQuickItem& item) {
    const QRect box = pixelRect(item).intersected(image.rect());
    if (isA(item, "QQuickText") || isA(item, "QQuickTextEdit")) {
      const QString text = item.property("text").toString();
      // Skips disabled texts and texts with no letter or digit, such as symbols, separators and
      // empty strings.
      if (!item.isEnabled() || !text.contains(QRegularExpression("[\\p{L}\\p{N}]"))) return;
      const QFont font = item.property("font").value<QFont>();
      const bool placeholder = isA(item, "QQuickPlaceholderText");
      // A text counts as large at 24 px, or at 18 px when at least DemiBold. For example, a 14 px
      // regular text needs 4.5:1, while any DemiBold text needs only 3:1.
      const bool large = font.pixelSize() >= 24 || (font.weight() >= QFont::DemiBold && font.pixelSize() >= 18);
      const bool bold = font.weight() >= QFont::DemiBold;
      const double needed = placeholder || large || bold ? 3.0 : 4.5;
      // The ratio is read from the pixels inside the text's box, not from the colours declared in
      // QML.
      if (const InkOnGround seen = inkOnGround(image, box); seen.ratio < needed)
        found.add(where, item, "text at " + seen.describe() + ", needs " + std::to_string(needed).substr(0, 3));
      return;
    }
    // Checkable buttons, such as tabs and toggles, are left out of the face checks.
    const bool button = isA(item, "QQuickButton") && !item.property("checkable").toBool();
    const bool field = isA(item, "QQuickTextField") || isA(item, "QQuickTextArea") || isA(item, "QQuickComboBox");
    const bool popup = isA(item, "QQuickPopupItem");
    if (!button && !field && !popup) return;
    auto* face = item.property("background").value<QQuickItem*>();
    // Only controls with a visible background at least 4 px wide, and not flat, are judged. The
    // fill is the commonest colour 2 px inside the face, so an outline or antialiased edge does
    // not decide it.
    if (!face || !face->isVisible() || face->width() < 4 || item.property("flat").toBool()) return;
    const QRect faceBox = pixelRect(*face).intersected(image.rect());
    const QColor fill = commonestColour(image, faceBox.adjusted(2, 2, -2, -2));
    if (dark && isLightNeutral(fill)) found.add(where, item, "the light default face " + fill.name().toStdString());
    // For popups, only the light-face rule applies, since what lies to their left is whatever sits
    // beneath them.
    if (popup) return;
    // The ground just left of the control, level with its middle; the strongest of its edge.
    const int y = faceBox.center().y();
    // A face that starts within 4 px of the picture's left edge has no ground 3 px to its left to
    // sample, so it is skipped.
    if (faceBox.left() < 4) return;
    const QColor around = image.pixelColor(faceBox.left() - 3, y);
    // The mark is the strongest contrast against that ground, taken from the fill and from each of
    // the face's three leftmost pixels. Either an outline or a fill can therefore reach 3:1.
    double mark = contrastRatio(fill, around);
    for (int x = faceBox.left(); x <= faceBox.left() + 2; ++x)
      mark = std::max(mark, contrastRatio(image.pixelColor(x, y), around));
    const std::string seen = fill.name().toStdString() + " by " + around.name().toStdString();
    if (item.isEnabled() && mark < 3.0) found.add(where, item, "marked only " + std::to_string(mark).substr(0, 4) + ":1, " + seen);
    // A disabled push button fails when its fill stands out from the ground at 1.6:1 or more.
    if (!item.isEnabled() && button && contrastRatio(fill, around) >= 1.6)
      found.add(where, item, "disabled yet filled, " + seen);
  });
}

// The main window in `theme`, with two dictations and a day of counts, tall enough that every
// tab shows whole.
struct ThemedMain {
  explicit ThemedMain(AppTheme theme) {
    testApplication();
    // The theme is applied first, and Main is built after it through the optional, so the window
    // is created in that theme.
    apply(theme);
    m.emplace();
    m->g.controller().setTheme(theme);
    auto& history = m->g.controller().history();
    history.setIsEnabled(true);
    // Turns history on and records an entry, and adds counts to the stats, so those pages have
    // content to draw.
    history.record(DictationHistory::Entry{});
    m->g.controller().stats().add(4, 2.0, std::chrono::system_clock::now());
    m->main->show();
    m->window().resize(1000, 1400);
  }
  ~ThemedMain() {
    // Main goes first, then the system theme is restored so that later tests do not inherit this
    // one.
    m.reset();
    apply(AppTheme::system);
  }
  std::optional<Main> m;
};

TEST(MainWindowTest, EveryPageAndTabReadsInBothThemes) {
  struct Place {
    const char* name;
    MainSection section;
    std::optional<SettingsTab> tab;
    const char* shows;  // an item only that place has
  };
  // Each place's item is what the test waits for before grabbing, as proof that the place's view
  // has loaded.
  const Place places[] = {
      {"home", MainSection::home, {}, "themeMenuButton"},
      {"history", MainSection::history, {}, "searchField"},
      {"dictionary", MainSection::dictionary, {}, "termField"},
      {"snippets", MainSection::snippets, {}, "expansionField"},
      {"general", MainSection::settings, SettingsTab::general, "soundPicker"},
      {"shortcut", MainSection::settings, SettingsTab::shortcut, "changeButton"},
      {"models", MainSection::settings, SettingsTab::models, "speechRow"},
      {"privacy", MainSection::settings, SettingsTab::privacy, "resetButton"},
      {"about", MainSection::settings, SettingsTab::about, "showGuideButton"},
  };
  // Each theme gets a fresh window, so nothing set up in the light pass reaches the dark one.
  for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    const bool dark = theme == AppTheme::dark;
    const std::string themeName = dark ? "dark" : "light";
    SCOPED_TRACE(themeName);
    ThemedMain t(theme);
    Main& m = *t.m;
    Findings found;
    // Grabs and keeps a picture, then sweeps it. When a popup's item is passed, the sweep covers
    // only what that popup draws.
    const auto look = [&](const std::string& name, QQuickItem* top = nullptr) {
      const QImage image = grabWindow(m.window());
      keepImage(image, "themes-" + themeName + "-" + name);
      sweep(top ? *top : *m.window().contentItem(), image, dark, themeName + " " + name, found);
    };
    for (const Place& place : places) {
      // The tab is chosen before the section, so the settings page opens straight on that tab.
      if (place.tab) m.main->navigation().setSettingsTab(*place.tab);
      m.main->navigation().setSection(place.section);
      ASSERT_TRUE(processEventsUntil([&] { return m.item(place.shows) != nullptr; })) << place.name;
      look(place.name);
      if (std::string(place.name) == "models") {
        // The green "Ready".
        m.g.speechBecomes(ModelState::ready());
        ASSERT_TRUE(processEventsUntil([&] {
          QQuickItem* badge = m.item("badge");
          return badge && badge->isVisible();
        }));
        look("models-ready");
      }
      if (std::string(place.name) == "home") {
        QObject* menu = m.window().findChild<QObject*>("themeMenu");
        ASSERT_TRUE(menu);
        // The menu is a popup, not an item under the content item, so findItems cannot reach it.
        // It is opened through its invokable method, and the sweep starts at its background's
        // parent.
        QMetaObject::invokeMethod(menu, "open");
        ASSERT_TRUE(processEventsUntil([&] { return menu->property("opened").toBool(); }));
        look("appearance-menu", menu->property("background").value<QQuickItem*>()->parentItem());
        // The menu is closed before hovering, so that it does not cover the button or the tooltip.
        QMetaObject::invokeMethod(menu, "close");
        ASSERT_TRUE(processEventsUntil([&] { return !menu->property("visible").toBool(); }));
        // The pointer rests on the appearance button: its tooltip is drawn in the theme too.
        QQuickItem* button = m.item("themeMenuButton");
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        // Resting the pointer on the button is what opens its tooltip.
        QTest::mouseMove(&m.window(), centre.toPoint());
        QQuickItem* tipBackground = nullptr;
        ASSERT_TRUE(processEventsUntil([&] {
          // The attached tooltip is one shared popup, owned by the engine.
          for (QObject* owner : {static_cast<QObject*>(&m.window()), static_cast<QObject*>(qmlEngine(button))})
            for (QObject* tip : owner->findChildren<QObject*>())
              if (tip->inherits("QQuickToolTip") && tip->property("opened").toBool())
                tipBackground = tip->property("background").value<QQuickItem*>();
          return tipBackground != nullptr;
        })) << "the tooltip opened";
        const QImage image = grabWindow(m.window());
        keepImage(image, "themes-" + themeName + "-tooltip");
        // The fill is sampled 3 px inside the tooltip's corner, clear of its edge.
        const QPointF inside = tipBackground->mapToScene(QPointF(3, 3));
        const QColor fill = image.pixelColor(inside.toPoint());
        // A luminance below 0.2 counts as a dark fill. The fill must be dark exactly when the
        // theme is dark.
        EXPECT_EQ(relativeLuminance(fill) < 0.2, dark) << "the tooltip's fill " << fill.name().toStdString();
        // The pointer moves to the bottom-left corner so that the tooltip does not carry over into
        // the next place's picture.
        QTest::mouseMove(&m.window(), QPoint(2, m.window().height() - 2));
      }
      if (std::string(place.name) == "shortcut") {
        // Emitting clicked on the Change button opens the shortcut recorder without moving the
        // pointer.
        QMetaObject::invokeMethod(m.item("changeButton"), "clicked");
        ASSERT_TRUE(processEventsUntil([&] { return m.item("recorderLoader")->property("item").value<QObject*>(); }));
        look("recorder");
      }
    }
    // Findings from every place are gathered and checked once per theme, so a single run lists
    // every failure instead of stopping at the first.
    EXPECT_EQ(found.lines, std::vector<std::string>{}) << found.all();
  }
}

}  // namespace
}  // namespace parlune::testing
