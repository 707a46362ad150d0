/*
 * Greedy row wrapping: the static rows and sizeThatFits do the arithmetic, and the item reruns
 * them when children, their implicit sizes, its width or its spacing change. relayoutLater sets
 * the implicit size at once and requests a polish, and updatePolish then places and sizes each
 * child from the same rows. Both passes take children through laidOut, so row indices match the
 * items.
 */
#include "Parlune/Shared/UI/FlowLayout.hpp"

#include <algorithm>

namespace parlune {

std::vector<FlowLayout::Row> FlowLayout::rows(const std::vector<QSizeF>& sizes, std::optional<qreal> width,
                                              qreal spacing) {
  std::vector<Row> out;
  Row current;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const QSizeF size = sizes[i];
    qreal candidate = current.indices.empty() ? size.width() : current.width + spacing + size.width();
    // A child opens a new row only when it would overflow a row that already holds one, so an
    // oversized child sits alone. With widths 40, 50 and 30, spacing 10 and width 100,
    // 40+10+50=100 still fits but 100+10+30=140 does not, giving rows {0,1} of width 100 and {2}
    // of width 30.
    if (width && candidate > *width && !current.indices.empty()) {
      out.push_back(std::move(current));
      current = Row();
      candidate = size.width();
    }
    current.indices.push_back(i);
    current.width = candidate;
    current.height = std::max(current.height, size.height());
  }
  if (!current.indices.empty()) out.push_back(std::move(current));
  return out;
}

QSizeF FlowLayout::sizeThatFits(const std::vector<QSizeF>& sizes, std::optional<qreal> width, qreal spacing) {
  const auto laid = rows(sizes, width, spacing);
  qreal widest = 0, height = 0;
  for (const Row& row : laid) {
    widest = std::max(widest, row.width);
    height += row.height;
  }
  // Spacing goes only between rows: no rows give height 0, and n rows add n-1 gaps.
  if (!laid.empty()) height += spacing * qreal(laid.size() - 1);
  return {width ? *width : widest, height};
}

FlowLayout::FlowLayout(QQuickItem* parent) : QQuickItem(parent) {}

void FlowLayout::setSpacing(qreal spacing) {
  if (spacing == spacing_) return;
  spacing_ = spacing;
  emit spacingChanged();
  relayoutLater();
}

std::vector<QQuickItem*> FlowLayout::laidOut() const {
  std::vector<QQuickItem*> items;
  for (QQuickItem* child : childItems()) {
    // A Repeater sits among the children it makes without drawing anything.
    if (!child->inherits("QQuickRepeater")) items.push_back(child);
  }
  return items;
}

std::vector<QSizeF> FlowLayout::sizes(const std::vector<QQuickItem*>& items) const {
  std::vector<QSizeF> out;
  out.reserve(items.size());
  for (QQuickItem* item : items) out.emplace_back(item->implicitWidth(), item->implicitHeight());
  return out;
}

void FlowLayout::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    connect(data.item, &QQuickItem::implicitWidthChanged, this, &FlowLayout::relayoutLater);
    connect(data.item, &QQuickItem::implicitHeightChanged, this, &FlowLayout::relayoutLater);
    relayoutLater();
  } else if (change == ItemChildRemovedChange) {
    disconnect(data.item, nullptr, this, nullptr);
    relayoutLater();
  }
  QQuickItem::itemChange(change, data);
}

void FlowLayout::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // Only a width change can rewrap the rows, so height changes alone are ignored.
  if (newGeometry.width() != oldGeometry.width()) relayoutLater();
}

void FlowLayout::relayoutLater() {
  // The implicit size answers at once; placing waits for the next frame.
  const auto items = laidOut();
  const auto s = sizes(items);
  const QSizeF unbounded = sizeThatFits(s, std::nullopt, spacing_);
  setImplicitWidth(unbounded.width());
  // Before the item has a width, the implicit height is that of the single unbounded row; once it
  // has one, the height follows the wrapped rows at that width.
  setImplicitHeight(width() > 0 ? sizeThatFits(s, width(), spacing_).height() : unbounded.height());
  polish();
}

void FlowLayout::updatePolish() {
  const auto items = laidOut();
  const auto s = sizes(items);
  qreal y = 0;
  // The current width is always passed here, so at width 0 each child of positive width gets its
  // own row, unlike the unbounded case in relayoutLater.
  for (const Row& row : rows(s, width(), spacing_)) {
    qreal x = 0;
    for (size_t i : row.indices) {
      items[i]->setPosition({x, y});
      items[i]->setSize(s[i]);
      x += s[i].width() + spacing_;
    }
    y += row.height + spacing_;
  }
}

}  // namespace parlune
