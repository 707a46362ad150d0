// Time from the hotkey's release to the paste keystroke, without model time: the controller's
// finishing road over the real record stores (history on, so both files are written) and the
// real inserter on fake desktop facilities, with a speech model that answers at once.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/Parlune/Insertion/InsertionFixture.hpp"

namespace parlune::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct FakeDesktopInserter final : dictation::Inserter {
  explicit FakeDesktopInserter(const InsertionServices& services) : inserter(services) {}
  TextInserter inserter;
  void insert(const std::string& text, std::optional<platform::RunningApplication> into,
              std::function<void(TextInserter::Outcome)> done) override {
    inserter.insert(text, std::move(into), std::move(done));
  }
};

void BM_ReleaseToPaste(benchmark::State& state) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  FakeDesktop desktop;
  const platform::RunningApplication editor{4242, std::string("org.example.editor"), std::string("Editor")};
  desktop.workspace.applications = {editor};
  desktop.workspace.front = editor;
  desktop.accessibility.systemWide->focused = element("AXTextArea");

  ControllerRig rig;
  rig.settings->set(settingKeys::historyEnabled, true);
  rig.speech->text = "please send the quarterly report to the whole team by friday";
  rig.recorder->samples.assign(16000 * 3, 0.1f);
  std::optional<Clock::time_point> pastedAt;
  desktop.services.postPaste = [&] { pastedAt = Clock::now(); };
  rig.deps.inserter = std::make_unique<FakeDesktopInserter>(desktop.services);
  auto& controller = rig.make();

  std::vector<double> ms;
  for (auto _ : state) {
    controller.handle(HotkeyMonitor::Event::pressed);
    controller.handle(HotkeyMonitor::Event::activated);
    pastedAt.reset();
    const auto released = Clock::now();
    controller.handle(HotkeyMonitor::Event::released);
    if (!pastedAt) {
      state.SkipWithError("no paste");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*pastedAt - released).count());
    desktop.scheduler.advance(std::chrono::seconds(1));
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_ReleaseToPaste)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlune::testing

BENCHMARK_MAIN();
