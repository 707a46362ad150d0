#include <algorithm>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <X11/keysym.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LaunchEnvironment.hpp"
#include "tests/support/PulseAudioServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XvfbServer.hpp"

namespace parlune::testing {
namespace {

// Three bursts of tone in silence: the generated model set reads them as "hello from parlune".
std::vector<float> threeBursts() {
  std::vector<float> samples;
  auto silence = [&](double seconds) { samples.insert(samples.end(), static_cast<size_t>(seconds * 16000), 0.0f); };
  silence(0.4);
  for (int burst = 0; burst < 3; ++burst) {
    for (int i = 0; i < 3200; ++i) samples.push_back(0.5f * std::sin(2 * M_PI * 440 * i / 16000.0));
    silence(0.4);
  }
  silence(0.6);
  return samples;
}

// How far process `pid` has read `file`: the largest offset of the descriptors it holds on it,
// nothing while it holds none.
std::optional<std::uintmax_t> readOffset(qint64 pid, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto wanted = fs::canonical(file, error);
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  std::optional<std::uintmax_t> offset;
  for (const auto& entry : fs::directory_iterator(descriptors, error)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) != wanted || linkError) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::uintmax_t position = 0;
    if (info >> key >> position && key == "pos:") offset = std::max(offset.value_or(0), position);
  }
  return offset;
}

struct Line {
  QProcess* process;
  std::vector<std::string>* lines;
  void connect() {
    // The Line is a temporary: the slot keeps copies of the pointers, not the Line.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process = process, lines = lines] {
      while (process->canReadLine()) {
        auto line = QString::fromUtf8(process->readLine()).toStdString();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines->push_back(line);
      }
    });
  }
};

// The application binary under a real X server: the target window has focus, the hotkey is held
// with XTest, the microphone plays a recording, the speech model comes from the loopback hub, and
// on release the transcript is pasted into the window and kept in the history.
TEST(DictationEndToEnd, HeldHotkeyPastesTheTranscriptAndRecordsIt) {
  PulseAudioServer pulse;
  XvfbServer x;
  int argc = 0;
  QCoreApplication app(argc, nullptr);

  TestHubServer hub;
  hub.setFolder(std::string(sonalith::Repo::parakeetV3.remotePath()),
                testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml");

  LaunchEnvironment launch(hub.baseURL());
  const auto wav = launch.home() / "speech.wav";
  {
    std::ofstream out(wav, std::ios::binary);
    const auto bytes = sonalith::AudioWAV::data(threeBursts(), 16000, false);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  launch.writeSettings(nlohmann::json{{"onboardingCompleted", true}, {"historyEnabled", true},
                                      {"cleanupEnabled", false}, {"handsFreeEnabled", false}}
                           .dump());

  launch.set("DISPLAY", x.display());
  launch.set("QT_QPA_PLATFORM", "xcb");
  launch.unset("DBUS_SESSION_BUS_ADDRESS");
  launch.unset("AT_SPI_BUS_ADDRESS");
  launch.set("PULSE_SERVER", pulse.serverAddress());
  launch.set("PARLUNE_AUDIO_INPUT_FILE", wav.string());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : launch.changes()) {
    if (value) env.insert(QString::fromStdString(name), QString::fromStdString(*value));
    else env.remove(QString::fromStdString(name));
  }

  std::vector<std::string> targetLines;
  QProcess target;
  target.setProcessEnvironment(env);
  target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  Line{&target, &targetLines}.connect();
  target.start(QStringLiteral(PASTE_TARGET_WINDOW), {});
  ASSERT_TRUE(target.waitForStarted(30000));
  auto saw = [&](const std::string& prefix) {
    for (const auto& l : targetLines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(processEventsUntil([&] { return saw("focused"); }, 30000)) << "the target window never got focus";

  QProcess parlune;
  parlune.setProcessEnvironment(env);
  parlune.setProcessChannelMode(QProcess::ForwardedChannels);
  parlune.start(QStringLiteral(PARLUNE_EXECUTABLE), {});
  ASSERT_TRUE(parlune.waitForStarted(30000));

  // The model downloads and loads in the background; a press before it is ready is refused, so
  // hold the hotkey again until a recording starts. The microphone plays the file at the pace of
  // real time: the hotkey is held until the application has read all of it.
  XTestKeyboard keyboard(x.display());
  const auto wavSize = std::filesystem::file_size(wav);
  bool recorded = false;
  auto focusedCount = [&] { return std::count(targetLines.begin(), targetLines.end(), std::string("focused")); };
  for (int attempt = 0; attempt < 20 && !recorded; ++attempt) {
    // An onboarded launch opens the main window, which takes the focus; the user clicks back into
    // the window they dictate into.
    const auto before = focusedCount();
    target.write("activate\n");
    ASSERT_TRUE(processEventsUntil([&] { return focusedCount() > before; }, 10000)) << "the target window never got focus back";
    keyboard.press(XK_Control_L);
    keyboard.press(XK_Alt_L);
    keyboard.sync();
    recorded = processEventsUntil([&] { return readOffset(parlune.processId(), wav).has_value(); }, 15000);
    if (recorded) {
      ASSERT_TRUE(processEventsUntil([&] { return readOffset(parlune.processId(), wav).value_or(0) >= wavSize; }, 60000))
          << "the recording never reached the end of the file";
    }
    keyboard.release(XK_Alt_L);
    keyboard.release(XK_Control_L);
    keyboard.sync();
  }
  ASSERT_TRUE(recorded) << "no press started a recording";
  const bool pasted = processEventsUntil([&] { return saw("text:hello"); }, 60000);
  ASSERT_TRUE(pasted) << "no transcript reached the target window";
  std::string text;
  for (const auto& l : targetLines)
    if (l.rfind("text:", 0) == 0) text = l.substr(5);
  EXPECT_EQ(text, "hello from parlune");

  const auto historyFile = launch.dataHome() / "Parlune" / "History.json";
  ASSERT_TRUE(processEventsUntil([&] { return std::filesystem::exists(historyFile); }, 10000));
  const auto history = nlohmann::json::parse(readFile(historyFile));
  ASSERT_TRUE(history.is_array());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().value("transcript", ""), "hello from parlune");

  parlune.terminate();
  EXPECT_TRUE(parlune.waitForFinished(30000));
  EXPECT_EQ(parlune.exitCode(), 0);
  target.kill();
  target.waitForFinished(10000);
}

}  // namespace
}  // namespace parlune::testing
