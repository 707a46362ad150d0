#include "Parlune/History/HistoryViewModel.hpp"

#include <QDateTime>

namespace parlune {
namespace {

QDateTime inZone(std::chrono::system_clock::time_point date, const QTimeZone& zone) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

}  // namespace

std::vector<DictationHistoryEntry> HistoryViewModel::filtered(const std::vector<DictationHistoryEntry>& entries,
                                                              const QString& query, const QLocale& locale) {
  qsizetype start = 0, end = query.size();
  auto blank = [](QChar c) { return c == QChar::Tabulation || c.category() == QChar::Separator_Space; };
  while (start < end && blank(query[start])) ++start;
  while (end > start && blank(query[end - 1])) --end;
  if (start == end) return entries;
  const QString needle = locale.toLower(query.mid(start, end - start));
  std::vector<DictationHistoryEntry> out;
  for (const auto& e : entries) {
    if (locale.toLower(QString::fromStdString(e.finalText())).contains(needle)) out.push_back(e);
  }
  return out;
}

std::vector<HistoryViewModel::DayGroup> HistoryViewModel::groupedByDay(const std::vector<DictationHistoryEntry>& entries,
                                                                       const QTimeZone& zone) {
  std::vector<DayGroup> groups;
  for (const auto& e : entries) {
    const QDate day = inZone(e.date, zone).date();
    if (!groups.empty() && groups.back().day == day) groups.back().entries.push_back(e);
    else groups.push_back({day, {e}});
  }
  return groups;
}

QString HistoryViewModel::title(QDate day, QDate today, const QLocale& locale) {
  if (day == today) return QStringLiteral("Today");
  if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
  return locale.toString(day, QLocale::LongFormat);
}

QString HistoryViewModel::time(const DictationHistoryEntry& entry, const QLocale& locale, const QTimeZone& zone) {
  return locale.toString(inZone(entry.date, zone).time(), QLocale::ShortFormat);
}

QString HistoryViewModel::footer(size_t count) {
  return QStringLiteral("%1 of up to %2 kept on this computer").arg(count).arg(DictationHistory::kMaxEntries);
}

QString HistoryViewModel::clearMessage(size_t count) {
  return QStringLiteral("All %1 saved dictations will be deleted.").arg(count);
}

}  // namespace parlune
