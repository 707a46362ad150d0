#pragma once

#include <QObject>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/HUD/RecordingHUD.hpp"

namespace parlune::testing {

// What the HUD did to its panel, kept by the test so that it outlives the lazily made panel.
// Fades run linearly on the scheduler's clock when one is given.
struct HUDPanelLog {
  struct Shown {
    HUDModel::Phase phase;
    std::optional<std::string> notice;
    std::optional<std::string> tag;
    bool handsFree = false;
    HUDLayout layout;
    bool expanded = false;
  };
  struct Fade {
    double from = 0;
    double to = 0;
    Scheduler::Clock::time_point start;
    Scheduler::Duration duration{};
  };
  struct Expansion {
    bool expanded = false;
    HUDAnimation animation = HUDAnimation::none;
    bool operator==(const Expansion&) const = default;
  };

  const Scheduler* clock = nullptr;
  const HUDModel* model = nullptr;
  int panelsMade = 0;
  bool visible = false;
  std::optional<QRectF> frame;
  double alpha = 1;
  std::optional<Fade> fade;
  HUDAnimation expandAnimation = HUDAnimation::none;
  // One line per call: "frame", "alpha 0", "fade 1", "front", "out".
  std::vector<std::string> calls;
  // The model as it was at each order to the front.
  std::vector<Shown> shown;
  // Each change of the model's `expanded`, with the animation the panel was told to use.
  std::vector<Expansion> expansions;

  double alphaNow() const {
    if (!fade) return alpha;
    double progress = 1;
    if (clock && fade->duration > Scheduler::Duration::zero())
      progress = std::clamp(std::chrono::duration<double>(clock->now() - fade->start) /
                                std::chrono::duration<double>(fade->duration),
                            0.0, 1.0);
    return fade->from + (fade->to - fade->from) * progress;
  }
  // Ordered in and not fading out: what a user still sees of a capsule.
  bool showing() const { return visible && !(fade && fade->to == 0); }
  size_t count(const std::string& call) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), call)); }
};

class FakeHUDPanel final : public HUDPanel {
 public:
  FakeHUDPanel(HUDPanelLog& log, HUDModel& model) : log_(log) {
    log_.model = &model;
    ++log_.panelsMade;
    QObject::connect(&model, &HUDModel::expandedChanged, &guard_, [this, &model] {
      log_.expansions.push_back({model.expanded(), log_.expandAnimation});
    });
  }

  static RecordingHUD::PanelFactory factory(HUDPanelLog& log) {
    return [&log](HUDModel& model) { return std::make_unique<FakeHUDPanel>(log, model); };
  }

  bool isVisible() const override { return log_.visible; }
  void setFrame(const QRectF& frame) override {
    log_.frame = frame;
    log_.calls.push_back("frame");
  }
  void setAlpha(double alpha) override {
    log_.fade.reset();
    log_.alpha = alpha;
    log_.calls.push_back("alpha " + std::to_string(static_cast<int>(alpha)));
  }
  void animateAlpha(double alpha, Scheduler::Duration duration) override {
    const double from = log_.alphaNow();
    log_.fade = HUDPanelLog::Fade{from, alpha, log_.clock ? log_.clock->now() : Scheduler::Clock::time_point{},
                                  duration};
    log_.alpha = alpha;
    log_.calls.push_back("fade " + std::to_string(static_cast<int>(alpha)));
  }
  void orderFront() override {
    log_.visible = true;
    const HUDModel& m = *log_.model;
    log_.shown.push_back({m.phase(), m.notice(), m.tag(), m.handsFree(), m.layout(), m.expanded()});
    log_.calls.push_back("front");
  }
  void orderOut() override {
    log_.visible = false;
    log_.calls.push_back("out");
  }
  void setExpandAnimation(HUDAnimation animation) override { log_.expandAnimation = animation; }

 private:
  HUDPanelLog& log_;
  QObject guard_;
};

}  // namespace parlune::testing
