#include <gtest/gtest.h>

#include "Parlune/Insertion/EditWatcher.hpp"
#include "Base/TextUnits.hpp"
#include "tests/Parlune/Insertion/InsertionFixture.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using sonalith::toUtf16;
using testing::element;

TEST(EditWatcherRules, SplitFindsThePastedTextAtTheCaretOrItsLastOccurrence) {
  struct Case {
    const char* value;
    const char* inserted;
    std::optional<std::int64_t> caret;
    std::optional<std::pair<const char*, const char*>> expected;
  };
  const Case cases[] = {
      {"Hi there. Hi there.", "Hi there.", 9, std::pair{"", " Hi there."}},  // caret right after the first
      {"Hi there. Hi there.", "Hi there.", std::nullopt, std::pair{"Hi there. ", ""}},  // no caret: the last one
      {"Hi there. Hi there.", "Hi there.", 3, std::pair{"Hi there. ", ""}},  // caret elsewhere
      {"ab", "abc", 2, std::nullopt},
      {"before text after", "text", 100, std::pair{"before ", " after"}},  // caret past the end
      {"nothing here", "absent", std::nullopt, std::nullopt},
      {"anything", "", 0, std::nullopt},
      {"😀 smile", "smile", 8, std::pair{"😀 ", ""}},  // the emoji counts two units
  };
  for (const auto& c : cases) {
    auto parts = EditWatcher::split(toUtf16(c.value), toUtf16(c.inserted), c.caret);
    ASSERT_EQ(parts.has_value(), c.expected.has_value()) << c.value;
    if (parts) {
      EXPECT_EQ(parts->first, toUtf16(c.expected->first)) << c.value;
      EXPECT_EQ(parts->second, toUtf16(c.expected->second)) << c.value;
    }
  }
}

TEST(EditWatcherRules, EditedSpanLiesBetweenUnchangedAnchors) {
  struct Case {
    const char* value;
    const char* before;
    const char* after;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {"Dear Ann, see you soon. Bye", "Dear Ann, ", " Bye", "see you soon."},
      {"Dear Ann, see you soon! Really. Bye", "Dear Ann, ", " Bye", "see you soon! Really."},
      {"Dear Ann,  Bye", "Dear Ann, ", " Bye", std::nullopt},  // only white space between
      {"Dear Ann, Bye", "Dear Ann, ", " Bye", std::nullopt},     // anchors overlap
      {"Dear Bob, see you. Bye", "Dear Ann, ", " Bye", std::nullopt},
      {"Dear Ann, see you. Ciao", "Dear Ann, ", " Bye", std::nullopt},
      {"  kept with spaces \n", "", "", "  kept with spaces \n"},
      {"", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto span = EditWatcher::editedSpan(toUtf16(c.value), toUtf16(c.before), toUtf16(c.after));
    ASSERT_EQ(span.has_value(), c.expected.has_value()) << c.value;
    if (span) { EXPECT_EQ(*span, toUtf16(*c.expected)) << c.value; }
  }
}

TEST(EditWatcherRules, AnEditIsADifferenceBeyondSurroundingWhiteSpace) {
  EXPECT_FALSE(EditWatcher::isEdit(u"see you soon", u"see you soon"));
  EXPECT_FALSE(EditWatcher::isEdit(u" see you soon \n", u"see you soon"));
  EXPECT_FALSE(EditWatcher::isEdit(u"  \t", u"see you soon"));
  EXPECT_TRUE(EditWatcher::isEdit(u"see you tomorrow", u"see you soon"));
  EXPECT_TRUE(EditWatcher::isEdit(u"see  you soon", u"see you soon"));
}

TEST(EditWatcherRules, ValuesOfPasswordFieldsAndHugeFieldsAreNotRead) {
  auto secret = element(platform::roles::secureTextField);
  secret->text = "hunter2";
  EXPECT_FALSE(EditWatcher::value(*secret));
  EXPECT_EQ(secret->valueReads, 0);

  auto huge = element("AXTextArea");
  huge->text = "x";
  huge->reportedLength = 100001;
  EXPECT_FALSE(EditWatcher::value(*huge));
  EXPECT_EQ(huge->valueReads, 0);  // not copied at all

  huge->reportedLength.reset();
  huge->text = std::string(100000, 'y');
  EXPECT_TRUE(EditWatcher::value(*huge));
  huge->text = std::string(100001, 'y');
  EXPECT_FALSE(EditWatcher::value(*huge));
}

TEST(EditWatcherRules, OnlyAnEmptySelectionIsACaret) {
  auto field = element("AXTextField");
  field->selection = platform::TextRange{5, 0};
  EXPECT_EQ(EditWatcher::caret(*field), 5);
  field->selection = platform::TextRange{5, 2};
  EXPECT_FALSE(EditWatcher::caret(*field));
  field->selection.reset();
  EXPECT_FALSE(EditWatcher::caret(*field));
}

constexpr std::int32_t kPid = 55;

// A text field in an application, holding a pasted dictation between two anchors.
class Watching : public ::testing::Test {
 protected:
  Watching() {
    app->focused = field;
    desktop.accessibility.applications[kPid] = app;
    field->text = "Hello Ann, " + pasted + " Regards";
    field->selection = platform::TextRange{static_cast<std::int64_t>(11 + pasted.size()), 0};
  }

  void start(std::optional<std::int32_t> pid = kPid) {
    watcher.watch(pasted, pid, [this](std::string edited) { reports.push_back(std::move(edited)); });
  }
  void type(const std::string& text) {
    field->text = text;
    desktop.accessibility.notifyChanged(field);
  }

  testing::FakeDesktop desktop;
  EditWatcher watcher{desktop.services};
  std::shared_ptr<platform::FakeAccessibleElement> app = element("AXApplication");
  std::shared_ptr<platform::FakeAccessibleElement> field = element("AXTextArea");
  std::string pasted = "the meeting is at noon.";
  std::vector<std::string> reports;
};

TEST_F(Watching, AnUntouchedDictationIsNotReported) {
  start();
  desktop.scheduler.advance(120s);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(desktop.scheduler.pendingCount(), 0u);
  EXPECT_EQ(desktop.accessibility.activeSubscriptions(), 0);
}

TEST_F(Watching, ACorrectionIsReportedOnceAtTheEndOfTheWatch) {
  start();
  desktop.scheduler.advance(200ms);  // found at the first look
  type("Hello Ann, the meeting is at one. Regards");
  desktop.scheduler.advance(89s);
  EXPECT_TRUE(reports.empty());
  desktop.scheduler.advance(1s);
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at one."});
  desktop.scheduler.advance(200s);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Watching, TextTypedRightAfterTheDictationBecomesPartOfIt) {
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, the meeting is at noon. Bring the slides. Regards");
  desktop.scheduler.advance(90s);
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at noon. Bring the slides."});
}

TEST_F(Watching, AChangedSurroundingEndsTheWatchButAnEarlierCorrectionCounts) {
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, the meeting is at one. Regards");
  type("Hi Ann, the meeting is at two. Regards");  // the anchor before changed: ignored from here
  desktop.scheduler.advance(1s);
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at one."});
}

TEST_F(Watching, DeletingTheWholeDictationReportsNothing) {
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann,  Regards");
  desktop.scheduler.advance(2s);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(desktop.scheduler.pendingCount());
}

TEST_F(Watching, AFieldThatGrowsPastTheLimitEndsTheWatch) {
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, the meeting is at one. Regards");
  field->reportedLength = 200000;
  desktop.scheduler.advance(1s);
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at one."});
}

TEST_F(Watching, PollingAloneFollowsAFieldThatCannotBeObserved) {
  desktop.accessibility.observable = false;
  start();
  desktop.scheduler.advance(200ms);
  field->text = "Hello Ann, the meeting is at one. Regards";
  desktop.scheduler.advance(90s);
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at one."});
}

TEST_F(Watching, ATextNotFoundWithinFiveLooksEndsWithoutReport) {
  field->text = "something else entirely";
  start();
  desktop.scheduler.advance(999ms);
  EXPECT_EQ(desktop.scheduler.pendingCount(), 1u);  // the fifth look is still to come
  field->text = "Hello Ann, " + pasted + " Regards";
  desktop.scheduler.advance(1ms);
  EXPECT_EQ(desktop.scheduler.pendingCount(), 1u);  // found on the fifth look: following
  field->text = "nothing";
  desktop.scheduler.advance(100s);
  EXPECT_TRUE(reports.empty());

  Watching::field->text = "still nothing";
  start();
  desktop.scheduler.advance(2s);
  EXPECT_EQ(desktop.scheduler.pendingCount(), 0u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Watching, ANewDictationEndsTheWatchAndReportsWhatWasSeen) {
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, the meeting is at one. Regards");
  watcher.watch("next", kPid, [](std::string) {});
  EXPECT_EQ(reports, std::vector<std::string>{"the meeting is at one."});
  EXPECT_EQ(desktop.accessibility.activeSubscriptions(), 0);
}

TEST_F(Watching, CancellingWhileLocatingReportsNothing) {
  start();
  desktop.scheduler.advance(100ms);
  watcher.cancel();
  type("Hello Ann, the meeting is at one. Regards");
  desktop.scheduler.advance(100s);
  EXPECT_TRUE(reports.empty());
}

// Whatever has focus elsewhere is not the dictation's field: another application's field that
// holds the same text is never read or recorded.
TEST_F(Watching, OnlyTheDictatedApplicationsFieldIsWatched) {
  auto elsewhere = element("AXTextArea");
  elsewhere->text = field->text;
  desktop.accessibility.systemWide->focused = elsewhere;
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> cases = {
      {"no process known", std::nullopt},
      {"the process has no element", kPid + 1},
  };
  for (const auto& [what, pid] : cases) {
    SCOPED_TRACE(what);
    start(pid);
    desktop.scheduler.advance(2s);
    EXPECT_FALSE(watcher.isFollowing());
    elsewhere->text = "Hello Ann, the meeting is at one. Regards";
    desktop.scheduler.advance(100s);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(elsewhere->valueReads, 0);
    EXPECT_EQ(desktop.scheduler.pendingCount(), 0u);
  }
}

TEST_F(Watching, AnEditFarLongerThanTheDictationIsNotRecorded) {
  const std::string near = "the meeting is at one, in the small room upstairs.";  // within the cap
  ASSERT_LE(near.size(), EditWatcher::maximumEditLength(pasted.size()));
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, " + near + " Regards");
  desktop.scheduler.advance(1s);
  EXPECT_TRUE(watcher.isFollowing());
  // The user writes on: the stretch grows past the cap and the watch ends without a report.
  const std::string far = near + std::string(EditWatcher::maximumEditLength(pasted.size()), 'x');
  type("Hello Ann, " + far + " Regards");
  desktop.scheduler.advance(1s);
  EXPECT_FALSE(watcher.isFollowing());
  desktop.scheduler.advance(100s);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(desktop.accessibility.activeSubscriptions(), 0);
}

TEST_F(Watching, PasswordFieldsAreNeverWatched) {
  field->roleName = platform::roles::secureTextField;
  start();
  desktop.scheduler.advance(200ms);
  type("Hello Ann, the meeting is at one. Regards");
  desktop.scheduler.advance(100s);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(field->valueReads, 0);
}

}  // namespace
}  // namespace parlune
