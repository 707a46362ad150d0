/*
 * Tests for the dictation menu built by MenuContent over a DictationController from ControllerRig.
 * Each test sets the rig's grants, model state or devices, calls make(), then reads items() and
 * compares titles, enabled flags and checks. Tests also fire item actions and check what follows:
 * permission requests, copies to the clipboard callback, microphone selection, quitting. MenuRig
 * counts the open and quit callbacks and records copied text, so actions can be checked without a
 * real shell.
 */
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include "Parlune/App/MenuContent.hpp"

namespace parlune::testing {
namespace {

using Event = HotkeyMonitor::Event;

// Flattens items to their titles, with each separator as "---", so a menu's layout compares as one
// vector and can be cut at its first separator.
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind == MenuItem::Kind::separator ? "---" : item.title);
  return out;
}

// Returns the first item with this exact title, or nullptr; tests use nullptr to prove an item has
// gone from the menu.
const MenuItem* find(const std::vector<MenuItem>& items, const std::string& title) {
  for (const auto& item : items)
    if (item.title == title) return &item;
  return nullptr;
}

// The menu exists only after make(), so rig fields such as grants or the speech model must be set
// before it is called.
struct MenuRig {
  ControllerRig rig;
  std::vector<std::string> copied;
  int opened = 0, quits = 0;
  std::unique_ptr<MenuContent> menu;
  // The callbacks capture this, so a MenuRig must stay where it is once make() has run.
  DictationController& make() {
    auto& c = rig.make();
    menu = std::make_unique<MenuContent>(
        c, [this] { ++opened; }, [this] { ++quits; }, [this](const std::string& t) { copied.push_back(t); });
    return c;
  }
};

// The table covers what is missing: permissions and the speech model's state, with the matching
// fix items put above the first separator. The default rig then gives the full layout.
TEST(MenuContentTest, ItemsInOrderWithFixesForWhatIsMissing) {
  const std::string note = std::string(cleanupUnavailable) + " — pasting raw transcripts";
  struct Case {
    const char* name;
    std::function<void(ControllerRig&)> setup;
    std::vector<std::string> head;  // items up to the first separator
  };
  const std::vector<Case> cases = {
      {"both missing, model idle",
       [](ControllerRig& r) {
         r.grants = {false, false};
         r.speech->current = ModelState::idle();
       },
       {"Permissions needed", "Grant Microphone Access…", "Check X11 Keyboard Access", "Download Speech Model"}},
      {"no X11 session", [](ControllerRig& r) { r.grants = {true, false}; },
       {"Hotkey needs an X11 session", "Check X11 Keyboard Access"}},
      {"failed model", [](ControllerRig& r) { r.speech->current = ModelState::failed("x"); },
       {"Speech model failed to load", "Retry Loading Speech Model"}},
      {"loading", [](ControllerRig& r) { r.speech->current = ModelState::loading(); }, {"Loading speech model…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRig m;
    c.setup(m.rig);
    m.make();
    auto all = titles(m.menu->items());
    // Keeps only the titles before the first separator; with no separator the whole list is kept.
    std::vector<std::string> head(all.begin(), std::find(all.begin(), all.end(), "---"));
    EXPECT_EQ(head, c.head);
  }
  MenuRig m;
  m.make();
  // The first line names the default hotkey through its symbols, so it follows any change to that
  // default.
  const std::string hold = "Hold " + Hotkey::defaultValue().symbols() + " to dictate";
  EXPECT_EQ(titles(m.menu->items()),
            (std::vector<std::string>{hold, "---", "Paste Last Dictation", "Copy Last Dictation", "---",
                                      "Clean Up Transcripts", note, "Tap for Hands-Free", "---", "Microphone", "---",
                                      "Open Parlune…", "Quit Parlune"}));
}

// Grants change after make() to act as the user granting in the system; the expectations show each
// grant action asks the manager once, hence before + 2.
TEST(MenuContentTest, GrantItemsAskThePermissionsManager) {
  MenuRig m;
  m.rig.grants = {false, false};
  auto& c = m.make();
  const int before = c.permissions().requestCount();
  m.rig.grants = {true, false};
  find(m.menu->items(), "Grant Microphone Access…")->action();
  EXPECT_TRUE(c.permissions().microphoneGranted()) << "the request reads the grants again";
  EXPECT_EQ(find(m.menu->items(), "Grant Microphone Access…"), nullptr);
  m.rig.grants = {true, true};
  find(m.menu->items(), "Check X11 Keyboard Access")->action();
  EXPECT_EQ(c.permissions().requestCount(), before + 2);
  EXPECT_TRUE(c.hotkeyAvailable()) << "the controller hears of the change at once";
  EXPECT_EQ(find(m.menu->items(), "Check X11 Keyboard Access"), nullptr);
}

// The pressed, activated, released events give the scripted transcript "hello world". Paste turns
// off while recording but copy stays on, and after 300 seconds with nothing new the copy item
// turns off too.
TEST(MenuContentTest, LastDictationItemsFollowTheStatusAndExpire) {
  MenuRig m;
  auto& c = m.make();
  auto items = m.menu->items();
  EXPECT_FALSE(find(items, "Paste Last Dictation")->enabled);
  EXPECT_FALSE(find(items, "Copy Last Dictation")->enabled);
  m.rig.events({Event::pressed, Event::activated, Event::released});
  items = m.menu->items();
  EXPECT_TRUE(find(items, "Paste Last Dictation")->enabled);
  find(items, "Copy Last Dictation")->action();
  EXPECT_EQ(m.copied, std::vector<std::string>{"hello world"});
  m.rig.events({Event::pressed});
  items = m.menu->items();
  EXPECT_FALSE(find(items, "Paste Last Dictation")->enabled) << "not while recording";
  EXPECT_TRUE(find(items, "Copy Last Dictation")->enabled);
  m.rig.events({Event::cancelled});
  m.rig.scheduler.advance(std::chrono::seconds(300));
  items = m.menu->items();
  EXPECT_FALSE(find(items, "Copy Last Dictation")->enabled);
  EXPECT_EQ(find(items, "Quit Parlune")->shortcut, "Ctrl+Q");
  find(items, "Quit Parlune")->action();
  EXPECT_EQ(m.quits, 1);
  (void)c;
}

// The extra device makes three microphone choices: the system default, labelled with the default
// device's name, then each device. Choosing the default clears the selection to nullopt.
TEST(MenuContentTest, TogglesAndMicrophoneChoice) {
  MenuRig m;
  m.rig.devices->devices.push_back({9, "uid-9", "Headset"});
  auto& c = m.make();
  auto items = m.menu->items();
  find(items, "Clean Up Transcripts")->toggled(false);
  EXPECT_FALSE(c.cleaner().isEnabled());
  EXPECT_FALSE(m.rig.settings->get(settingKeys::cleanupEnabled));
  EXPECT_FALSE(m.menu->cleanupNote()) << "no note with cleanup off";
  find(items, "Tap for Hands-Free")->toggled(false);
  EXPECT_FALSE(c.handsFreeEnabled());

  auto mics = find(m.menu->items(), "Microphone")->children;
  ASSERT_EQ(mics.size(), 3u);
  EXPECT_EQ(mics[0].title, "System Default (Desk mic)");
  EXPECT_TRUE(mics[0].checked);
  mics[2].action();
  EXPECT_EQ(m.rig.devices->selected, "uid-9");
  mics = find(m.menu->items(), "Microphone")->children;
  EXPECT_TRUE(mics[2].checked);
  EXPECT_FALSE(mics[0].checked);
  mics[0].action();
  EXPECT_EQ(m.rig.devices->selected, std::nullopt);
  m.rig.devices->defaultDevice.reset();
  EXPECT_EQ(m.menu->systemDefaultLabel(), "System Default");
}

}  // namespace
}  // namespace parlune::testing
