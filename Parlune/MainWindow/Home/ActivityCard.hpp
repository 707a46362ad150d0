#pragma once

#include <QColor>
#include <QDate>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Parlune/Stats/DictationStats.hpp"

namespace parlune {

class HomeCalendar;

// The home page's year of activity: one cell per day, weeks as columns and weekdays as rows,
// coloured by the day's words against the busiest shown day, with the year's dictation count,
// a year chooser and the tip of the hovered day. Reads the statistics store only; the shown
// year, the measured widths and the hovered day are its own and start afresh with it. Main
// thread; the store and the calendar must outlive it.
class ActivityCard final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int year READ year WRITE setYear NOTIFY yearChanged)
  Q_PROPERTY(QVariantList years READ yearList NOTIFY changed)
  Q_PROPERTY(QString summary READ summaryText NOTIFY changed)
  Q_PROPERTY(int weekCount READ weekCount NOTIFY changed)
  // Column by column, 7 per column: -1 for no day, 0 for a day without words, 1 to 4 for the
  // levels from lightest to darkest.
  Q_PROPERTY(QList<int> cells READ cells NOTIFY changed)
  // The same as a list model (role "level"), so a store change recolours the drawn cells in place
  // instead of making them anew.
  Q_PROPERTY(QObject* cellModel READ cellModel CONSTANT)
  // One map per label: column, text.
  Q_PROPERTY(QVariantList monthLabels READ monthLabelList NOTIFY changed)
  Q_PROPERTY(QStringList weekdayLabels READ weekdayLabelList CONSTANT)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY geometryChanged)
  Q_PROPERTY(qreal cell READ cell NOTIFY geometryChanged)
  Q_PROPERTY(qreal monthRowWidth READ monthRowWidth NOTIFY geometryChanged)
  // The cell index of the hovered day, -1 for none.
  Q_PROPERTY(int hovered READ hovered NOTIFY hoverChanged)
  Q_PROPERTY(QString tipText READ tipText NOTIFY hoverChanged)
  Q_PROPERTY(QVariantList levelColours READ levelColourList CONSTANT)
  Q_PROPERTY(qreal gap READ gapSide CONSTANT)
  Q_PROPERTY(qreal legendCell READ legendSide CONSTANT)
  Q_PROPERTY(qreal weekdayColumn READ weekdayColumnWidth CONSTANT)
  Q_PROPERTY(qreal monthRow READ monthRowHeight CONSTANT)

 public:
  static constexpr qreal gap = 3;
  static constexpr qreal minCell = 10;
  static constexpr qreal maxCell = 22;
  static constexpr qreal legendCell = 11;
  static constexpr qreal weekdayColumn = 30;
  static constexpr qreal monthRow = 16;
  // Day keys before this year are damaged, never real records.
  static constexpr int earliestYear = 1970;

  struct Range {
    QDate first;      // 1 January
    QDate last;       // the last day shown: today in the current year, else 31 December
    QDate firstWeek;  // the start of the week holding `first`
    bool operator==(const Range&) const = default;
  };
  using Week = std::array<std::optional<QDate>, 7>;

  static std::optional<Range> shownRange(int year, QDate today, Qt::DayOfWeek firstWeekday);
  static int weekCount(const std::optional<Range>& range);
  static std::vector<Week> columns(const std::optional<Range>& range);
  static qreal cellSide(qreal width, int weekCount);
  // 0 to 3: the index into the levels.
  static int level(int64_t words, int64_t busiest);
  static std::vector<int> years(const DictationStats::Days& days, int currentYear);
  static QStringList weekdayLabels(const QLocale& locale, Qt::DayOfWeek firstWeekday);
  static std::vector<std::pair<int, QString>> monthLabels(const std::vector<Week>& columns, const QLocale& locale);
  // Where the tip's centre goes, in the layer's coordinates.
  static QPointF tipCentre(const QRectF& cell, qreal tipWidth, qreal layerWidth);
  static const std::array<QColor, 4>& levels();

  ActivityCard(DictationStats& stats, const HomeCalendar& calendar, QObject* parent = nullptr);
  ~ActivityCard() override;

  QString summary(int64_t dictations) const;
  QString dayTip(QDate day) const;

  int year() const { return year_; }
  void setYear(int year);
  const std::vector<int>& offeredYears() const { return years_; }
  QVariantList yearList() const;
  QString summaryText() const { return summary(total_); }
  int64_t total() const { return total_; }
  int64_t busiest() const { return busiest_; }
  int weekCount() const { return static_cast<int>(columns_.size()); }
  const std::vector<Week>& shownColumns() const { return columns_; }
  QList<int> cells() const { return cells_; }
  QObject* cellModel() const;
  QVariantList monthLabelList() const;
  QStringList weekdayLabelList() const;
  qreal width() const { return width_; }
  void setWidth(qreal width);
  qreal cell() const { return cellSide(width_, weekCount()); }
  // Never narrower than nothing, also without columns.
  qreal monthRowWidth() const;
  int hovered() const;
  QString tipText() const;
  QVariantList levelColourList() const;
  static qreal gapSide() { return gap; }
  static qreal legendSide() { return legendCell; }
  static qreal weekdayColumnWidth() { return weekdayColumn; }
  static qreal monthRowHeight() { return monthRow; }

  // The pointer entered or left the cell at that index.
  Q_INVOKABLE void enter(int cell);
  Q_INVOKABLE void leave(int cell);
  Q_INVOKABLE QPointF tipPlace(const QRectF& cell, qreal tipWidth, qreal layerWidth) const {
    return tipCentre(cell, tipWidth, layerWidth);
  }

  // Works out the shown days again from the store.
  void rebuild();

 signals:
  void changed();
  // Only the chooser moves the year; a store change keeps it.
  void yearChanged();
  void geometryChanged();
  void hoverChanged();

 private:
  std::optional<QDate> dateAt(int cell) const;
  int64_t wordsOn(QDate day) const;

  DictationStats& stats_;
  const HomeCalendar& calendar_;
  int year_;
  qreal width_ = 0;
  std::optional<QDate> hovered_;
  std::vector<int> years_;
  class Cells;
  Cells* cellModel_;
  // What the shown days were worked out for, and their store keys, kept while both hold.
  int shownYear_ = 0;
  QDate shownToday_;
  std::vector<std::string> keys_;
  std::vector<Week> columns_;
  QList<int> cells_;
  std::vector<std::pair<int, QString>> monthLabels_;
  int64_t busiest_ = 0;
  int64_t total_ = 0;
};

}  // namespace parlune
