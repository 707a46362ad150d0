/*
 * Tests OnboardingFlow, the state behind the four-page guide. The primary button's title and
 * action depend on the page, the two grants and whether the speech model is idle. Moves that would
 * leave the pages are ignored, and the page texts follow the controller's hotkey and cleanup
 * engine. The model rows react to the speech model and to the cleanup backend, and each flow
 * registers on the controller only while it exists. Most tests make a GuideRig controller first,
 * then build a flow over it with an optional finish callback and the rig's en_US formatters.
 */
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <vector>

#include "Parlune/Onboarding/ModelRow.hpp"
#include "Parlune/Onboarding/OnboardingFlow.hpp"

namespace parlune::testing {
namespace {

using Step = OnboardingStep;
using Action = OnboardingFlow::Action;

// The permissions page says Continue only when both grants are held. The models page says Skip for
// Now only while the speech model is idle, whatever the grants. Only the practice page finishes.
TEST(OnboardingFlowPrimary, TitleAndActionByStepAndCondition) {
  const struct {
    Step step;
    bool microphone, accessibility, speechIdle;
    const char* title;
    Action action;
  } cases[] = {
      {Step::welcome, false, false, true, "Continue", Action::next},
      {Step::permissions, true, true, true, "Continue", Action::next},
      {Step::permissions, true, false, true, "Skip for Now", Action::next},
      {Step::permissions, false, true, true, "Skip for Now", Action::next},
      {Step::permissions, false, false, false, "Skip for Now", Action::next},
      {Step::model, true, true, true, "Skip for Now", Action::next},
      {Step::model, false, false, false, "Continue", Action::next},
      {Step::practice, false, false, true, "Done", Action::finish},
  };
  for (const auto& c : cases) {
    // primaryButton is static: a pure function of the page and the three flags, with no flow
    // needed.
    const auto primary = OnboardingFlow::primaryButton(c.step, c.microphone, c.accessibility, c.speechIdle);
    EXPECT_EQ(primary, (OnboardingFlow::Primary{c.title, c.action}))
        << int(c.step) << " mic " << c.microphone << " ax " << c.accessibility << " idle " << c.speechIdle;
  }
}

// The title follows the permissions manager's poll while the page shows.
TEST(OnboardingFlowPrimary, TurnsToContinueWhenTheSecondGrantArrives) {
  GuideRig g;
  // Set before make() so the controller's first poll already reads the microphone as granted and
  // accessibility as not.
  g.rig.grants = {true, false};
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  // From welcome, a move of one lands on the permissions page.
  flow.move(1);
  EXPECT_EQ(flow.primaryTitle(), "Skip for Now");
  EXPECT_TRUE(flow.microphoneGranted());
  EXPECT_FALSE(flow.accessibilityGranted());

  QSignalSpy changed(&flow, &OnboardingFlow::changed);
  // grantsBecome advances the scheduler one second so the permissions poll reads the new grants;
  // the flow then re-reads its title and emits changed.
  g.grantsBecome(true, true);
  EXPECT_EQ(flow.primaryTitle(), "Continue");
  EXPECT_TRUE(flow.accessibilityGranted());
  EXPECT_GE(changed.count(), 1);

  g.grantsBecome(false, true);
  EXPECT_EQ(flow.primaryTitle(), "Skip for Now") << "a revoked grant counts as undone again";
}

// Starting the speech model from its row turns the page's "Skip for Now" into "Continue", and a
// failure keeps it.
TEST(OnboardingFlowPrimary, TurnsToContinueWhenTheSpeechModelStarts) {
  // Both downloading and loading count as started, since neither is idle.
  for (ModelState started : {ModelState::downloading(), ModelState::loading()}) {
    GuideRig g;
    g.make();
    OnboardingFlow flow(g.controller(), {}, &g.formatters);
    // From welcome, a move of two lands on the models page.
    flow.move(2);
    EXPECT_EQ(flow.primaryTitle(), "Skip for Now");
    EXPECT_EQ(flow.speechModelRow().button(), "Download");

    // The press only asks the speech model to prepare; the title changes once the model reports
    // its new state through speechBecomes.
    flow.speechModelRow().download();
    EXPECT_EQ(g.rig.speech->prepares, 1);
    g.speechBecomes(started);
    EXPECT_EQ(flow.primaryTitle(), "Continue");
    // A failure after a start keeps Continue, because the title only checks for idle; the row
    // shows the failure's message.
    g.speechBecomes(ModelState::failed("The hub is gone"));
    EXPECT_EQ(flow.primaryTitle(), "Continue");
    EXPECT_EQ(flow.speechModelRow().message(), "The hub is gone");
  }
}

// A move that would land outside the four pages is ignored rather than clamped. From welcome, +4
// stays on welcome, and from practice, -4 stays on practice. stepChanged fires only on a real
// change, 4 times for these 8 moves.
TEST(OnboardingFlowMove, StaysWithinTheFourPages) {
  GuideRig g;
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  QSignalSpy stepChanged(&flow, &OnboardingFlow::stepChanged);
  const struct {
    int by;
    Step after;
  } moves[] = {
      {-1, Step::welcome}, {4, Step::welcome},    {1, Step::permissions}, {2, Step::practice},
      {1, Step::practice}, {-4, Step::practice},  {-3, Step::welcome},    {3, Step::practice},
  };
  int expectedSignals = 0;
  Step before = Step::welcome;
  for (const auto& m : moves) {
    flow.move(m.by);
    EXPECT_EQ(flow.step(), m.after) << "by " << m.by;
    // Counted only when the page actually changes, since a move that is ignored or lands on the
    // same page emits nothing.
    if (m.after != before) ++expectedSignals;
    before = m.after;
  }
  EXPECT_EQ(stepChanged.count(), expectedSignals);
}

TEST(OnboardingFlowMove, BackShowsEverywhereButTheWelcomePage) {
  GuideRig g;
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  for (int step = 0; step < OnboardingFlow::stepCount(); ++step) {
    // Moving by the difference from the current number reaches an absolute page.
    flow.move(step - flow.stepNumber());
    EXPECT_EQ(flow.showsBack(), step != 0) << step;
  }
  // The loop ends on practice, so Back goes one page down, to model.
  flow.back();
  EXPECT_EQ(flow.step(), Step::model);
}

// The primary button only moves on, and only the last one finishes.
TEST(OnboardingFlowMove, ThePrimaryButtonWalksThePagesAndDoneFinishes) {
  GuideRig g;
  g.make();
  int finishes = 0;
  // The finish callback is how the flow tells its owner that Done was pressed.
  OnboardingFlow flow(g.controller(), [&] { ++finishes; }, &g.formatters);
  for (Step next : {Step::permissions, Step::model, Step::practice}) {
    flow.runPrimary();
    EXPECT_EQ(flow.step(), next);
    EXPECT_EQ(finishes, 0);
  }
  EXPECT_EQ(flow.primaryTitle(), "Done");
  // Done runs finish once and leaves the page on practice instead of moving past the end.
  flow.runPrimary();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(flow.step(), Step::practice);
}

// The default hotkey is named Ctrl+Alt and shows two unpressed caps. After setHotkey the detail
// names Right Super with a single Super cap. The cleanup row's detail names the current engine. A
// built-in engine shows the Built in badge, and switching cleanup off turns the button into Turn
// On.
TEST(OnboardingFlowPages, TextsFollowTheHotkeyAndTheEngine) {
  GuideRig g;
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  EXPECT_EQ(flow.accessibilityDetail().toStdString(), OnboardingFlow::accessibilityDetail("Ctrl+Alt"));
  EXPECT_EQ(flow.welcomeKeycaps().size(), 2);
  for (const QVariant& cap : flow.welcomeKeycaps()) EXPECT_FALSE(cap.toMap().value("pressed").toBool());

  g.controller().setHotkey(Hotkey(Hotkey::Modifiers::command, {}, Hotkey::Modifiers::command));
  EXPECT_EQ(flow.accessibilityDetail().toStdString(), OnboardingFlow::accessibilityDetail("Right Super"));
  ASSERT_EQ(flow.welcomeKeycaps().size(), 1);
  EXPECT_EQ(flow.welcomeKeycaps().front().toMap().value("symbol").toString(), "Super");

  EXPECT_EQ(flow.cleanupModelRow().detail().toStdString(), OnboardingFlow::cleanupDetail("Tesselor"));
  g.controller().cleaner().setEngine(TextCleaner::Engine::appleIntelligence);
  EXPECT_EQ(flow.cleanupModelRow().detail().toStdString(), OnboardingFlow::cleanupDetail("Apple Intelligence"));
  EXPECT_EQ(flow.cleanupModelRow().badge(), "Built in");
  g.controller().cleaner().setIsEnabled(false);
  EXPECT_EQ(flow.cleanupModelRow().button(), "Turn On");
}

// The line under the rows speaks of one download when only the speech model can download: the
// cleanup model is built in, or this build cannot get it.
TEST(OnboardingFlowPages, TheModelsNoteCountsTheModelsThatDownload) {
  // `both` is the note for two possible downloads, `one` for only the speech model.
  const std::string both =
      "You can continue while they download. Turn off Clean Up Transcripts in the menu to skip the cleanup model.";
  const std::string one = "You can continue while it downloads.";
  GuideRig g;
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  EXPECT_EQ(flow.modelsNote().toStdString(), both);
  // Changing the backend does not notify the flow; refresh() re-reads the rows and emits changed
  // exactly once.
  g.cleanup->obtainable = false;
  QSignalSpy changed(&flow, &OnboardingFlow::changed);
  flow.refresh();
  EXPECT_EQ(flow.cleanupModelRow().kind(), "unavailable");
  EXPECT_EQ(flow.modelsNote().toStdString(), one);
  EXPECT_EQ(changed.count(), 1);
  g.cleanup->obtainable = true;
  flow.refresh();
  EXPECT_EQ(flow.modelsNote().toStdString(), both);

  // Only a built-in or unavailable cleanup model reduces the note to one download; every other
  // status, off included, keeps the two-download text.
  EXPECT_EQ(OnboardingFlow::modelsNote(ModelRow::Status::builtIn()), one);
  EXPECT_EQ(OnboardingFlow::modelsNote(ModelRow::Status::unavailable("not here")), one);
  for (const auto& cleanup : {ModelRow::Status::notDownloaded(1), ModelRow::Status::downloading(0.5, 1),
                              ModelRow::Status::failed("x"), ModelRow::Status::off(), ModelRow::Status::ready()})
    EXPECT_EQ(OnboardingFlow::modelsNote(cleanup), both);
}

// With cleanup off the row's button switches it on (and so stores it); with cleanup on it only
// warms the engine up.
TEST(OnboardingFlowPages, TheCleanupRowsButtonTurnsCleanupOnOrWarmsUp) {
  GuideRig g;
  // Stored before make(), so the controller starts with cleanup off.
  g.rig.settings->set(settingKeys::cleanupEnabled, false);
  g.make();
  OnboardingFlow flow(g.controller(), {}, &g.formatters);
  auto& row = flow.cleanupModelRow();
  // Off but never downloaded reads as notDownloaded, hence Download rather than Turn On.
  // 1600000000 bytes show as 1.6 GB.
  EXPECT_EQ(row.button(), "Download");
  EXPECT_EQ(row.size(), "1.6 GB");
  const int warmUps = g.cleanup->warmUps;
  // With cleanup off, the press switches it on, writes the setting and warms the engine up once.
  row.download();
  EXPECT_TRUE(g.controller().cleaner().isEnabled());
  EXPECT_TRUE(g.rig.settings->get(settingKeys::cleanupEnabled));
  EXPECT_EQ(g.cleanup->warmUps, warmUps + 1);

  g.cleanup->available = CleanupAvailability::unavailable("downloading");
  // Progress reaches the row through the backend's report(): 0.42 of 1600000000 bytes gives 672 MB
  // of 1.6 GB.
  g.cleanup->report(LocalModelState::downloading(0.42));
  EXPECT_EQ(row.percent(), "42%");
  EXPECT_EQ(row.amounts(), "672 MB of 1.6 GB");
  g.cleanup->report(LocalModelState::failed("Checksum mismatch"));
  EXPECT_EQ(row.button(), "Try Again");
  // The cleaner is already on, so this press only warms up again and writes nothing, even though
  // the stored value was changed underneath.
  g.rig.settings->set(settingKeys::cleanupEnabled, false);
  row.download();
  EXPECT_EQ(g.cleanup->warmUps, warmUps + 2);
  EXPECT_FALSE(g.rig.settings->get(settingKeys::cleanupEnabled)) << "the setting is left alone";
}

// Each guide window hears the controller only while it exists.
TEST(OnboardingFlowObservers, AGuideThatGoesLeavesNoObserverBehind) {
  GuideRig g;
  g.make();
  auto& controller = g.controller();
  // Taken after make(), so only the guide windows' own observers are counted.
  const auto before = controller.observerCount();
  for (int window = 0; window < 3; ++window) {
    OnboardingFlow flow(controller, {}, &g.formatters);
    EXPECT_GT(controller.observerCount(), before);
  }
  // Each flow goes out of scope at the end of its loop pass; back to the starting count means each
  // one removed what it added.
  EXPECT_EQ(controller.observerCount(), before);
}

}  // namespace
}  // namespace parlune::testing
