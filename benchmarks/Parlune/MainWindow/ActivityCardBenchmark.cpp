// What a store change costs the home page's activity card on the main thread: its model rebuilt
// from a full year of daily records (365 look-ups, levels, labels, years), and that rebuild with
// the card's software render after it (the grid's cells made anew), beside a render of the same
// card with unchanged data, alternating in one run. All are reported as fractions of a 16.7 ms
// frame (medians); the rebuild alone should cost at most one unchanged render.
#include <benchmark/benchmark.h>

#include "benchmarks/Parlune/HUD/FrameTiming.hpp"

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>

#include <chrono>
#include <vector>

#include "Parlune/MainWindow/Home/ActivityCard.hpp"
#include "Parlune/MainWindow/Home/HomeCalendar.hpp"
#include "Parlune/Shared/UI/AppWindow.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using hudbench::Clock;
using hudbench::frameSeconds;
using hudbench::median;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_ActivityRebuildBesideUnchangedRender(benchmark::State& state) {
  parlune::testing::TempDir dir("parlune-activity-benchmark");
  const QTimeZone zone("Europe/Berlin");
  parlune::DictationStats stats(dir / "Stats.json", zone);
  // New Year's Eve: the card shows every day of the year, each with a record.
  const auto now = QDateTime(QDate(2026, 12, 31), QTime(18, 0), zone).toMSecsSinceEpoch();
  parlune::HomeCalendar calendar({"en_US", "Europe/Berlin", Qt::Sunday, [now] {
                                    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
                                  }});
  parlune::DictationStats::Days days;
  for (QDate d(2026, 1, 1); d.year() == 2026; d = d.addDays(1))
    days[d.toString("yyyy-MM-dd").toStdString()] = {1 + d.day() % 4, 20 + 37 * (d.dayOfYear() % 29), 30.0};
  stats.setDays(days);

  parlune::ActivityCard card(stats, calendar);
  parlune::AppWindow window;
  window.setResizeMode(QQuickView::SizeRootObjectToView);
  window.load(QUrl(QStringLiteral("qrc:/Parlune/MainWindow/Home/HomeActivityCard.qml")), QStringLiteral("card"), &card);
  window.resize(900, 260);
  window.show();
  if (!window.rootObject() || window.grabWindow().isNull() || card.weekCount() != 53) {
    state.SkipWithError("the card did not render");
    return;
  }

  // Every change moves one day's words, as a new dictation does.
  int change = 0;
  auto changeStore = [&] {
    auto next = stats.days();
    next["2026-12-31"].words += (++change % 2) ? 1000 : -1000;
    stats.setDays(std::move(next));
  };
  std::vector<double> rebuild, rebuildAndRender, unchanged;
  for (auto _ : state) {
    auto t0 = Clock::now();
    changeStore();
    rebuild.push_back(since(t0));

    t0 = Clock::now();
    changeStore();
    QImage changed = window.grabWindow();
    rebuildAndRender.push_back(since(t0));
    benchmark::DoNotOptimize(changed);

    t0 = Clock::now();
    QImage same = window.grabWindow();
    unchanged.push_back(since(t0));
    benchmark::DoNotOptimize(same);
  }
  const double b = median(rebuild), br = median(rebuildAndRender), r = median(unchanged);
  state.counters["rebuild_frames"] = b / frameSeconds;
  state.counters["rebuild_render_frames"] = br / frameSeconds;
  state.counters["unchanged_render_frames"] = r / frameSeconds;
  state.counters["rebuild_per_render"] = r > 0 ? b / r : 0;
}
BENCHMARK(BM_ActivityRebuildBesideUnchangedRender)->Iterations(60)->Unit(benchmark::kMillisecond);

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
