/*
 * Exercises RecordingHUD and HUDModel against a fake panel, fake screens and a manually advanced
 * scheduler, so every delayed step runs only when a test advances time. HUDRig builds the HUD with
 * the pointer on the external display. The HUD makes its panel through the factory, and that panel
 * writes each call into a shared log, which the rig hands out in slices through calls(). The tests
 * cover position parsing, notch width, placement per screen, fade and order-out timing, the
 * notch's delayed expansion and collapse, timed shows, steps that come due after the HUD is
 * destroyed, and the model's change signals and level clamping.
 */
#include "Parlune/HUD/RecordingHUD.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

#include "Parlune/Shared/ManualScheduler.hpp"
#include "tests/Parlune/HUD/FakeHUDPanel.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHUDPanel;
using testing::HUDPanelLog;
using Calls = std::vector<std::string>;
using PK = HUDModel::Phase::Kind;
using Expansion = HUDPanelLog::Expansion;

// A built-in display with a 200-wide, 32-high camera housing, and an external display to its right
// with a 32-high panel at the bottom.
const ScreenInfo builtIn = FakeScreens::withHousing(QRectF(0, 0, 1512, 982), 32, 200);
// The external display starts at x 1512, where the built-in one ends, so the two share that edge;
// its 32-high bottom panel shrinks the visible frame to a bottom edge at 1048.
const ScreenInfo external = FakeScreens::plain(QRectF(1512, 0, 1920, 1080), 32);

struct HUDRig {
  ManualScheduler scheduler;
  FakeScreens screens;
  HUDPanelLog log;
  std::unique_ptr<RecordingHUD> hud;
  // Index into log.calls of the first call that calls() has not yet returned.
  size_t mark = 0;

  explicit HUDRig(HUDPosition position = HUDPosition::bottom, std::vector<ScreenInfo> list = {builtIn, external}) {
    // The log reads time from the same scheduler that drives the HUD, so the fade progress it
    // reports follows advance().
    log.clock = &scheduler;
    screens.list = std::move(list);
    // The pointer is set before the HUD exists; tests that want another screen call pointAt before
    // present().
    pointAt(external);
    hud = std::make_unique<RecordingHUD>(position, scheduler, &screens, FakeHUDPanel::factory(log));
  }
  void pointAt(const ScreenInfo& screen) { screens.pointerAt = screen.frame.center(); }
  void advance(Scheduler::Duration by) { scheduler.advance(by); }
  // The panel calls since the last look.
  Calls calls() {
    // Copies only the calls logged after mark, then moves mark to the end, so each call is
    // returned once; the cast is needed because iterator arithmetic takes a signed offset.
    Calls recent(log.calls.begin() + static_cast<std::ptrdiff_t>(mark), log.calls.end());
    mark = log.calls.size();
    return recent;
  }
  HUDModel& model() { return hud->model(); }
};

// Parsing is case-sensitive: "Top", an empty string and a missing value all fall back to bottom,
// and the second loop checks that rawValue round-trips each position.
TEST(HUDPosition, RawValuesAndUnknownText) {
  for (auto [raw, position] : std::vector<std::pair<std::optional<std::string>, HUDPosition>>{
           {"bottom", HUDPosition::bottom}, {"top", HUDPosition::top}, {"notch", HUDPosition::notch},
           {std::nullopt, HUDPosition::bottom}, {"Top", HUDPosition::bottom}, {"", HUDPosition::bottom}}) {
    EXPECT_EQ(hudPositionFromRaw(raw), position) << raw.value_or("<missing>");
  }
  for (auto position : {HUDPosition::bottom, HUDPosition::top, HUDPosition::notch})
    EXPECT_EQ(hudPositionFromRaw(rawValue(position)), position);
}

TEST(HUDNotchWidth, NeedsAnInsetAndBothSideAreas) {
  ScreenInfo noInset = builtIn;
  noInset.topInset = 0;
  ScreenInfo noLeft = builtIn;
  noLeft.auxiliaryTopLeft.reset();
  ScreenInfo noRight = builtIn;
  noRight.auxiliaryTopRight.reset();
  ScreenInfo covered = builtIn;
  // Two side areas of 756 each span the whole 1512 width, leaving no room between them for a
  // housing.
  covered.auxiliaryTopLeft->setWidth(756);
  covered.auxiliaryTopRight->setWidth(756);
  struct Case {
    const char* name;
    ScreenInfo screen;
    std::optional<double> width;
  } cases[] = {
      {"housing", builtIn, 200.0}, {"inset 0 whatever the side areas", noInset, std::nullopt},
      {"no left area", noLeft, std::nullopt}, {"no right area", noRight, std::nullopt},
      {"side areas leave nothing", covered, std::nullopt}, {"plain screen", external, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingHUD::notchWidth(c.screen), c.width) << c.name;
}

// Qt's origin is the top left: the bottom capsule sits 8 above the visible frame's bottom edge.
TEST(HUDPlacement, EveryPositionOnEveryKindOfScreen) {
  // A deeper (38) and wider (300) housing, so the notch takes its width from housing + 120 instead
  // of the 340 minimum.
  ScreenInfo wideHousing = FakeScreens::withHousing(QRectF(0, 0, 1512, 982), 38, 300);
  struct Case {
    const char* name;
    HUDPosition position;
    ScreenInfo screen;
    HUDLayout layout;
    QRectF frame;
  } cases[] = {
      {"bottom", HUDPosition::bottom, external, HUDLayout::capsule(false), QRectF(2312, 940, 320, 100)},
      {"top", HUDPosition::top, external, HUDLayout::capsule(true), QRectF(2312, 8, 320, 100)},
      {"top on the built-in display", HUDPosition::top, builtIn, HUDLayout::capsule(true), QRectF(596, 40, 320, 100)},
      {"notch without a housing", HUDPosition::notch, external, HUDLayout::capsule(true), QRectF(2312, 8, 320, 100)},
      {"notch, narrow housing: at least 340", HUDPosition::notch, builtIn, HUDLayout::notch(32, 200, 340),
       QRectF(586, 0, 340, 96)},
      {"notch, wide housing: housing plus 120", HUDPosition::notch, wideHousing, HUDLayout::notch(38, 300, 420),
       QRectF(546, 0, 420, 102)},
  };
  // On the external display the 320-wide capsule is centred at 1512 + (1920 − 320) / 2 = 2312, and
  // the bottom one sits at 1048 − 8 − 100 = 940. On the built-in display, top goes 8 below the 32
  // inset, at y 40. A notch is max(340, housing + 120) wide: 200 + 120 = 320 gives 340 at x (1512
  // − 340) / 2 = 586, and 420 gives x 546. Its height is the inset plus 64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rig gets only this screen, so the pointer and the first-screen fallback both lead to it.
    HUDRig rig(c.position, {c.screen});
    rig.pointAt(c.screen);
    rig.hud->present();
    EXPECT_EQ(rig.model().layout(), c.layout);
    ASSERT_TRUE(rig.log.frame);
    EXPECT_EQ(*rig.log.frame, c.frame);
  }
}

TEST(HUDPlacement, FollowsThePointerAndFallsBackToTheMainScreen) {
  HUDRig rig(HUDPosition::top);
  struct Step {
    const char* name;
    QPointF pointer;
    double x;
  } steps[] = {
      {"on the external display", external.frame.center(), 2312},
      {"on the built-in display", builtIn.frame.center(), 596},
      {"on the edge both share belongs to the right one", QPointF(1512, 500), 2312},
      {"off every screen: the main (first) one", QPointF(-50, -50), 596},
  };
  // The point x 1512 lies on both frames and is placed on the external one; (−50, −50) lies on
  // none and falls back to the first screen in the list.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    rig.screens.pointerAt = s.pointer;
    rig.hud->present();
    EXPECT_EQ(rig.log.frame->x(), s.x);
  }
}

TEST(HUDPlacement, NoScreenKeepsFrameAndLayoutButStillShows) {
  HUDRig rig(HUDPosition::top);
  rig.hud->present();
  const QRectF frame = *rig.log.frame;
  // With no screens, the position change below cannot be applied, so the frame and the top-capsule
  // layout from the first present must survive.
  rig.screens.list.clear();
  rig.hud->position = HUDPosition::bottom;
  rig.calls();
  rig.hud->present();
  // Without a screen no "frame" call is made, yet the panel is still brought to the front and
  // faded in.
  EXPECT_EQ(rig.calls(), (Calls{"front", "fade 1"}));
  EXPECT_EQ(*rig.log.frame, frame);
  EXPECT_EQ(rig.model().layout(), HUDLayout::capsule(true));

  // A rig that never had a screen: present() still shows the panel, though it never sets a frame.
  HUDRig never(HUDPosition::bottom, {});
  never.hud->present();
  EXPECT_FALSE(never.log.frame) << "a panel never placed shows at its initial rectangle";
  EXPECT_TRUE(never.log.visible);
}

TEST(HUDPlacement, ChangedPositionWaitsForTheNextPresent) {
  HUDRig rig;
  rig.hud->present();
  const QRectF bottom = *rig.log.frame;
  // Assigning position only records it; the frame and layout change on the next present().
  rig.hud->position = HUDPosition::top;
  EXPECT_EQ(*rig.log.frame, bottom);
  EXPECT_EQ(rig.model().layout(), HUDLayout::capsule(false));
  rig.hud->present();
  EXPECT_EQ(rig.log.frame->y(), 8);
}

TEST(HUDCapsule, PresentFadesInAndASecondPresentContinuesTheFade) {
  HUDRig rig;
  // The panel is created lazily, by the first present() and not by the constructor.
  EXPECT_EQ(rig.log.panelsMade, 0) << "no panel before the first present";
  rig.hud->present();
  EXPECT_EQ(rig.log.panelsMade, 1);
  // The first present sets alpha to 0 before bringing the panel to the front, so the fade starts
  // from invisible.
  EXPECT_EQ(rig.calls(), (Calls{"frame", "alpha 0", "front", "fade 1"}));
  EXPECT_TRUE(rig.model().expanded());
  rig.advance(50ms);
  // The bounds check that the fade has moved partway after 50 ms without fixing its exact curve.
  const double midway = rig.log.alphaNow();
  EXPECT_GT(midway, 0.2);
  EXPECT_LT(midway, 0.5);
  rig.hud->present();
  // A present during the fade sets the frame again but skips "alpha 0" and restarts the fade from
  // wherever alpha is.
  EXPECT_EQ(rig.calls(), (Calls{"frame", "front", "fade 1"})) << "no flash back to 0";
  EXPECT_DOUBLE_EQ(rig.log.fade->from, midway);
  rig.advance(150ms);
  EXPECT_DOUBLE_EQ(rig.log.alphaNow(), 1);
  // Both presents used the one panel made first.
  EXPECT_EQ(rig.log.panelsMade, 1);
}

// A hide fades out and orders out 0.15 s later; what comes in between decides.
TEST(HUDCapsule, HideOrdersOutOnlyWhenNothingNewerCame) {
  struct Case {
    const char* name;
    std::function<void(HUDRig&)> after;  // run 0.1 s after the hide
    // outAt of 0ms means the panel stays up for the whole loop.
    Scheduler::Duration outAt;           // from the hide; zero: never ordered out
  };
  const std::vector<Case> cases = {
      {"nothing", [](HUDRig&) {}, 150ms},
      {"a present fades back in", [](HUDRig& r) { r.hud->present(); }, 0ms},
      {"a second hide: only its order-out runs", [](HUDRig& r) { r.hud->hide(); }, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HUDRig rig;
    rig.hud->present();
    rig.advance(1s);
    rig.calls();
    rig.hud->hide();
    EXPECT_EQ(rig.calls(), (Calls{"fade 0"}));
    rig.advance(100ms);
    c.after(rig);
    // Steps of 1 ms, so the first invisible t is the order-out time measured from the hide. For a
    // second hide at 100 ms that is 100 + 150 = 250, and the first hide's order-out at 150 must
    // not fire.
    for (auto t = 101ms; t <= 1000ms; t += 1ms) {
      rig.advance(1ms);
      if (!rig.log.visible) {
        EXPECT_EQ(t, c.outAt);
        break;
      }
    }
    EXPECT_EQ(rig.log.visible, c.outAt == 0ms);
    // Even when two hides were scheduled, at most one order-out reaches the panel.
    EXPECT_LE(rig.log.count("out"), 1u);
  }
}

TEST(HUDCapsule, FadingBackInStartsFromTheCurrentAlpha) {
  HUDRig rig;
  rig.hud->present();
  rig.advance(1s);
  rig.hud->hide();
  rig.advance(100ms);
  const double left = rig.log.alphaNow();
  rig.calls();
  rig.hud->present();
  EXPECT_EQ(rig.calls(), (Calls{"frame", "front", "fade 1"}));
  EXPECT_DOUBLE_EQ(rig.log.fade->from, left);
  // 1/3 = 1 − 100/150: at 100 ms into the 0.15 s fade-out, alpha has dropped linearly to a third.
  EXPECT_NEAR(left, 1.0 / 3, 1e-9);
}

TEST(HUDHide, WhileNotVisibleChangesNothing) {
  HUDRig rig;
  rig.hud->hide();
  // A hide before anything was shown does not bump the generation and does not create a panel.
  EXPECT_EQ(rig.hud->generation(), 0u);
  EXPECT_EQ(rig.log.panelsMade, 0);

  rig.hud->present();
  rig.hud->hide();
  rig.advance(1s);
  ASSERT_FALSE(rig.log.visible);
  const auto generation = rig.hud->generation();
  rig.calls();
  rig.hud->hide();
  EXPECT_EQ(rig.hud->generation(), generation);
  EXPECT_TRUE(rig.calls().empty());
  // Once the panel is ordered out, a further hide schedules nothing and makes no panel calls.
  EXPECT_EQ(rig.scheduler.pendingCount(), 0u);
}

TEST(HUDShow, HidesAfterItsDurationUnlessSomethingNewerCame) {
  struct Case {
    const char* name;
    std::function<void(HUDRig&)> at1s;
    // nullopt means the HUD is never faded out within the 5 s loop.
    std::optional<Scheduler::Duration> fadeOutAt;  // from the first show
  };
  const std::vector<Case> cases = {
      {"alone", [](HUDRig&) {}, 3s},
      {"a second show of 1.5 s replaces the first hide",
       [](HUDRig& r) { r.hud->show({PK::info, "second"}, 1500ms); }, 2500ms},
      {"a recording's present keeps the HUD up", [](HUDRig& r) { r.hud->present(); }, std::nullopt},
      {"a hide first", [](HUDRig& r) { r.hud->hide(); }, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HUDRig rig;
    // Recording state set before the show, to check that show() clears it.
    rig.model().setTag("Raw");
    rig.model().setNotice("hint");
    rig.model().setHandsFree(true);
    rig.hud->show({PK::message, "first"}, 3s);
    EXPECT_EQ(rig.log.shown.back().phase, (HUDModel::Phase{PK::message, "first"}));
    EXPECT_FALSE(rig.log.shown.back().tag) << "a show clears the recording state first";
    EXPECT_FALSE(rig.log.shown.back().notice);
    EXPECT_FALSE(rig.log.shown.back().handsFree);
    std::optional<Scheduler::Duration> fadeOut;
    for (auto t = 1ms; t <= 5000ms; t += 1ms) {
      rig.advance(1ms);
      if (t == 1000ms) {
        // Draining the calls just before at1s runs means a fade triggered by at1s is seen in this
        // same tick. For "a hide first" that puts the fade-out at exactly 1 s, and a second show
        // of 1.5 s puts it at 1000 + 1500 = 2500 ms, superseding the first show's 3 s.
        rig.calls();
        c.at1s(rig);
      }
      const Calls calls = rig.calls();
      if (std::find(calls.begin(), calls.end(), "fade 0") != calls.end()) {
        EXPECT_FALSE(fadeOut) << "faded out twice";
        fadeOut = t;
      }
    }
    EXPECT_EQ(fadeOut, c.fadeOutAt);
    // The HUD stays visible exactly when nothing faded it out.
    EXPECT_EQ(rig.log.visible, !c.fadeOutAt);
  }
}

TEST(HUDNotch, ExpandsAfterTheWaitAndCollapsesBeforeOrderingOut) {
  HUDRig rig(HUDPosition::notch);
  rig.pointAt(builtIn);
  rig.hud->present();
  // A notch appears at alpha 1 with no fade and starts collapsed.
  EXPECT_EQ(rig.calls(), (Calls{"frame", "alpha 1", "front"}));
  EXPECT_FALSE(rig.log.shown.back().expanded) << "the notch starts collapsed";
  rig.advance(15ms);
  EXPECT_FALSE(rig.model().expanded());
  // The expansion waits 16 ms: still collapsed at 15 ms, opened with animation at 16 ms.
  rig.advance(1ms);
  EXPECT_EQ(rig.log.expansions, (std::vector<Expansion>{{true, HUDAnimation::open}}));

  rig.hud->present();
  rig.advance(1s);
  // Presenting again on the same notch adds no expansion entry.
  EXPECT_EQ(rig.log.expansions.size(), 1u) << "the same notch on the next present neither resets nor animates";

  rig.calls();
  rig.hud->hide();
  EXPECT_EQ(rig.log.expansions.back(), (Expansion{false, HUDAnimation::close}));
  // Hiding the notch animates a collapse instead of fading. The order-out follows 300 ms later:
  // visible at 299 ms, gone at 300 ms.
  EXPECT_TRUE(rig.calls().empty()) << "the notch collapses, it does not fade";
  rig.advance(299ms);
  EXPECT_TRUE(rig.log.visible);
  rig.advance(1ms);
  EXPECT_FALSE(rig.log.visible);
}

TEST(HUDNotch, APresentDuringTheCollapseExpandsAgain) {
  HUDRig rig(HUDPosition::notch);
  rig.pointAt(builtIn);
  rig.hud->present();
  rig.advance(1s);
  rig.hud->hide();
  rig.advance(200ms);
  // A present 200 ms into the 300 ms collapse cancels the pending order-out and expands again
  // after the usual 16 ms wait.
  rig.hud->present();
  rig.advance(16ms);
  EXPECT_EQ(rig.log.expansions, (std::vector<Expansion>{
                                    {true, HUDAnimation::open}, {false, HUDAnimation::close}, {true, HUDAnimation::open}}));
  rig.advance(1s);
  EXPECT_TRUE(rig.log.visible);
  EXPECT_EQ(rig.log.count("out"), 0u);
}

TEST(HUDNotch, AHideWithinTheWaitStopsTheExpansion) {
  HUDRig rig(HUDPosition::notch);
  rig.pointAt(builtIn);
  rig.hud->present();
  rig.advance(10ms);
  // The hide at 10 ms comes before the 16 ms wait is over, so no expanded=true entry is ever
  // logged.
  rig.hud->hide();
  rig.advance(1s);
  EXPECT_FALSE(rig.model().expanded());
  EXPECT_FALSE(rig.log.visible);
  for (const auto& e : rig.log.expansions) EXPECT_FALSE(e.expanded);
}

TEST(HUDNotch, SwitchesWithThePointerBetweenNotchAndTopCapsule) {
  HUDRig rig(HUDPosition::notch);
  rig.pointAt(builtIn);
  rig.hud->present();
  rig.advance(16ms);
  ASSERT_TRUE(rig.model().expanded());

  rig.pointAt(external);
  // On the external display the notch setting falls back to a top capsule at y 8 and stays
  // expanded.
  rig.hud->present();
  EXPECT_EQ(rig.model().layout(), HUDLayout::capsule(true));
  EXPECT_TRUE(rig.model().expanded());
  EXPECT_EQ(rig.log.frame->y(), 8);

  // Cleared so that only the expansions caused by returning to the notch are compared.
  rig.log.expansions.clear();
  rig.pointAt(builtIn);
  rig.hud->present();
  EXPECT_TRUE(rig.model().layout().isNotch());
  EXPECT_EQ(rig.log.expansions, (std::vector<Expansion>{{false, HUDAnimation::none}}))
      << "a newly taken notch layout starts collapsed, without animation";
  EXPECT_FALSE(rig.log.shown.back().expanded);
  rig.advance(16ms);
  EXPECT_EQ(rig.log.expansions.back(), (Expansion{true, HUDAnimation::open}));
}

TEST(HUDLifetime, DelayedStepsOfAGoneHUDDoNothing) {
  HUDRig rig(HUDPosition::notch);
  rig.pointAt(builtIn);
  rig.hud->present();
  rig.hud->show({PK::info, "done"}, 1s);
  rig.hud->hide();
  // The log belongs to the rig and outlives the HUD; the timers left pending by the present, show
  // and hide must produce no panel calls once they fire.
  rig.hud.reset();
  rig.log.calls.clear();
  rig.advance(5s);
  EXPECT_TRUE(rig.log.calls.empty());
}

TEST(HUDModelState, StartsAsABottomCapsuleOfSilence) {
  HUDModel model;
  EXPECT_EQ(model.phase(), (HUDModel::Phase{PK::waitingForAudio, ""}));
  EXPECT_EQ(model.layout(), HUDLayout::capsule(false));
  EXPECT_FALSE(model.notice());
  EXPECT_FALSE(model.tag());
  EXPECT_FALSE(model.expanded());
  EXPECT_FALSE(model.handsFree());
  EXPECT_FALSE(model.handsFreeSince());
  // The level history always holds 24 entries, starting as silence.
  EXPECT_EQ(model.levels(), QList<float>(24, 0.0f));
}

// Every property signals once for a new value and never for the value it holds.
TEST(HUDModelState, SignalsOnlyOnChange) {
  using Signal = void (HUDModel::*)();
  // Any fixed time point other than the default serves as a new handsFreeSince value.
  const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    const char* name;
    Signal signal;
    std::function<void(HUDModel&)> set;
  };
  const std::vector<Case> cases = {
      {"phase", &HUDModel::phaseChanged, [](HUDModel& m) { m.setPhase({PK::processing, "Transcribing…"}); }},
      {"phase text", &HUDModel::phaseChanged, [](HUDModel& m) { m.setPhase({PK::waitingForAudio, "x"}); }},
      {"layout", &HUDModel::layoutChanged, [](HUDModel& m) { m.setLayout(HUDLayout::notch(32, 200, 340)); }},
      {"layout value", &HUDModel::layoutChanged, [](HUDModel& m) { m.setLayout(HUDLayout::capsule(true)); }},
      {"notice", &HUDModel::noticeChanged, [](HUDModel& m) { m.setNotice("Finishing in 3s"); }},
      {"empty notice", &HUDModel::noticeChanged, [](HUDModel& m) { m.setNotice(""); }},
      {"tag", &HUDModel::tagChanged, [](HUDModel& m) { m.setTag("Raw"); }},
      {"expanded", &HUDModel::expandedChanged, [](HUDModel& m) { m.setExpanded(true); }},
      {"hands-free", &HUDModel::handsFreeChanged, [](HUDModel& m) { m.setHandsFree(true); }},
      {"since", &HUDModel::handsFreeSinceChanged, [since](HUDModel& m) { m.setHandsFreeSince(since); }},
      {"levels", &HUDModel::levelsChanged, [](HUDModel& m) {
         QList<float> levels(24, 0.0f);
         levels[23] = 0.5f;
         m.setLevels(levels);
       }},
      {"push", &HUDModel::levelsChanged, [](HUDModel& m) { m.push(0.25f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HUDModel model;
    QSignalSpy spy(&model, c.signal);
    c.set(model);
    EXPECT_EQ(spy.count(), 1);
    // Push is excluded from the repeat: a second identical push shifts the history again and
    // really changes the levels.
    if (std::string(c.name) != "push") {
      c.set(model);
      EXPECT_EQ(spy.count(), 1) << "the same value again";
    }
  }
  HUDModel model;
  QSignalSpy levels(&model, &HUDModel::levelsChanged);
  // Pushing 0 into all zeros leaves an identical list, so no signal is sent.
  model.push(0);
  EXPECT_EQ(levels.count(), 0) << "silence pushed into silence changes nothing";
}

TEST(HUDModelState, PushShiftsLeftAndMakesLevelsSafe) {
  HUDModel model;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each pair is pushed value and stored value. Values are clamped to [0, 1], and NaN and both
  // infinities become 0, +inf included.
  const std::vector<std::pair<float, float>> pushed = {{0.5f, 0.5f}, {1.5f, 1.0f}, {-0.2f, 0.0f}, {nan, 0.0f},
                                                       {inf, 0.0f},  {-inf, 0.0f}, {0.75f, 0.75f}};
  for (auto [level, stored] : pushed) {
    model.push(level);
    ASSERT_EQ(model.levels().size(), 24);
    EXPECT_EQ(model.levels().back(), stored) << level;
  }
  // The oldest left at the start; the newest entered at the end.
  EXPECT_EQ(model.levels().mid(17), (QList<float>{0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.75f}));
  EXPECT_EQ(model.levels().mid(0, 17), QList<float>(17, 0.0f));
  model.push(0.1f);
  // One more push shifts everything left by one, moving the 0.5 from index 17 to 16.
  EXPECT_EQ(model.levels()[16], 0.5f);
}

TEST(HUDModelState, ReplacedLevelsKeepTwentyFourSafeValues) {
  HUDModel model;
  QList<float> many;
  for (int i = 0; i < 30; ++i) many.append(static_cast<float>(i) / 30);
  // From 30 values only the last 24 (indices 6 to 29) are kept.
  model.setLevels(many);
  EXPECT_EQ(model.levels(), many.mid(6)) << "the newest 24";
  // Two values are padded at the front with 22 zeros; NaN becomes 0 and 2 is clamped to 1.
  model.setLevels({std::numeric_limits<float>::quiet_NaN(), 2.0f});
  QList<float> padded(22, 0.0f);
  padded << 0.0f << 1.0f;
  EXPECT_EQ(model.levels(), padded);
}

}  // namespace
}  // namespace parlune
