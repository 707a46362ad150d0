/*
 * Lays out one calendar year as a grid of day cells and turns the statistics store's per-day
 * counts into colour levels, labels and hover tips for the home card. Static helpers work out the
 * shown range, the week columns, the levels and the labels. `rebuild()` ties them together: it
 * redoes the columns and store keys only when the year or today changes, and the levels on every
 * store change. A private list model carries the levels so drawn cells update in place, and
 * `enter`/`leave` keep the hovered day in step with the pointer.
 */
#include "Parlune/MainWindow/Home/ActivityCard.hpp"

#include <QAbstractListModel>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Parlune/MainWindow/Home/HomeCalendar.hpp"

namespace parlune {

// The cells' levels for the grid's repeater.
class ActivityCard::Cells final : public QAbstractListModel {
 public:
  // A role above `Qt::UserRole`, so it cannot clash with the built-in roles.
  static constexpr int levelRole = Qt::UserRole + 1;
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(levels_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    // Other roles and rows past the list give an empty `QVariant`.
    if (role != levelRole || !index.isValid() || index.row() >= levels_.size()) return {};
    return levels_[index.row()];
  }
  QHash<int, QByteArray> roleNames() const override { return {{levelRole, "level"}}; }

  // A change in length resets the model, since rows appear or vanish. At the same length, one
  // `dataChanged` spans the first to the last changed cell: changes at 4 and 9 repaint cells 4 to
  // 9, and no change emits nothing.
  void set(const QList<int>& levels) {
    if (levels.size() != levels_.size()) {
      beginResetModel();
      levels_ = levels;
      endResetModel();
      return;
    }
    qsizetype first = -1, last = -1;
    for (qsizetype i = 0; i < levels.size(); ++i) {
      if (levels[i] == levels_[i]) continue;
      if (first < 0) first = i;
      last = i;
    }
    levels_ = levels;
    if (first >= 0) emit dataChanged(index(int(first)), index(int(last)), {levelRole});
  }

 private:
  QList<int> levels_;
};

// Gives nothing for an invalid year or today, and for a year that has not begun yet. `back` is how
// far 1 January lies past the first weekday. With Monday (1) first and 1 January on a Thursday
// (4), back is (4-1+7)%7 = 3, so the grid starts three days earlier.
std::optional<ActivityCard::Range> ActivityCard::shownRange(int year, QDate today, Qt::DayOfWeek firstWeekday) {
  const QDate first(year, 1, 1);
  if (!first.isValid() || !today.isValid()) return std::nullopt;
  // A year whose 31 December falls outside `QDate`'s range is not shown.
  const QDate endOfYear = first.addYears(1).addDays(-1);
  if (!endOfYear.isValid()) return std::nullopt;
  if (first > today) return std::nullopt;
  const int back = (first.dayOfWeek() - static_cast<int>(firstWeekday) + 7) % 7;
  const QDate firstWeek = first.addDays(-back);
  if (!firstWeek.isValid()) return std::nullopt;
  return Range{first, std::min(endOfYear, today), firstWeek};
}

// Counts whole weeks from the grid's first day to the last shown day, plus one for the partial
// week. Days 364 apart give 52+1 = 53 columns.
int ActivityCard::weekCount(const std::optional<Range>& range) {
  if (!range) return 0;
  return static_cast<int>(range->firstWeek.daysTo(range->last) / 7) + 1;
}

// Days before 1 January or after the last shown day stay empty, so the first and last columns can
// be partly filled. No range gives no columns.
std::vector<ActivityCard::Week> ActivityCard::columns(const std::optional<Range>& range) {
  std::vector<Week> weeks(static_cast<size_t>(weekCount(range)));
  for (size_t w = 0; w < weeks.size(); ++w) {
    for (int d = 0; d < 7; ++d) {
      const QDate date = range->firstWeek.addDays(static_cast<qint64>(w) * 7 + d);
      if (date >= range->first && date <= range->last) weeks[w][static_cast<size_t>(d)] = date;
    }
  }
  return weeks;
}

// Shares the width among the columns with a gap between each pair, then clamps to
// minCell..maxCell. Width 740 over 53 weeks gives 743/53-3 ≈ 11.02. A zero, negative or NaN width,
// or no weeks, gives minCell.
qreal ActivityCard::cellSide(qreal width, int weekCount) {
  if (!(width > 0) || weekCount < 1) return minCell;
  const qreal raw = (width + gap) / weekCount - gap;
  return std::min(maxCell, std::max(minCell, raw));
}

// Splits the ratio to the busiest day into as many bands as there are colours, truncating. 50 of
// 200 words gives trunc(0.25*4) = 1, and the busiest day itself gives 4, clamped to 3.
int ActivityCard::level(int64_t words, int64_t busiest) {
  if (busiest < 1) return 0;
  const double ratio = static_cast<double>(words) / static_cast<double>(busiest);
  const double scaled = std::trunc(ratio * static_cast<double>(levels().size()));
  return static_cast<int>(std::clamp(scaled, 0.0, 3.0));
}

// Offers every year from the earliest valid "yyyy-MM-dd" key up to the current year. Keys of
// another length, before earliestYear or after the current year do not widen the list, and an
// empty store offers the current year alone.
std::vector<int> ActivityCard::years(const DictationStats::Days& days, int currentYear) {
  int earliest = currentYear;
  for (const auto& [key, day] : days) {
    const QDate date = QDate::fromString(QString::fromStdString(key), QStringLiteral("yyyy-MM-dd"));
    if (date.isValid() && key.size() == 10 && date.year() >= earliestYear) earliest = std::min(earliest, date.year());
  }
  std::vector<int> list;
  for (int y = earliest; y <= currentYear; ++y) list.push_back(y);
  return list;
}

// Rotates Qt's weekday numbers 1 to 7 so that row 0 is the first weekday, and names odd rows only.
// With Sunday (7) first, row 1 is (7-1+1)%7+1 = 1, Monday.
QStringList ActivityCard::weekdayLabels(const QLocale& locale, Qt::DayOfWeek firstWeekday) {
  QStringList labels;
  for (int row = 0; row < 7; ++row) {
    const int day = (static_cast<int>(firstWeekday) - 1 + row) % 7 + 1;
    labels << (row % 2 == 1 ? locale.dayName(day, QLocale::ShortFormat) : QString());
  }
  return labels;
}

// The month is read from each column's earliest shown day, so a week that spans two months counts
// under the earlier one. A label goes where that month differs from the previous filled column's,
// and empty columns are skipped.
std::vector<std::pair<int, QString>> ActivityCard::monthLabels(const std::vector<Week>& columns,
                                                               const QLocale& locale) {
  std::vector<std::pair<int, QString>> labels;
  std::optional<int> seen;
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto first = std::find_if(columns[c].begin(), columns[c].end(), [](const auto& d) { return d.has_value(); });
    if (first == columns[c].end()) continue;
    const int month = (*first)->month();
    if (!seen || *seen != month) labels.emplace_back(static_cast<int>(c), locale.monthName(month, QLocale::ShortFormat));
    seen = month;
  }
  return labels;
}

// Keeps the tip's centre half its width plus 4 inside each edge of the layer, and 16 above the
// cell.
QPointF ActivityCard::tipCentre(const QRectF& cell, qreal tipWidth, qreal layerWidth) {
  const qreal half = tipWidth / 2;
  // The right-hand limit wins when the card is narrower than the tip.
  const qreal x = std::min(std::max(cell.center().x(), half + 4), layerWidth - half - 4);
  return {x, cell.top() - 16};
}

// A function-local static, so callers get one stable array.
const std::array<QColor, 4>& ActivityCard::levels() {
  static const std::array<QColor, 4> colours{QColor::fromRgbF(0.62f, 0.88f, 0.80f), QColor::fromRgbF(0.36f, 0.79f, 0.65f),
                                             QColor::fromRgbF(0.11f, 0.62f, 0.46f), QColor::fromRgbF(0.06f, 0.43f, 0.34f)};
  return colours;
}

// The year starts at today's. The first rebuild fills every list before anything reads them, and
// `daysChanged` keeps them in step with the store afterwards.
ActivityCard::ActivityCard(DictationStats& stats, const HomeCalendar& calendar, QObject* parent)
    : QObject(parent),
      stats_(stats),
      calendar_(calendar),
      year_(calendar.today().year()),
      cellModel_(new Cells(this)) {
  connect(&stats_, &DictationStats::daysChanged, this, &ActivityCard::rebuild);
  rebuild();
}

ActivityCard::~ActivityCard() = default;

QObject* ActivityCard::cellModel() const { return cellModel_; }

// Only exactly one is singular; every other count, 0 included, goes through the calendar's number
// formatter.
QString ActivityCard::summary(int64_t dictations) const {
  if (dictations == 1) return QStringLiteral("1 dictation in");
  return QString::fromStdString(calendar_.formatters().integer(dictations)) + QStringLiteral(" dictations in");
}

QString ActivityCard::dayTip(QDate day) const {
  const int64_t words = wordsOn(day);
  const QString count = words == 1 ? QStringLiteral("1 word")
                                   : QString::fromStdString(calendar_.formatters().integer(words)) + QStringLiteral(" words");
  return count + QStringLiteral(" on ") + calendar_.locale().toString(day, QLocale::LongFormat);
}

// Choosing the shown year again triggers no rebuild and no signal.
void ActivityCard::setYear(int year) {
  if (year == year_) return;
  year_ = year;
  rebuild();
  emit yearChanged();
}

QVariantList ActivityCard::yearList() const {
  QVariantList list;
  for (int y : years_) list.append(y);
  return list;
}

QVariantList ActivityCard::monthLabelList() const {
  QVariantList list;
  for (const auto& [column, text] : monthLabels_)
    list.append(QVariantMap{{QStringLiteral("column"), column}, {QStringLiteral("text"), text}});
  return list;
}

QStringList ActivityCard::weekdayLabelList() const { return weekdayLabels(calendar_.locale(), calendar_.firstWeekday()); }

void ActivityCard::setWidth(qreal width) {
  if (width == width_) return;
  width_ = width;
  emit geometryChanged();
}

// Spans the columns with gaps between them, floored at 0 so that no columns gives 0 rather than
// -gap.
qreal ActivityCard::monthRowWidth() const {
  return std::max<qreal>(0, (cell() + gap) * weekCount() - gap);
}

// Maps the hovered date back to index c*7+d by search. A date no longer shown, as after a year
// change, gives -1.
int ActivityCard::hovered() const {
  if (!hovered_) return -1;
  for (size_t c = 0; c < columns_.size(); ++c)
    for (size_t d = 0; d < 7; ++d)
      if (columns_[c][d] == hovered_) return static_cast<int>(c * 7 + d);
  return -1;
}

QString ActivityCard::tipText() const { return hovered_ ? dayTip(*hovered_) : QString(); }

QVariantList ActivityCard::levelColourList() const {
  QVariantList list;
  for (const QColor& c : levels()) list.append(c);
  return list;
}

// Out-of-range indexes and empty padding cells both give nothing.
std::optional<QDate> ActivityCard::dateAt(int cell) const {
  if (cell < 0 || cell >= weekCount() * 7) return std::nullopt;
  return columns_[static_cast<size_t>(cell / 7)][static_cast<size_t>(cell % 7)];
}

// Entering an empty cell, or the day already hovered, changes nothing and emits nothing.
void ActivityCard::enter(int cell) {
  const auto date = dateAt(cell);
  if (!date || date == hovered_) return;
  hovered_ = date;
  emit hoverChanged();
}

void ActivityCard::leave(int cell) {
  // A leave that comes after the next cell's enter leaves that cell hovered.
  const auto date = dateAt(cell);
  if (!date || date != hovered_) return;
  hovered_.reset();
  emit hoverChanged();
}

// The store is keyed by the start of the day in the calendar's zone; a day without a record counts
// 0 words.
int64_t ActivityCard::wordsOn(QDate day) const {
  const auto& days = stats_.days();
  const auto it = days.find(stats_.key(calendar_.startOf(day)));
  return it == days.end() ? 0 : it->second.words;
}

void ActivityCard::rebuild() {
  const QDate today = calendar_.today();
  years_ = years(stats_.days(), today.year());
  const size_t weeksBefore = columns_.size();
  // The columns, labels and keys depend only on the year and today, so a store change alone reuses
  // them.
  if (year_ != shownYear_ || today != shownToday_) {
    shownYear_ = year_;
    shownToday_ = today;
    columns_ = columns(shownRange(year_, today, calendar_.firstWeekday()));
    monthLabels_ = monthLabels(columns_, calendar_.locale());
    // `keys_` is indexed like the cells (c*7+d), with an empty string for padding cells.
    keys_.assign(columns_.size() * 7, std::string());
    for (size_t c = 0; c < columns_.size(); ++c)
      for (size_t d = 0; d < 7; ++d)
        if (const auto& date = columns_[c][d]) keys_[c * 7 + d] = stats_.key(calendar_.startOf(*date));
  }

  // One look-up per shown day; the colours need the busiest day first.
  constexpr int64_t noDay = std::numeric_limits<int64_t>::min();
  // `noDay` marks padding cells apart from shown days with zero words.
  std::vector<int64_t> words(keys_.size(), noDay);
  busiest_ = 0;
  total_ = 0;
  const auto& days = stats_.days();
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].empty()) continue;
    words[i] = 0;
    const auto it = days.find(keys_[i]);
    if (it == days.end()) continue;
    words[i] = it->second.words;
    busiest_ = std::max(busiest_, it->second.words);
    total_ += it->second.dictations;
  }
  cells_.clear();
  cells_.reserve(static_cast<qsizetype>(words.size()));
  // Padding becomes -1, a wordless day 0, and any other day its level plus one, 1 to 4.
  for (int64_t w : words) cells_.append(w == noDay ? -1 : w == 0 ? 0 : level(w, busiest_) + 1);
  cellModel_->set(cells_);
  emit changed();
  // The cells keep their side while the week count holds.
  if (columns_.size() != weeksBefore) emit geometryChanged();
  // Emitted on every rebuild, since the hovered index or the tip's word count may have changed.
  emit hoverChanged();
}

}  // namespace parlune
