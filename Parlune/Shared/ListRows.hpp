#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariant>

namespace parlune {

// A list model of plain rows for the views: each row is one value per role, in the order the
// role names were given. Replaced whole; an equal list announces nothing. Main thread.
class ListRows final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using Row = QList<QVariant>;

  explicit ListRows(QList<QByteArray> roles, QObject* parent = nullptr);

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<Row>& rows() const { return rows_; }
  void setRows(std::vector<Row> rows);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  QList<QByteArray> roles_;
  std::vector<Row> rows_;
};

}  // namespace parlune
