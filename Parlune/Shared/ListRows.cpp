/*
 * Serves a whole-replaced list of rows to Qt views: role Qt::UserRole + i is the i-th role name
 * and the i-th value of each row.
 */
#include "Parlune/Shared/ListRows.hpp"

namespace parlune {

ListRows::ListRows(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

void ListRows::setRows(std::vector<Row> rows) {
  if (rows == rows_) return;
  // countChanged fires only when the size differs; a change at the same size still resets the
  // model.
  const bool countChanges = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (countChanges) emit countChanged();
}

int ListRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ListRows::data(const QModelIndex& index, int role) const {
  const int column = role - Qt::UserRole;
  // A role outside the names gives an empty value. A row shorter than the role list also gives
  // one, for example role UserRole+2 on a two-value row.
  if (!index.isValid() || index.row() >= count() || column < 0 || column >= roles_.size()) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  return column < row.size() ? row[column] : QVariant();
}

QHash<int, QByteArray> ListRows::roleNames() const {
  QHash<int, QByteArray> names;
  for (qsizetype i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + static_cast<int>(i), roles_[i]);
  return names;
}

}  // namespace parlune
