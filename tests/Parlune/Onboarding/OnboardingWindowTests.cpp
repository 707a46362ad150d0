/*
 * Tests the guide in its real window, driven by OnboardingWindowController over a GuideRig
 * controller. The Guide helper opens the window on a page and waits until that page has faded in.
 * It finds QML items by object name, grabs and keeps pictures, lists the visible buttons in
 * drawing order and sends keys. The tests cover the window's size, flags and centring, the order
 * of steps when it closes, reuse across show() calls and the practice page's listening. Pixel
 * checks cover the dots, mark, badges and progress bar, and the keyboard tests cover Return and
 * Tab.
 */
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <set>
#include <string>
#include <vector>

#include "Parlune/Onboarding/ModelRow.hpp"
#include "Parlune/Onboarding/OnboardingFlow.hpp"
#include "Parlune/Onboarding/OnboardingWindowController.hpp"
#include "Parlune/Onboarding/PracticeStepModel.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

using Step = OnboardingStep;

// The guide over a scripted controller, in the application's own window, drawn offscreen with
// the software renderer.
struct Guide {
  // Declared before `guide`, so the window controller is destroyed first and the controller it
  // observes is still alive then.
  GuideRig g;
  std::unique_ptr<OnboardingWindowController> guide;

  explicit Guide(bool start = true) {
    // The test application is set up before any controller or window object is made.
    testApplication();
    g.make(start);
    guide = std::make_unique<OnboardingWindowController>(g.controller());
  }
  // reset() alone can leave the window's objects pending a deferred delete; flushing runs those
  // deletes now, while the rig's controller still exists.
  ~Guide() {
    guide.reset();
    flushDeletes();
  }
  // Runs every pending deleteLater at once instead of waiting for a later pass of the event loop.
  static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  QQuickWindow& window() { return *guide->window(); }
  OnboardingFlow& flow() { return *guide->flow(); }
  QQuickItem& root() { return *window().contentItem(); }

  // Opens the guide on `step` and waits for its page to have faded in.
  void showAt(Step step) {
    guide->show();
    // A page's enum value is its number, so moving by the difference reaches `step` from wherever
    // the flow stands.
    flow().move(static_cast<int>(step) - flow().stepNumber());
    settle();
  }
  // Waits up to 5 seconds for exactly one item named page (so an outgoing page is gone) whose
  // loaded item is fully opaque. Without this wait, pictures and lookups could catch a fade
  // between pages.
  void settle() {
    EXPECT_TRUE(processEventsUntil([&] {
      auto pages = findItems(root(), "page");
      if (pages.size() != 1) return false;
      auto* loaded = pages.front()->property("item").value<QQuickItem*>();
      return loaded && loaded->opacity() == 1.0;
    }, 5000));
  }
  QList<QQuickItem*> items(const char* name) { return findItems(root(), name); }
  QQuickItem& item(const char* name) {
    auto found = items(name);
    // Checks for exactly one match, so an object name shared by two items is caught.
    EXPECT_EQ(found.size(), 1) << name;
    return *found.front();
  }
  QImage grab(const std::string& name) {
    QImage image = grabWindow(window());
    // Each picture is kept under the name onboarding- plus `name`.
    keepImage(image, "onboarding-" + name);
    return image;
  }
  // The buttons that can be seen, by their text, in the order they are drawn.
  std::vector<std::string> visibleButtons() {
    std::vector<std::string> texts;
    collectButtons(root(), texts);
    return texts;
  }
  // Depth first, and an invisible item's whole subtree is skipped, so buttons under a hidden
  // parent are not listed. The order follows the child lists.
  static void collectButtons(QQuickItem& item, std::vector<std::string>& texts) {
    if (!item.isVisible()) return;
    if (item.inherits("QQuickAbstractButton")) texts.push_back(item.property("text").toString().toStdString());
    for (QQuickItem* child : item.childItems()) collectButtons(*child, texts);
  }
  void key(Qt::Key key) {
    QTest::keyClick(&window(), key);
    // Processing events after the click lets its effects land before the test reads any state.
    QCoreApplication::processEvents();
  }
};

// The window is built lazily on the first show(). It has a fixed 560×480 size (minimum equals
// maximum), a close button but no minimize or maximize, and sits in the centre of the screen's
// available area.
TEST(OnboardingWindow, ShowBuildsAFixedCentredWindowThatTakesTheFocus) {
  Guide guide;
  EXPECT_EQ(guide.guide->window(), nullptr) << "no window before the first show()";
  guide.guide->show();
  QQuickWindow& window = guide.window();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(window.title(), "Welcome to Parlune");
  EXPECT_EQ(window.size(), QSize(560, 480));
  EXPECT_EQ(window.minimumSize(), QSize(560, 480));
  EXPECT_EQ(window.maximumSize(), QSize(560, 480));
  EXPECT_FALSE(window.flags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window.flags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.flags() & Qt::WindowCloseButtonHint);
  const QRect area = window.screen()->availableGeometry();
  // A Manhattan distance of at most 2 leaves room for halving an odd width or height.
  EXPECT_LE((window.geometry().center() - area.center()).manhattanLength(), 2);
  EXPECT_EQ(guide.flow().step(), Step::welcome);
}

// Closing at any page, by the close button or by "Done", completes onboarding before the owner
// hears of it, and the window is gone by then.
TEST(OnboardingWindow, ClosingOnAnyPageCompletesOnboardingBeforeOnClose) {
  struct Case {
    Step step;
    bool byDone;
  };
  const Case cases[] = {{Step::welcome, false},  {Step::permissions, false}, {Step::model, false},
                        {Step::practice, false}, {Step::practice, true}};
  // Every page is closed by the close button, and practice also by Done, since only there does the
  // primary button finish.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.step)) + (c.byDone ? " by Done" : " by the close button"));
    Guide guide;
    guide.showAt(c.step);
    // Read after showAt, so only calls made by the close itself are counted.
    const int prepares = guide.g.rig.speech->prepares;
    const int warmUps = guide.g.cleanup->warmUps;
    struct Seen {
      bool completed, windowGone;
      int prepares, warmUps;
    };
    std::vector<Seen> seen;
    // The callback records the state at the moment it runs, which checks the order of events:
    // setting written and window gone before the owner hears.
    guide.guide->onClose = [&] {
      seen.push_back({guide.g.rig.settings->get(settingKeys::onboardingCompleted), guide.guide->window() == nullptr,
                      guide.g.rig.speech->prepares, guide.g.cleanup->warmUps});
    };
    EXPECT_FALSE(guide.g.rig.settings->get(settingKeys::onboardingCompleted));
    if (c.byDone) guide.flow().runPrimary();
    else guide.window().close();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].completed) << "the setting is written before onClose";
    EXPECT_TRUE(seen[0].windowGone);
    // Closing also starts the speech model's preparation and the cleaner's warm-up once each.
    EXPECT_EQ(seen[0].prepares, prepares + 1) << "the speech model prepares";
    EXPECT_EQ(seen[0].warmUps, warmUps + 1) << "the cleaner warms up";
    EXPECT_FALSE(guide.guide->flow());
    // Closing the guide must not count as a dictation.
    EXPECT_FALSE(guide.g.controller().completedDictations());
  }
}

TEST(OnboardingWindow, ShowTwiceKeepsThePageAndAfterACloseStartsAtWelcome) {
  Guide guide;
  guide.showAt(Step::model);
  QQuickWindow* first = &guide.window();
  // A second show() brings the same window forward and keeps its page.
  guide.guide->show();
  EXPECT_EQ(&guide.window(), first) << "the same window comes to the front";
  EXPECT_EQ(guide.flow().step(), Step::model);

  int closes = 0;
  guide.guide->onClose = [&] { ++closes; };
  guide.window().close();
  // The closed window is deleted late, so the test flushes deferred deletes before checking that
  // it is gone.
  Guide::flushDeletes();
  EXPECT_EQ(guide.guide->window(), nullptr);
  // After a close, show() builds a new window starting at welcome.
  guide.guide->show();
  ASSERT_TRUE(guide.guide->window());
  EXPECT_EQ(guide.flow().step(), Step::welcome);
  EXPECT_TRUE(guide.window().isVisible());
  EXPECT_EQ(closes, 1);
}

// The practice page's model listens exactly while its page is current, and stops when the
// window closes on it.
TEST(OnboardingWindow, ThePracticePageListensOnlyWhileItIsCurrent) {
  Guide guide;
  guide.showAt(Step::model);
  PracticeStepModel& practice = guide.flow().practiceModel();
  EXPECT_EQ(guide.flow().practice(), &practice);
  const struct {
    int by;
    bool active;
  } moves[] = {{1, true}, {-1, false}, {-2, false}, {3, true}, {1, true}};
  for (const auto& m : moves) {
    guide.flow().move(m.by);
    EXPECT_EQ(practice.active(), m.active) << "by " << m.by << " to " << guide.flow().stepNumber();
  }
  guide.settle();
  guide.grab("practice");
  guide.window().close();
  // Closing the window while on the practice page also makes its model stop listening.
  EXPECT_FALSE(practice.active()) << "the closed window's page stopped listening";
}

// The colour at 30% of its opacity, passed to over() with the background to get the expected pixel
// of a faded dot.
QColor faded(const QColor& colour, const QColor& background) {
  QColor c = colour;
  c.setAlphaF(colour.alphaF() * 0.3);
  return over(c, background);
}

// The current dot in the brand colour, the others faded; no Back on the welcome page; the mark
// drawn and the hotkey's caps unlit.
TEST(OnboardingWindowPictures, WelcomeShowsTheCurrentDotAndNoBack) {
  Guide guide;
  guide.showAt(Step::welcome);
  const QImage image = guide.grab("welcome");
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(image.size(), QSize(560, 480));
  Style style;

  // On pages 0 and 2, the centre pixel of the current dot is within 12 of the brand colour and
  // every other dot is the faded secondary colour.
  for (int step : {0, 2}) {
    guide.flow().move(step - guide.flow().stepNumber());
    guide.settle();
    const QImage shot = guide.grab("dots-" + std::to_string(step));
    const auto dots = guide.items("dot");
    ASSERT_EQ(dots.size(), 4);
    for (int i = 0; i < 4; ++i) {
      const QColor expected = i == step ? style.brand() : faded(style.secondary(), style.windowBackground());
      EXPECT_TRUE(near(shot.pixelColor(pixelRect(*dots[i]).center()), expected, 12))
          << "dot " << i << " on page " << step << ": " << shot.pixelColor(pixelRect(*dots[i]).center()).name().toStdString();
    }
  }
  // From page 2 back to welcome, where Back is hidden and Continue is the only visible button.
  guide.flow().move(-2);
  guide.settle();
  EXPECT_FALSE(guide.item("back").isVisible());
  EXPECT_EQ(guide.visibleButtons(), std::vector<std::string>{"Continue"});

  QQuickItem& mark = guide.item("brandMark");
  EXPECT_EQ(mark.property("status").toInt(), 1) << "the mark's picture loaded";
  // More than 1000 pixels within 20 of the brand colour inside the mark's rectangle, read from the
  // first welcome picture.
  EXPECT_GT(countNear(image, pixelRect(mark), style.brand(), 20), 1000) << "the mark is brand green";
  const auto caps = guide.items("keycap");
  ASSERT_EQ(caps.size(), 2);
  for (QQuickItem* cap : caps) EXPECT_FALSE(cap->property("pressed").toBool());
}

// The welcome page points at the tray only when the start-up put an icon there.
TEST(OnboardingWindowPictures, WelcomeSaysWhereParluneRunsWithAndWithoutATray) {
  const struct {
    bool tray;
    const char* note;
  } cases[] = {
      {true, "Parlune also runs from the system tray, in your desktop's panel."},
      {false, "Parlune runs in the background. Hold the hotkey in any app to dictate, or start Parlune again to open "
              "this window."},
  };
  for (const auto& c : cases) {
    Guide guide;
    // Set before the first show, so the welcome page reads it as it is built. The lambda refers to
    // the current loop case.
    guide.guide->trayShown = [&] { return c.tray; };
    guide.showAt(Step::welcome);
    guide.grab(c.tray ? "welcome-tray" : "welcome-no-tray");
    QQuickItem& note = guide.item("backgroundNote");
    EXPECT_EQ(note.property("text").toString(), c.note);
    // The note must wrap inside the window's width less 80 pixels and take at most two lines.
    EXPECT_LE(note.width(), 560 - 80) << "the line wraps inside the window";
    EXPECT_LE(note.property("lineCount").toInt(), 2);
  }
}

TEST(OnboardingWindowPictures, GrantedRowsShowTheGreenBadgeAndNoButton) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    Guide guide;
    // The grants change before the window opens, so the page is built with them already in place.
    guide.g.grantsBecome(granted, granted);
    guide.showAt(Step::permissions);
    const QImage image = guide.grab(granted ? "permissions-granted" : "permissions-missing");
    ASSERT_FALSE(image.isNull());
    Style style;
    const auto badges = guide.items("badge");
    const auto allows = guide.items("allow");
    ASSERT_EQ(badges.size(), 2);
    ASSERT_EQ(allows.size(), 2);
    for (int i = 0; i < 2; ++i) {
      // Each row shows either the badge or its Allow… button, never both.
      EXPECT_EQ(badges[i]->isVisible(), granted);
      EXPECT_EQ(allows[i]->isVisible(), !granted);
      if (granted) {
        EXPECT_GT(countNear(image, pixelRect(*badges[i]), style.green(), 24), 30) << "green badge " << i;
      }
    }
    const std::vector<std::string> buttons =
        granted ? std::vector<std::string>{"Back", "Continue"}
                : std::vector<std::string>{"Allow…", "Allow…", "Back", "Skip for Now"};
    EXPECT_EQ(guide.visibleButtons(), buttons);
    if (granted) continue;
    // Each "Allow…" asks the permissions manager once.
    auto& permissions = guide.g.controller().permissions();
    for (int i = 0; i < 2; ++i) {
      const int requests = permissions.requestCount();
      const QRect button = pixelRect(*allows[i]);
      // Clicks land at the button's pixel centre; each click must raise the manager's request
      // count by exactly one.
      QTest::mouseClick(&guide.window(), Qt::LeftButton, Qt::NoModifier, button.center());
      EXPECT_EQ(permissions.requestCount(), requests + 1) << "row " << i;
    }
  }
}

TEST(OnboardingWindowPictures, ADownloadAtFortyTwoPercentFillsItsBarThatFar) {
  Guide guide;
  // The speech model is downloading before the page opens, so the page first draws at 42%.
  guide.g.speechBecomes(ModelState::downloading(0.42));
  guide.showAt(Step::model);
  const QImage image = guide.grab("model-42");
  ASSERT_FALSE(image.isNull());
  const auto tracks = guide.items("track");
  const auto fills = guide.items("fill");
  ASSERT_EQ(tracks.size(), 2);
  ASSERT_EQ(fills.size(), 2);
  ASSERT_TRUE(tracks[0]->isVisible());
  EXPECT_FALSE(tracks[1]->isVisible()) << "the cleanup model is not downloading";
  const QRect track = pixelRect(*tracks[0]);
  const QRect fill = pixelRect(*fills[0]);
  // A track wider than 200 pixels makes the 0.01 tolerance at least 2 pixels, enough for rounding.
  ASSERT_GT(track.width(), 200);
  EXPECT_NEAR(double(fill.width()) / track.width(), 0.42, 0.01);
  Style style;
  EXPECT_TRUE(near(image.pixelColor(fill.center()), style.brand(), 12)) << "the fill in the brand colour";
  // Three pixels inside the track's right end lie in the unfilled part, so they must not look like
  // the brand colour.
  EXPECT_FALSE(near(image.pixelColor(QPoint(track.right() - 3, track.center().y())), style.brand(), 40));
  const auto percents = guide.items("percent");
  ASSERT_EQ(percents.size(), 2);
  EXPECT_TRUE(percents[0]->isVisible());
  EXPECT_EQ(percents[0]->property("text").toString(), "42%");
  // A speech model that is not idle turns Skip for Now into Continue.
  EXPECT_EQ(guide.flow().primaryTitle(), "Continue");
}

// With a cleanup model this build cannot get, only the speech model downloads, and the page says so.
TEST(OnboardingWindowPictures, TheModelsPageSpeaksOfOneDownloadWhenOnlyOneCan) {
  Guide guide;
  // Set before showAt, so the flow reads the unavailable model when it moves onto the page.
  guide.g.cleanup->obtainable = false;
  guide.showAt(Step::model);  // the page read again on the move
  guide.grab("model-one-download");
  EXPECT_EQ(guide.item("modelsNote").property("text").toString(), "You can continue while it downloads.");
  EXPECT_EQ(guide.flow().cleanupModelRow().kind(), "unavailable");
}

// Return runs the primary button wherever the keyboard focus is in the guide, except in the
// practice box, which keeps Return for itself.
TEST(OnboardingWindowKeyboard, ReturnRunsThePrimaryButton) {
  Guide guide;
  guide.showAt(Step::welcome);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&guide.window()));
  // Return on welcome runs Continue and moves to permissions.
  guide.key(Qt::Key_Return);
  EXPECT_EQ(guide.flow().step(), Step::permissions);
  guide.settle();
  guide.key(Qt::Key_Tab);
  ASSERT_TRUE(guide.window().activeFocusItem());
  EXPECT_TRUE(guide.window().activeFocusItem()->inherits("QQuickAbstractButton"));
  // Enter works like Return even while Tab has put the focus on a button.
  guide.key(Qt::Key_Enter);
  EXPECT_EQ(guide.flow().step(), Step::model) << "also while a button has the focus";
  guide.settle();
  guide.key(Qt::Key_Return);
  EXPECT_EQ(guide.flow().step(), Step::practice);
  guide.settle();

  QQuickItem& box = guide.item("practiceBox");
  ASSERT_TRUE(processEventsUntil([&] { return box.hasActiveFocus(); }, 5000)) << "the box takes the focus";
  int closes = 0;
  guide.guide->onClose = [&] { ++closes; };
  // The practice box keeps Return, so the guide neither finishes nor closes.
  guide.key(Qt::Key_Return);
  EXPECT_EQ(closes, 0) << "the box keeps Return";
  ASSERT_TRUE(guide.guide->window());

  // With the primary button focused, Return runs Done: onClose fires once and the window is gone.
  guide.item("primary").forceActiveFocus();
  guide.key(Qt::Key_Return);
  EXPECT_EQ(closes, 1) << "Done";
  EXPECT_EQ(guide.guide->window(), nullptr);
}

// Tab walks every button of each page and of the footer.
TEST(OnboardingWindowKeyboard, TabReachesEveryButton) {
  const struct {
    Step step;
    // A set, so repeated texts such as the two Allow… or two Download buttons count once.
    std::set<std::string> buttons;
  } pages[] = {
      {Step::welcome, {"Continue"}},
      {Step::permissions, {"Allow…", "Back", "Skip for Now"}},
      {Step::model, {"Download", "Back", "Skip for Now"}},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(int(page.step));
    Guide guide;
    // Both grants missing and cleanup off, so the permissions page shows Allow… buttons and the
    // models page shows Download on its rows.
    guide.g.grantsBecome(false, false);
    guide.g.controller().cleaner().setIsEnabled(false);
    guide.showAt(page.step);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&guide.window()));
    const auto shown = guide.visibleButtons();
    std::set<QQuickItem*> reached;
    std::set<std::string> texts;
    // Twice the number of visible buttons plus two Tabs is enough for the focus chain to wrap at
    // least once, wherever it starts.
    for (size_t i = 0; i < 2 * shown.size() + 2; ++i) {
      guide.key(Qt::Key_Tab);
      QQuickItem* focused = guide.window().activeFocusItem();
      if (focused && focused->inherits("QQuickAbstractButton")) {
        reached.insert(focused);
        texts.insert(focused->property("text").toString().toStdString());
      }
    }
    // As many distinct focused buttons as visible ones: Tab reaches each of them.
    EXPECT_EQ(reached.size(), shown.size());
    EXPECT_EQ(texts, page.buttons);
  }
}

}  // namespace
}  // namespace parlune::testing
