#pragma once

#include <QString>

#include <chrono>
#include <string>
#include <vector>

#include "Parlune/HUD/DownloadCard.hpp"
#include "Parlune/HUD/DownloadCardPresenter.hpp"

namespace parlune::testing {

// What the download card did to its panel, in order ("frame 750,475 421x162", "alpha 0",
// "front", "fade 1 150ms", "out"), kept after the panel is gone.
struct CardPanelLog {
  std::vector<std::string> calls;
  bool visible = false;
  int panelsMade = 0;
  // The size the view asks for; tests change it to make the content grow.
  QSizeF fitting{420.4, 161.2};
  DownloadCardPresenter* view = nullptr;

  // The calls since the last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct FakeDownloadCardPanel final : DownloadCardPanel {
  FakeDownloadCardPanel(CardPanelLog& log, DownloadCardPresenter& view) : log(log) {
    log.view = &view;
    ++log.panelsMade;
  }
  ~FakeDownloadCardPanel() override { log.view = nullptr; }
  CardPanelLog& log;

  static std::string number(double value) { return QString::number(value).toStdString(); }

  bool isVisible() const override { return log.visible; }
  QSizeF fittingSize() const override { return log.fitting; }
  void setFrame(const QRectF& f) override {
    log.calls.push_back("frame " + number(f.x()) + "," + number(f.y()) + " " + number(f.width()) + "x" +
                        number(f.height()));
  }
  void setAlpha(double alpha) override { log.calls.push_back("alpha " + number(alpha)); }
  void animateAlpha(double alpha, Scheduler::Duration duration) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    log.calls.push_back("fade " + number(alpha) + " " + std::to_string(ms) + "ms");
  }
  void orderFront() override {
    log.visible = true;
    log.calls.push_back("front");
  }
  void orderOut() override {
    log.visible = false;
    log.calls.push_back("out");
  }

  static DownloadCard::PanelFactory factory(CardPanelLog& log) {
    return [&log](DownloadCardPresenter& view) { return std::make_unique<FakeDownloadCardPanel>(log, view); };
  }
};

}  // namespace parlune::testing
