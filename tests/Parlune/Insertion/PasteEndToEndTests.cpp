#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>

#include <X11/keysym.h>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Insertion/TextInserter.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/QtClipboard.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Insertion/EditWatcher.hpp"
#include "Parlune/Insertion/FocusedElement.hpp"
#include "tests/Parlune/Insertion/SessionBus.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/XvfbServer.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlune {
namespace {

using Outcome = TextInserter::Outcome;
using testing::processEventsUntil;

// A real X server, a real window with a text field in another process, and this process as the
// application that pastes into it.
class RealPaste : public ::testing::Test {
 protected:
  // Without a bus of our own, none at all: the accessibility backend must cope.
  virtual std::string busAddress() { return {}; }

  void SetUp() override {
    for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    server = std::make_unique<testing::XvfbServer>();
    qputenv("DISPLAY", server->display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    const std::string bus = busAddress();
    if (bus.empty()) qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else qputenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
    int argc = 1;
    static char name[] = "paste-tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);

    workspace = std::make_unique<platform::X11Workspace>();
    clipboard = std::make_unique<platform::QtClipboard>();
    accessibility = std::make_unique<platform::AtspiAccessibility>();
    keys = std::make_unique<platform::X11KeySynthesizer>();
    services.workspace = workspace.get();
    services.clipboard = clipboard.get();
    services.accessibility = accessibility.get();
    services.scripting = &scripting;
    services.scheduler = &QtScheduler::main();
    services.postPaste = [this] { keys->sendPaste(); };
    services.ownProcessID = static_cast<std::int32_t>(QCoreApplication::applicationPid());
    services.ownFocusTakesText = [] { return false; };

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(server->display()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.remove("AT_SPI_BUS_ADDRESS");
    if (bus.empty()) {
      environment.remove("DBUS_SESSION_BUS_ADDRESS");
    } else {
      environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus));
      environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    }
    target.setProcessEnvironment(environment);
    target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&target, &QProcess::readyReadStandardOutput, [this] {
      while (target.canReadLine()) {
        auto line = QString::fromUtf8(target.readLine()).toStdString();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
      }
    });
    target.start(QStringLiteral(PASTE_TARGET_WINDOW), {});
    ASSERT_TRUE(target.waitForStarted(30000));
    ASSERT_TRUE(processEventsUntil([this] { return saw("focused"); })) << "the target window never got focus";
  }

  void TearDown() override {
    target.kill();
    target.waitForFinished(10000);
    clipboard.reset();
    app.reset();
    for (const auto& [name, value] : saved) {
      if (value) qputenv(name, *value);
      else qunsetenv(name);
    }
  }

  bool saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  std::optional<std::string> clipboardText() {
    for (const auto& item : clipboard->items())
      for (const auto& [type, bytes] : item.representations)
        if (type == platform::Clipboard::stringType) return bytes;
    return std::nullopt;
  }

  Outcome insert(TextInserter& inserter, const std::string& text) {
    auto front = workspace->frontmostApplication();
    EXPECT_TRUE(front);
    EXPECT_EQ(front->processID, static_cast<std::int32_t>(target.processId()));
    std::optional<Outcome> outcome;
    inserter.insert(text, front, [&](Outcome o) { outcome = o; });
    EXPECT_TRUE(processEventsUntil([&] { return outcome.has_value(); }));
    return outcome.value_or(Outcome::copiedNoTextField());
  }

  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved;
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<platform::X11Workspace> workspace;
  std::unique_ptr<platform::QtClipboard> clipboard;
  std::unique_ptr<platform::AtspiAccessibility> accessibility;
  std::unique_ptr<platform::X11KeySynthesizer> keys;
  platform::UnavailableBrowserScripting scripting;
  InsertionServices services;
  QProcess target;
  std::vector<std::string> lines;
};

TEST_F(RealPaste, TheTextLandsInTheWindowAndTheClipboardComesBack) {
  clipboard->setString("the user's own words");
  TextInserter inserter(services);
  EXPECT_EQ(insert(inserter, "dictated text"), Outcome::pasted());
  EXPECT_TRUE(processEventsUntil([this] { return saw("text:dictated text"); })) << "nothing was pasted";
  EXPECT_TRUE(processEventsUntil([this] { return clipboardText() == "the user's own words"; }))
      << "the clipboard was not restored";
}

TEST_F(RealPaste, TwoQuickPastesStillRestoreTheUserClipboard) {
  clipboard->setString("keep this");
  TextInserter inserter(services);
  EXPECT_EQ(insert(inserter, "one "), Outcome::pasted());
  ASSERT_TRUE(processEventsUntil([this] { return saw("text:one "); }));
  EXPECT_EQ(insert(inserter, "two"), Outcome::pasted());
  EXPECT_TRUE(processEventsUntil([this] { return saw("text:one two"); }));
  EXPECT_TRUE(processEventsUntil([this] { return clipboardText() == "keep this"; }));
}

// Hands-free dictation is finished with the hotkey, which may still be down when the text comes.
TEST_F(RealPaste, TheTextLandsWhileTheHotkeyIsStillHeld) {
  testing::XTestKeyboard user(server->display());
  user.press(XK_Control_L);
  user.press(XK_Alt_L);
  user.sync();
  TextInserter inserter(services);
  EXPECT_EQ(insert(inserter, "dictated text"), Outcome::pasted());
  EXPECT_TRUE(processEventsUntil([this] { return saw("text:dictated text"); })) << "nothing was pasted";
  user.release(XK_Alt_L);
  user.release(XK_Control_L);
}

// An accessibility service that, asked for the focus, lets another window take it first: focus
// moving between the check for the target in front and the paste keystroke.
class FocusThief final : public platform::Accessibility {
 public:
  explicit FocusThief(std::function<void()> steal) : steal_(std::move(steal)) {}
  bool isAvailable() const override { return false; }
  platform::AccessibleElementPtr applicationElement(std::int32_t) override { return nullptr; }
  platform::AccessibleElementPtr systemWideElement() override {
    if (auto steal = std::exchange(steal_, nullptr)) steal();
    return nullptr;
  }
  std::unique_ptr<platform::ChangeSubscription> observeChanges(const platform::AccessibleElementPtr&,
                                                               std::function<void()>) override {
    return nullptr;
  }

 private:
  std::function<void()> steal_;
};

TEST_F(RealPaste, AFocusChangeBeforeTheKeystrokeLeavesTheTextOnTheClipboard) {
  // Another application's window: a plain X window carrying a process id of its own.
  Display* display = XOpenDisplay(server->display().c_str());
  ASSERT_NE(display, nullptr);
  const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  const unsigned long otherPid = 1;
  XChangeProperty(display, other, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&otherPid), 1);
  XMapWindow(display, other);
  XSync(display, False);
  auto front = workspace->frontmostApplication();
  ASSERT_TRUE(front && front->processID == static_cast<std::int32_t>(target.processId()));

  FocusThief thief([&] {
    XSetInputFocus(display, other, RevertToParent, CurrentTime);
    XSync(display, False);
  });
  InsertionServices stolen = services;
  stolen.accessibility = &thief;
  TextInserter inserter(stolen);
  EXPECT_EQ(insert(inserter, "dictated text"), Outcome::couldNotReturn(front->localizedName));
  EXPECT_EQ(clipboardText(), "dictated text");

  // Nothing reached the target: typed into once it has the focus back, its field holds only that.
  target.write("activate\n");
  target.write("insert:typed\n");
  EXPECT_TRUE(processEventsUntil([this] { return saw("text:typed"); }));
  EXPECT_FALSE(saw("text:dictated text"));
  XDestroyWindow(display, other);
  XCloseDisplay(display);
}

// The same with an accessibility bus on a private session bus, so the edit watcher can read the field.
class WatchedPaste : public RealPaste {
 protected:
  std::string busAddress() override {
    if (!bus.start()) return {};
    return bus.address();
  }
  testing::SessionBus bus;
};

TEST_F(WatchedPaste, TheEditWatcherSeesAChangeTypedIntoTheField) {
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a session bus";
  const auto pid = static_cast<std::int32_t>(target.processId());
  ASSERT_TRUE(accessibility->isAvailable()) << "the accessibility bus did not come up";
  ASSERT_TRUE(processEventsUntil([&] { return accessibility->applicationElement(pid) != nullptr; }))
      << "the target window never appeared on the accessibility bus";
  EXPECT_EQ(FocusedElement::current(services), FocusedElement::textField);

  TextInserter inserter(services);
  EXPECT_EQ(insert(inserter, "dictated text"), Outcome::pasted());
  ASSERT_TRUE(processEventsUntil([this] { return saw("text:dictated text"); }));

  // The watch runs on a clock of our own, so 90 seconds pass at once; the reads are real.
  ManualScheduler clock;
  InsertionServices watching = services;
  watching.scheduler = &clock;
  EditWatcher watcher(watching);
  std::vector<std::string> reports;
  watcher.watch("dictated text", pid, [&](std::string edited) { reports.push_back(std::move(edited)); });
  for (int look = 0; look < 5 && !watcher.isFollowing(); ++look) clock.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(watcher.isFollowing()) << "the pasted text was not found in the focused field";

  target.write("insert: and corrected\n");
  ASSERT_TRUE(processEventsUntil([this] { return saw("text:dictated text and corrected"); }));
  clock.advance(std::chrono::seconds(90));
  EXPECT_EQ(reports, std::vector<std::string>{"dictated text and corrected"});
}

}  // namespace
}  // namespace parlune
