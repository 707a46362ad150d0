// Latency from a key event injected with XTest to the hotkey monitor's callback, under Xvfb,
// against the reference of the same key reaching a plain X client's window.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Hotkey/HotkeyMonitor.hpp"
#include "Platform/Desktop/X11KeyboardTap.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XvfbServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value so sorting leaves the caller's list alone; an empty list sets no
// counters; with 100 samples the median is index 50 and p90 index 90.
void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_KeyToMonitorCallback(benchmark::State& state) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  parlune::testing::XvfbServer server;
  parlune::testing::XTestKeyboard keyboard(server.display());
  platform::X11KeyboardTap tap(server.display());
  parlune::ManualScheduler scheduler;
  parlune::HotkeyMonitor monitor(tap, scheduler);
  monitor.setHotkey(parlune::Hotkey(parlune::Hotkey::Modifiers::command, {}, parlune::Hotkey::Modifiers::command));
  monitor.setHandsFreeEnabled(false);
  std::optional<Clock::time_point> pressedAt;
  bool cancelled = false;
  // pressedAt ends the timed wait; cancelled marks that the release was handled before the next
  // press.
  monitor.onEvent = [&](parlune::HotkeyMonitor::Event e) {
    if (e == parlune::HotkeyMonitor::Event::pressed) pressedAt = Clock::now();
    if (e == parlune::HotkeyMonitor::Event::cancelled) cancelled = true;
  };
  if (!monitor.start()) {
    state.SkipWithError("tap refused");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    pressedAt.reset();
    // Taken before injection, so XTest's own round trip is inside the figure.
    const auto t0 = Clock::now();
    keyboard.press(XK_Super_R);
    if (!parlune::testing::processEventsUntil([&] { return pressedAt.has_value(); })) {
      state.SkipWithError("no callback");
      return;
    }
    const double seconds = std::chrono::duration<double>(*pressedAt - t0).count();
    // Manual time covers only press to callback; the release and its wait below are not timed.
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
    cancelled = false;
    // The key is let go and the monitor's cancelled event is awaited, so each press starts from a
    // released key.
    keyboard.release(XK_Super_R);
    parlune::testing::processEventsUntil([&] { return cancelled; });
  }
  monitor.stop();
  report(state, samples);
}
BENCHMARK(BM_KeyToMonitorCallback)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reference: the same injected key arriving in an ordinary focused window.
void BM_KeyToFocusedWindow(benchmark::State& state) {
  parlune::testing::XvfbServer server;
  parlune::testing::XTestKeyboard keyboard(server.display());
  parlune::testing::FocusedWindow target(server.display());
  std::vector<double> samples;
  // Presses of "a" already counted; keys() keeps every event seen so far, so a new press shows as
  // a count above this.
  size_t seen = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    keyboard.press(XK_a);
    size_t presses = 0;
    // Spins until the window has recorded one more press than before.
    while (presses <= seen) {
      const auto& keys = target.keys();
      presses = static_cast<size_t>(
          std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.keysym == XK_a && k.press; }));
    }
    seen = presses;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
    // Releases are not counted, since the filter keeps only presses.
    keyboard.release(XK_a);
  }
  report(state, samples);
}
BENCHMARK(BM_KeyToFocusedWindow)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
