// What one frame of a listening HUD costs the main thread: a level pushed into the model, the
// bars' glide stepped by one 16.7 ms frame and the 320 × 72 panel rendered by the software
// renderer, beside the same render with nothing changed, alternating in one run. Both are
// reported as fractions of a 16.7 ms frame (medians); the listening frame should stay under a
// tenth of it.
//
// Animations run on a driver of our own that moves exactly one frame per step, so every frame
// renders the same amount of motion however fast the machine is.
#include <benchmark/benchmark.h>

#include "benchmarks/Parlune/HUD/FrameTiming.hpp"

#include <QAnimationDriver>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"

namespace {

using hudbench::Clock;
using hudbench::frameSeconds;
using hudbench::median;

class FrameDriver final : public QAnimationDriver {
 public:
  qint64 elapsed() const override { return elapsed_; }
  void step() {
    elapsed_ += 17;
    advance();
  }

 private:
  qint64 elapsed_ = 0;
};

// One frame: what the event loop does between a chunk and the next picture (animations that a
// change asked for start through posted calls), then the animations move by one frame.
void frame(FrameDriver& driver) {
  QCoreApplication::processEvents();
  driver.step();
}

void BM_ListeningFrameBesideUnchangedRender(benchmark::State& state) {
  parlune::ManualScheduler scheduler;
  parlune::HUDModel model;
  parlune::FloatingHUDPanel panel(model, scheduler);
  if (!panel.view()) {
    state.SkipWithError("the HUD view did not load");
    return;
  }
  model.setPhase({parlune::HUDPhase::Kind::listening, ""});
  panel.setFrame(QRectF(0, 0, 320, 72));
  panel.setAlpha(1);
  panel.orderFront();
  panel.window().grabWindow();
  // After the window's render loop put its own driver in.
  FrameDriver driver;
  driver.install();
  // Warm: a first frame with levels, as after the first chunks.
  for (int i = 0; i < 24; ++i) model.push(static_cast<float>(i % 5) / 4);
  for (int i = 0; i < 10; ++i) frame(driver);
  const QImage before = panel.window().grabWindow();
  model.push(1);
  frame(driver);

  if (before.isNull() || panel.window().grabWindow() == before) {
    state.SkipWithError("the panel did not render the pushed level");
    return;
  }
  std::vector<double> listening, unchanged;
  bool listeningFirst = true;
  int chunk = 0;
  for (auto _ : state) {
    for (int step = 0; step < 2; ++step) {
      const auto t0 = Clock::now();
      if (listeningFirst == (step == 0)) {
        model.push(static_cast<float>((chunk++ * 7) % 11) / 10);
        frame(driver);
        QImage image = panel.window().grabWindow();
        listening.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(image);
      } else {
        QImage image = panel.window().grabWindow();
        unchanged.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        benchmark::DoNotOptimize(image);
      }
    }
    listeningFirst = !listeningFirst;
    // The rest of the glide, drawn, so the next listening frame starts from settled bars as a
    // chunk does and the unchanged render has nothing left to draw.
    for (int i = 0; i < 5; ++i) frame(driver);
    benchmark::DoNotOptimize(panel.window().grabWindow());
  }
  driver.uninstall();
  const double l = median(listening), u = median(unchanged);
  state.counters["listening_frames"] = l / frameSeconds;
  state.counters["unchanged_frames"] = u / frameSeconds;
  state.counters["listening_per_unchanged"] = u > 0 ? l / u : 0;
}
BENCHMARK(BM_ListeningFrameBesideUnchangedRender)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
