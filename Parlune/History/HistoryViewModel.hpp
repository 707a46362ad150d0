#pragma once

#include <vector>

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "Parlune/History/DictationHistory.hpp"

namespace parlune {

// What the history page derives from the store: the search, the day groups and their titles.
// The page shows, searches and copies only an entry's final text.
struct HistoryViewModel {
  struct DayGroup {
    QDate day;
    std::vector<DictationHistoryEntry> entries;
  };

  // Entries whose final text contains the query (trimmed of spaces and tabs), ignoring case by
  // the locale's rules while diacritics count; all entries for a blank query.
  static std::vector<DictationHistoryEntry> filtered(const std::vector<DictationHistoryEntry>& entries,
                                                     const QString& query, const QLocale& locale = QLocale());
  // Consecutive entries of one calendar day (in `zone`) form a group; groups keep list order.
  static std::vector<DayGroup> groupedByDay(const std::vector<DictationHistoryEntry>& entries,
                                            const QTimeZone& zone = QTimeZone::systemTimeZone());
  // "Today", "Yesterday", or the full date ("Friday, March 14, 2025" in US English).
  static QString title(QDate day, QDate today, const QLocale& locale = QLocale());
  // The entry's time as hour and minute ("9:41 AM" in US English).
  static QString time(const DictationHistoryEntry& entry, const QLocale& locale = QLocale(),
                      const QTimeZone& zone = QTimeZone::systemTimeZone());
  static QString footer(size_t count);
  static QString clearMessage(size_t count);
};

}  // namespace parlune
