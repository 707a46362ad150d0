// Time from the hotkey's release to the paste keystroke, without model time: the controller's
// finishing road over the real record stores (history on, so both files are written) and the
// real inserter on fake desktop facilities, with a speech model that answers at once. The
// argument is a delay added to every fsync of the stores' files (0: the disk's own), standing in
// for a busy disk: the records are written after the paste and off the main thread, so the
// paste's figure must not follow it. Afterwards every dictation must be on disk.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Base/JsonFile.hpp"
#include "tests/Parlune/Insertion/InsertionFixture.hpp"
#include "tests/support/SlowDisk.hpp"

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
  const auto syncDelay = std::chrono::milliseconds(state.range(0));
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
  // From here on: the settings the rig wrote while it was made synced at the disk's own speed.
  SlowDisk disk(syncDelay);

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
  state.counters["sync_delay_ms"] = static_cast<double>(syncDelay.count());

  // Nothing was lost on the way: every dictation is in both files once the writes are done.
  const auto drained = Clock::now();
  controller.flushRecords();
  state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - drained).count();
  const auto folder = rig.dir / "Parlune";
  const auto history = sonalith::readJsonFile(folder / "History.json");
  const auto stats = sonalith::readJsonFile(folder / "Stats.json");
  int64_t counted = 0;
  if (stats && stats->is_object())
    for (const auto& day : stats->items()) counted += day.value().value("dictations", int64_t{0});
  const auto expected = static_cast<int64_t>(ms.size());
  if (!history || !history->is_array() || static_cast<int64_t>(history->size()) != expected || counted != expected)
    state.SkipWithError("the history or the statistics lost a dictation");
}
// 0: the disk's own sync; 20: every sync of the record files waits 20 ms more.
BENCHMARK(BM_ReleaseToPaste)->Arg(0)->Arg(20)->ArgName("sync_delay_ms")->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlune::testing

BENCHMARK_MAIN();
