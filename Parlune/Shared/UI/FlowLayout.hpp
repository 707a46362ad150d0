#pragma once

#include <optional>
#include <vector>

#include <QQuickItem>
#include <QSizeF>

namespace parlune {

// Lays its children out at their implicit sizes in rows that wrap at its width, `spacing` apart
// on a row and between rows; rows are top-aligned, neither justified nor centred. A child wider
// than the width sits alone on its row, neither shrunk nor clipped. QML type "FlowLayout".
class FlowLayout : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

 public:
  struct Row {
    std::vector<size_t> indices;
    qreal width = 0;   // the children's widths plus spacing between neighbours
    qreal height = 0;  // the tallest child's
    bool operator==(const Row&) const = default;
  };

  // The rows for children of these sizes within `width`; one row when there is no width.
  static std::vector<Row> rows(const std::vector<QSizeF>& sizes, std::optional<qreal> width, qreal spacing);
  // The size these rows take: the given width (the widest row's without one) by the rows'
  // heights with spacing between them.
  static QSizeF sizeThatFits(const std::vector<QSizeF>& sizes, std::optional<qreal> width, qreal spacing);

  explicit FlowLayout(QQuickItem* parent = nullptr);

  qreal spacing() const { return spacing_; }
  void setSpacing(qreal spacing);

 signals:
  void spacingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;

 private:
  std::vector<QQuickItem*> laidOut() const;
  std::vector<QSizeF> sizes(const std::vector<QQuickItem*>& items) const;
  void relayoutLater();

  qreal spacing_ = 0;
};

}  // namespace parlune
