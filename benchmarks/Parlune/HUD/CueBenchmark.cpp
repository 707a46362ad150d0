// What playing a cue costs the main thread: a warm preview of the start cue (its sound loaded,
// stopped and played again, as when a dictation starts) beside one software render of an empty
// Quick window of the HUD's capsule size, alternating in one run. Both are reported as fractions
// of a 16.7 ms frame (medians); the cue should cost at most a fifth of the render.
//
// Sound goes to a private PulseAudio null sink, the window to the offscreen platform.
#include <benchmark/benchmark.h>

#include "benchmarks/Parlune/HUD/FrameTiming.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Parlune/HUD/QtCuePlayer.hpp"
#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/PulseAudioServer.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using hudbench::Clock;
using hudbench::frameSeconds;
using hudbench::median;

void BM_WarmStartCueBesideEmptyHUDRender(benchmark::State& state) {
  parlune::testing::TempDir dir("parlune-cue-benchmark");
  parlune::Settings settings(dir / "settings.json");
  parlune::QtScheduler scheduler;
  parlune::SoundCues cues(settings, scheduler, std::make_unique<parlune::QtCuePlayer>());
  QQuickWindow window;
  window.resize(320, 72);
  window.show();
  // Warm: the sound loaded and played once, the window rendered once.
  cues.preview(parlune::SoundCues::Cue::start);
  parlune::testing::processEventsUntil([] { return false; }, 1500);
  if (window.grabWindow().isNull()) {
    state.SkipWithError("the window did not render");
    return;
  }
  std::vector<double> preview, render;
  bool previewFirst = true;
  for (auto _ : state) {
    // Each goes first every other time, so neither profits from the other's warm caches.
    for (int step = 0; step < 2; ++step) {
      const auto t0 = Clock::now();
      if (previewFirst == (step == 0)) {
        cues.preview(parlune::SoundCues::Cue::start);
        preview.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      } else {
        QImage image = window.grabWindow();
        render.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(image);
      }
    }
    previewFirst = !previewFirst;
    // Time for the audio thread to take the commands, so every preview has to wake it.
    parlune::testing::processEventsUntil([] { return false; }, 3);
  }
  const double p = median(preview), r = median(render);
  state.counters["preview_frames"] = p / frameSeconds;
  state.counters["render_frames"] = r / frameSeconds;
  state.counters["preview_per_render"] = r > 0 ? p / r : 0;
}
BENCHMARK(BM_WarmStartCueBesideEmptyHUDRender)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  // Before Qt opens audio, so the cues play into this daemon only.
  parlune::testing::PulseAudioServer server;
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
