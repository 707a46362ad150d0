/*
 * Drives DownloadCard through a fake panel, fake screens and a ManualScheduler, so every panel
 * call is logged as a string and time moves only when a test advances it. The card builds its
 * panel through a factory on the first show, places it centred on the screen under the pointer,
 * and fades it in and out over DownloadCard::fadeDuration. It keeps a model holding the reason and
 * a count of nudges. Its view is a DownloadCardPresenter whose buttons hide the card or call the
 * owner's callbacks. take() returns the panel calls logged since the previous take, so each check
 * sees only what its own steps caused.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <string>
#include <vector>

#include "Parlune/HUD/DownloadCard.hpp"
#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/HUD/ScreenProvider.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "tests/Parlune/HUD/FakeDownloadCardPanel.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"

namespace parlune::testing {
namespace {

using Reason = DownloadCardModel::Reason;
using Calls = std::vector<std::string>;
using std::chrono::milliseconds;

// Two screens side by side, a panel across the top of the left one; the pointer on the left.
// A fitting size of 420.4 × 161.2 centres as 421 × 162 at (750, 475) in the left visible frame
// and at (2990, 639) in the right one.
struct CardRig {
  // Timers set by the card fire only on advance, so a fade's end can be tested to the millisecond.
  ManualScheduler scheduler;
  CardPanelLog panel;
  FakeScreens screens;
  // The card's supplier reads this member, so tests change what is shown by editing it and calling
  // refresh.
  std::optional<ModelDownload> download =
      ModelDownload{{ModelDownload::Model::Kind::speech, {}}, 0.42, 600000000, std::nullopt};
  Calls callbacks;
  // Declared after every member it captures or refers to, since members are built in declaration
  // order and the card takes the scheduler, the screens and the panel log at construction.
  DownloadCard card{[this] { return download; }, scheduler, &screens, FakeDownloadCardPanel::factory(panel)};

  // Left: x = (1920 − 421) / 2 = 749.5, placed at 750, and y = 32 + (1048 − 162) / 2 = 475. Right:
  // x = 1920 + (2560 − 421) / 2 = 2989.5, placed at 2990, and y = (1440 − 162) / 2 = 639.
  static constexpr const char* leftFrame = "frame 750,475 421x162";
  static constexpr const char* rightFrame = "frame 2990,639 421x162";

  CardRig() {
    testApplication();
    ScreenInfo left, right;
    left.frame = QRectF(0, 0, 1920, 1080);
    left.visibleFrame = QRectF(0, 32, 1920, 1048);
    // The right screen reserves no area, so its visible frame is its whole frame.
    right.frame = right.visibleFrame = QRectF(1920, 0, 2560, 1440);
    screens.list = {left, right};
    screens.main = left;
    screens.pointerAt = QPointF(300, 400);
    card.onUseRawTranscripts = [this] { callbacks.push_back("raw"); };
    card.onRetry = [this] { callbacks.push_back("retry"); };
  }
  // The card after a completed fade-out.
  void hideFully() {
    card.hide();
    scheduler.advance(DownloadCard::fadeDuration);
  }
};

TEST(DownloadCard, FirstShowBuildsThePanelAndFadesItInCentredUnderThePointer) {
  CardRig rig;
  EXPECT_EQ(rig.panel.panelsMade, 0) << "no panel before the first show";
  rig.card.show(Reason::started);
  EXPECT_EQ(rig.panel.panelsMade, 1);
  // On a first show the frame is set and the panel made transparent before it is brought to the
  // front and faded to full opacity over 150 ms.
  EXPECT_EQ(rig.panel.take(), (Calls{CardRig::leftFrame, "alpha 0", "front", "fade 1 150ms"}));
  EXPECT_TRUE(rig.card.isVisible());
  EXPECT_EQ(rig.card.model().nudges(), 0);
  EXPECT_EQ(rig.card.model().reason(), Reason::started);
  ASSERT_TRUE(rig.card.view());
  EXPECT_EQ(rig.card.view()->title().toStdString(), "Downloading the speech model");

  rig.hideFully();
  rig.card.show(Reason::started);
  EXPECT_EQ(rig.panel.panelsMade, 1) << "every later show reuses the panel";
}

// Shows and hides in a row: the calls after the first show, the reason and the nudges.
TEST(DownloadCard, ShowAndHideFollowTheCardsStateAndReason) {
  // Each case gives the panel calls after the first show, and the model's reason, its nudges and
  // the visibility at the end.
  struct Case {
    const char* name;
    std::function<void(CardRig&)> steps;  // after a first show(started)
    Calls calls;
    Reason reason;
    int nudges;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"hotkey at a visible card nudges and keeps its place",
       [](CardRig& r) { r.card.show(Reason::hotkeyPressed); }, {"front", "fade 1 150ms"}, Reason::hotkeyPressed, 1,
       true},
      {"a started download at a waiting card changes nothing but the fade",
       [](CardRig& r) {
         r.card.show(Reason::hotkeyPressed);
         r.panel.take();
         // A waiting card keeps Reason::hotkeyPressed; the later started show only fades it in
         // again.
         r.card.show(Reason::started);
       },
       {"front", "fade 1 150ms"}, Reason::hotkeyPressed, 1, true},
      {"hotkey at a hidden card takes the reason and the screen under the pointer now",
       [](CardRig& r) {
         r.hideFully();
         r.panel.take();
         r.screens.pointerAt = QPointF(2500, 700);
         // The pointer now lies on the right screen, so the card moves there; a hidden card shown
         // by the hotkey gets no nudge.
         r.card.show(Reason::hotkeyPressed);
       },
       {CardRig::rightFrame, "alpha 0", "front", "fade 1 150ms"}, Reason::hotkeyPressed, 0, true},
      {"a hidden waiting card takes the new reason",
       [](CardRig& r) {
         r.card.show(Reason::hotkeyPressed);
         r.hideFully();
         r.panel.take();
         // The place is unchanged here, so no frame call appears, and the nudge count from the
         // earlier hotkey stays at 1.
         r.card.show(Reason::started);
       },
       {"alpha 0", "front", "fade 1 150ms"}, Reason::started, 1, true},
      {"hide orders out once the fade is over",
       [](CardRig& r) {
         r.card.hide();
         r.scheduler.advance(milliseconds(149));
         EXPECT_TRUE(r.card.isVisible()) << "still fading";
         // The order-out comes exactly at fadeDuration: still visible at 149 ms, gone at 150 ms.
         r.scheduler.advance(milliseconds(1));
       },
       {"fade 0 150ms", "out"}, Reason::started, 0, false},
      {"hide of a hidden card does nothing",
       [](CardRig& r) {
         r.hideFully();
         r.panel.take();
         r.card.hide();
         r.scheduler.advance(milliseconds(500));
       },
       {}, Reason::started, 0, false},
      {"a show during the fade-out keeps the panel up",
       [](CardRig& r) {
         r.card.hide();
         r.scheduler.advance(milliseconds(100));
         r.card.show(Reason::started);
         // The show at 100 ms drops the pending order-out, so no "out" follows even 500 ms later.
         r.scheduler.advance(milliseconds(500));
       },
       {"fade 0 150ms", "front", "fade 1 150ms"}, Reason::started, 0, true},
      {"a second hide waits for its own fade",
       [](CardRig& r) {
         r.card.hide();
         r.scheduler.advance(milliseconds(100));
         r.card.show(Reason::started);
         r.card.hide();
         r.scheduler.advance(milliseconds(100));
         EXPECT_TRUE(r.card.isVisible());
         // The first hide would have ended at 150 ms, but the show dropped it; the second hide,
         // made at 100 ms, orders out at 250 ms.
         r.scheduler.advance(milliseconds(50));
       },
       {"fade 0 150ms", "front", "fade 1 150ms", "fade 0 150ms", "out"}, Reason::started, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig;
    rig.card.show(Reason::started);
    rig.panel.take();
    c.steps(rig);
    EXPECT_EQ(rig.panel.take(), c.calls);
    EXPECT_EQ(rig.card.model().reason(), c.reason);
    EXPECT_EQ(rig.card.model().nudges(), c.nudges);
    EXPECT_EQ(rig.card.isVisible(), c.visible);
  }
}

TEST(DownloadCard, HideBeforeAnyShowDoesNothing) {
  CardRig rig;
  rig.card.hide();
  EXPECT_EQ(rig.panel.panelsMade, 0);
  // A hide before any show neither builds a panel nor schedules a fade.
  EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
}

// The screen is the first whose frame holds the pointer, else the main one; without any the
// panel keeps its frame.
TEST(DownloadCard, ChoosesTheScreenUnderThePointer) {
  struct Case {
    const char* name;
    std::function<void(FakeScreens&)> setup;
    Calls calls;
  };
  // A frame holds its left and top edges but not its right and bottom ones: x = 1920 lies on the
  // right screen, 1919.5 on the left. With no screen the frame call is left out, but the fade-in
  // still runs.
  const std::vector<Case> cases = {
      {"the edge two screens share belongs to the right one", [](FakeScreens& d) { d.pointerAt = QPointF(1920, 10); },
       {CardRig::rightFrame}},
      {"the last pixel of the left one", [](FakeScreens& d) { d.pointerAt = QPointF(1919.5, 1079.5); },
       {CardRig::leftFrame}},
      {"off every screen: the main one",
       [](FakeScreens& d) {
         d.pointerAt = QPointF(-5, 2000);
         d.main = d.list[1];
       },
       {CardRig::rightFrame}},
      {"no screen at all", [](FakeScreens& d) { d.list.clear(); d.main.reset(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig;
    c.setup(rig.screens);
    rig.card.show(Reason::started);
    Calls expected = c.calls;
    // Every case ends with the same fade-in calls.
    expected.insert(expected.end(), {"alpha 0", "front", "fade 1 150ms"});
    EXPECT_EQ(rig.panel.take(), expected);
  }
}

// While up, the card stays on its screen: a grown view re-centres in the same area, on the next
// turn of the main loop.
TEST(DownloadCard, ResizedViewIsCentredAgainOnTheNextTurn) {
  CardRig rig;
  rig.card.show(Reason::started);
  rig.panel.take();
  rig.screens.pointerAt = QPointF(2500, 700);
  // The view grows to 230 points tall. The card re-centres in the left visible frame even though
  // the pointer has moved right: y = 32 + (1048 − 230) / 2 = 441.
  rig.panel.fitting = QSizeF(421, 230);
  rig.card.view()->resized();
  EXPECT_TRUE(rig.panel.take().empty()) << "not inside the view's own layout pass";
  // The re-centring is posted to the event loop, so it runs only here.
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.panel.take(), (Calls{"frame 750,441 421x230"}));

  rig.card.view()->resized();
  QCoreApplication::processEvents();
  EXPECT_TRUE(rig.panel.take().empty()) << "an unchanged size sets no frame";
}

TEST(DownloadCard, ChoicesHideTheCardOrKeepItUp) {
  struct Case {
    const char* name;
    std::function<void(DownloadCardPresenter&)> press;
    Calls panel;
    Calls callbacks;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"paste raw hides first", [](DownloadCardPresenter& v) { v.useRaw(); }, {"fade 0 150ms", "out"}, {"raw"},
       false},
      {"try again stays up", [](DownloadCardPresenter& v) { v.retry(); }, {}, {"retry"}, true},
      {"close and wait hide", [](DownloadCardPresenter& v) { v.close(); }, {"fade 0 150ms", "out"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardRig rig;
    rig.card.show(Reason::hotkeyPressed);
    rig.panel.take();
    // The owner hears of raw pasting only once the card is on its way out.
    rig.card.onUseRawTranscripts = [&] {
      rig.callbacks.push_back("raw");
      EXPECT_EQ(rig.panel.calls, Calls{"fade 0 150ms"});
    };
    c.press(*rig.card.view());
    // Advancing by fadeDuration lets the hiding choices reach their order-out.
    rig.scheduler.advance(DownloadCard::fadeDuration);
    EXPECT_EQ(rig.panel.take(), c.panel);
    EXPECT_EQ(rig.callbacks, c.callbacks);
    EXPECT_EQ(rig.card.isVisible(), c.visible);
  }
}

TEST(DownloadCard, ChoicesWithoutCallbacksOnlyDoTheirPart) {
  CardRig rig;
  rig.card.onUseRawTranscripts = nullptr;
  rig.card.onRetry = nullptr;
  rig.card.show(Reason::started);
  // Without callbacks, retry leaves the card up and useRaw still hides it.
  rig.card.view()->retry();
  EXPECT_TRUE(rig.card.isVisible());
  rig.card.view()->useRaw();
  rig.scheduler.advance(DownloadCard::fadeDuration);
  EXPECT_FALSE(rig.card.isVisible());
}

// A download that ends leaves the card up: its view draws nothing until the owner hides it.
TEST(DownloadCard, StaysUpWhenTheSupplierReturnsNothing) {
  CardRig rig;
  rig.card.show(Reason::started);
  rig.panel.take();
  // The supplier now returns nullopt; the view stops drawing, but the card neither hides nor makes
  // any panel call.
  rig.download.reset();
  rig.card.refresh();
  EXPECT_FALSE(rig.card.view()->shown());
  rig.scheduler.advance(std::chrono::seconds(10));
  EXPECT_TRUE(rig.card.isVisible());
  EXPECT_TRUE(rig.panel.take().empty());
}

// Each nudge shakes the card through −6, 6, −4, 3 and 0 points, 60 ms apart; a second nudge
// during a shake runs a second shake alongside.
TEST(DownloadCard, NudgesShakeTheCard) {
  CardRig rig;
  rig.card.show(Reason::started);
  auto& view = *rig.card.view();
  const auto start = rig.scheduler.now();
  std::vector<std::pair<long, double>> offsets;
  // Records each offset together with the manual clock's milliseconds since the first nudge.
  QObject::connect(&view, &DownloadCardPresenter::nudgeOffsetChanged, [&] {
    const auto at = std::chrono::duration_cast<milliseconds>(rig.scheduler.now() - start).count();
    offsets.emplace_back(at, view.nudgeOffset());
  });
  rig.card.show(Reason::hotkeyPressed);
  rig.scheduler.advance(milliseconds(90));
  rig.card.show(Reason::hotkeyPressed);
  rig.scheduler.advance(milliseconds(1000));
  // Two shakes interleave. The first sets −6, 6, −4, 3 and 0 at 0, 60, 120, 180 and 240 ms; the
  // second, started at 90 ms, sets the same offsets at 90, 150, 210, 270 and 330 ms.
  const std::vector<std::pair<long, double>> expected = {{0, -6},   {60, 6},  {90, -6},  {120, -4}, {150, 6},
                                                         {180, 3},  {210, -4}, {240, 0}, {270, 3},  {330, 0}};
  EXPECT_EQ(offsets, expected);
  EXPECT_EQ(rig.card.model().nudges(), 2);
}

// The owner's refresh and a change of reason make the view read the supplier again; it reports a
// change only when something drawn differs.
TEST(DownloadCard, ViewReadsTheSupplierAgainOnEveryChange) {
  CardRig rig;
  rig.card.show(Reason::started);
  auto& view = *rig.card.view();
  int changes = 0;
  QObject::connect(&view, &DownloadCardPresenter::changed, [&] { ++changes; });
  // A refresh with an unchanged download reports no change; only a different progress or a new
  // title does.
  rig.card.refresh();
  EXPECT_EQ(changes, 0);
  rig.download->progress = 0.5;
  rig.card.refresh();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(view.percent().toStdString(), "50%");
  rig.card.show(Reason::hotkeyPressed);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(view.title().toStdString(), "Parlune is getting ready");
}

}  // namespace
}  // namespace parlune::testing
