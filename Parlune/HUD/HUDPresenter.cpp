/*
 * Derives the HUD row from the model: the icon and its colour, the spinner, the waveform, the
 * text, the tag and whether the clock shows. It recomputes the row whenever one of the model
 * fields it reads changes. While the hands-free clock shows, a self-rescheduling tick updates the
 * elapsed text on whole-second boundaries counted from the start. The expand animation is a
 * separate property that the panel sets.
 */
#include "Parlune/HUD/HUDPresenter.hpp"

#include <cstdio>

namespace parlune {

using Kind = HUDPhase::Kind;
using std::chrono::system_clock;

HUDPresenter::HUDPresenter(HUDModel& model, Scheduler& scheduler, WallClock now, QObject* parent)
    : QObject(parent), model_(model), scheduler_(scheduler), now_(std::move(now)) {
  // These are the only model fields rowFor reads, so layout and expanded changes do not trigger a
  // refresh.
  for (auto changed : {&HUDModel::phaseChanged, &HUDModel::tagChanged, &HUDModel::handsFreeChanged,
                       &HUDModel::handsFreeSinceChanged})
    connect(&model_, changed, this, &HUDPresenter::refresh);
  // Computes the first row, and starts the clock if it already shows.
  refresh();
}

// The scheduled tick captures `this`, so it must not run after destruction.
HUDPresenter::~HUDPresenter() { clock_.cancel(); }

HUDPresenter::Row HUDPresenter::rowFor() const {
  const HUDPhase& phase = model_.phase();
  Row row;
  row.iconColor = QStringLiteral("primary");
  switch (phase.kind) {
    case Kind::processing: row.busy = true; break;
    case Kind::message:
      row.icon = QStringLiteral("exclamationmark.triangle.fill");
      row.iconColor = QStringLiteral("yellow");
      break;
    case Kind::info:
      row.icon = QStringLiteral("doc.on.clipboard");
      row.iconColor = QStringLiteral("secondary");
      break;
    case Kind::success:
      row.icon = QStringLiteral("checkmark.circle.fill");
      row.iconColor = QStringLiteral("green");
      break;
    case Kind::waitingForAudio:
      row.icon = QStringLiteral("mic");
      row.iconColor = QStringLiteral("secondary");
      break;
    case Kind::listening:
      row.icon = model_.handsFree() ? QStringLiteral("lock.fill") : QStringLiteral("mic.fill");
      row.iconColor = QStringLiteral("red");
      break;
  }
  row.showsWaveform = phase.isRecording();
  row.waveformActive = phase.kind == Kind::listening;
  // While recording, the waveform takes the text's place, so the row's text stays empty.
  if (!row.showsWaveform) row.text = phase.qText();
  // Requiring a start time here is what lets tick dereference handsFreeSince without checking it.
  row.showsElapsed = model_.handsFree() && model_.handsFreeSince() && phase.kind == Kind::listening;
  row.showsTag = model_.tag().has_value() && phase.isRecording();
  return row;
}

void HUDPresenter::refresh() {
  const Row row = rowFor();
  // Compared before row_ is overwritten; rowChanged is emitted only after every field is updated.
  const bool changed = !(row == row_);
  row_ = row;
  // Each refresh drops the running tick and starts a new one. A new start time therefore realigns
  // the seconds at once.
  clock_.cancel();
  clock_ = {};
  if (row_.showsElapsed) tick();
  if (changed) emit rowChanged();
}

// Sets the text and sleeps until the next whole second counted from the start.
void HUDPresenter::tick() {
  const auto since = *model_.handsFreeSince();
  const auto now = now_();
  const QString text = elapsed(since, now);
  if (text != elapsedText_) {
    elapsedText_ = text;
    emit elapsedTextChanged();
  }
  using namespace std::chrono;
  // For example, a start at S and now at S+2.4s give 2s+1s, so the next tick is at S+3s, 0.6s
  // away. If now is before S, the next tick waits until S.
  const auto done = now < since ? system_clock::duration::zero() : floor<seconds>(now - since) + seconds(1);
  const auto next = since + done;
  clock_ = scheduler_.schedule(duration_cast<Scheduler::Duration>(next - now), [this] { tick(); });
}

void HUDPresenter::setExpandAnimation(HUDAnimation animation) {
  QString name = QStringLiteral("none");
  if (animation == HUDAnimation::open) name = QStringLiteral("open");
  if (animation == HUDAnimation::close) name = QStringLiteral("close");
  // Signals only when the name changes; for example, repeating open emits nothing.
  if (name == expandAnimation_) return;
  expandAnimation_ = name;
  emit expandAnimationChanged();
}

QString HUDPresenter::elapsed(system_clock::time_point since, system_clock::time_point now) {
  using namespace std::chrono;
  // Truncates to whole seconds and clamps a clock that runs behind to zero. For example, 125.7s
  // gives "2:05".
  const long long total = now > since ? duration_cast<seconds>(now - since).count() : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return QString::fromLatin1(text);
}

}  // namespace parlune
