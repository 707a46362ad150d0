/*
 * Implements the HUD model's setters and the QVariant getters the view reads. Every setter goes
 * through one compare-then-assign helper, so a change signal fires only when a stored value really
 * differs. An empty optional reaches the view as an invalid QVariant. The level history always
 * holds levelCount values: setLevels trims or pads a whole list, and push shifts in one sample.
 */
#include "Parlune/HUD/HUDModel.hpp"

#include <QDateTime>

#include "Parlune/Shared/UI/Fraction.hpp"

namespace parlune {

namespace {

// Compares before moving, so an equal value leaves the field untouched and emits nothing;
// `changed` is a pointer to a member signal, called on `model`.
template <typename T, typename Signal>
void assign(HUDModel& model, T& field, T value, Signal changed) {
  if (field == value) return;
  field = std::move(value);
  emit (model.*changed)();
}

QVariant optionalText(const std::optional<std::string>& text) {
  return text ? QVariant(QString::fromStdString(*text)) : QVariant();
}

// The clamped value comes back as a double and is narrowed back to float.
float safeLevel(float level) { return static_cast<float>(clampedFraction(level)); }

}  // namespace

HUDModel::HUDModel(QObject* parent) : QObject(parent) {}

void HUDModel::setPhase(Phase phase) { assign(*this, phase_, std::move(phase), &HUDModel::phaseChanged); }

void HUDModel::setLayout(const Layout& layout) { assign(*this, layout_, layout, &HUDModel::layoutChanged); }

void HUDModel::setNotice(std::optional<std::string> notice) {
  assign(*this, notice_, std::move(notice), &HUDModel::noticeChanged);
}

void HUDModel::setTag(std::optional<std::string> tag) { assign(*this, tag_, std::move(tag), &HUDModel::tagChanged); }

void HUDModel::setExpanded(bool expanded) { assign(*this, expanded_, expanded, &HUDModel::expandedChanged); }

void HUDModel::setHandsFree(bool handsFree) { assign(*this, handsFree_, handsFree, &HUDModel::handsFreeChanged); }

void HUDModel::setHandsFreeSince(std::optional<Date> since) {
  assign(*this, handsFreeSince_, since, &HUDModel::handsFreeSinceChanged);
}

void HUDModel::setLevels(QList<float> levels) {
  // Keeps the newest values at the end: for example, 30 values lose their first 6, which leaves
  // the newest 24.
  if (levels.size() > levelCount) levels.remove(0, levels.size() - levelCount);
  // For example, 20 values get 4 zeros in front, so the newest sample stays last.
  if (levels.size() < levelCount) levels.insert(0, levelCount - levels.size(), 0.0f);
  for (float& level : levels) level = safeLevel(level);
  assign(*this, levels_, std::move(levels), &HUDModel::levelsChanged);
}

void HUDModel::push(float level) {
  QList<float> levels = levels_;
  // levels_ starts with levelCount values and setLevels keeps that count, so removing one and
  // appending one leaves the length unchanged.
  levels.removeFirst();
  levels.append(safeLevel(level));
  assign(*this, levels_, std::move(levels), &HUDModel::levelsChanged);
}

QVariant HUDModel::noticeValue() const { return optionalText(notice_); }

QVariant HUDModel::tagValue() const { return optionalText(tag_); }

QVariant HUDModel::handsFreeSinceValue() const {
  if (!handsFreeSince_) return {};
  // Whole milliseconds since the clock's epoch; any part below a millisecond is dropped.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(handsFreeSince_->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms);
}

}  // namespace parlune
