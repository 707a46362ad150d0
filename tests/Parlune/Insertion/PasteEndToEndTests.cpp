#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include "Parlune/App/Scheduler.hpp"
#include "Parlune/Insertion/TextInserter.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/KeySynthesizer.hpp"
#include "Platform/Desktop/QtClipboard.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "tests/Parlune/Insertion/XvfbServer.hpp"

namespace parlune {
namespace {

using Outcome = TextInserter::Outcome;

bool processEventsUntil(const std::function<bool()>& done, int milliseconds = 30000) {
  QDeadlineTimer deadline(milliseconds);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// A real X server, a real window with a text field in another process, and this process as the
// application that pastes into it.
class RealPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "Xvfb did not start";
    qputenv("DISPLAY", server.display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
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
    environment.insert("DISPLAY", QString::fromStdString(server.display()));
    environment.insert("QT_QPA_PLATFORM", "xcb");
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

  testing::XvfbServer server;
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

}  // namespace
}  // namespace parlune
