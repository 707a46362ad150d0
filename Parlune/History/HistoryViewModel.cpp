/*
 * Turns the dictation history into what the history page binds to: a content state, a searchable
 * list of rows grouped by day, footer texts and a clear-all notice. Static helpers filter, group
 * by day, title and format times over plain entry lists. The instance applies the same rules to a
 * per-entry cache that it rebuilds each time the store's entries change. entriesChanged refreshes
 * the cache, then rebuildRows applies the trimmed, lower-cased query and marks the first row of
 * each day, and content is recomputed from the store's on/off state and entry count. cached_ is
 * index-aligned with the store's entries, so it must be rebuilt before rows or copies read it.
 */
#include "Parlune/History/HistoryViewModel.hpp"

#include <QDateTime>
#include <QRegularExpression>

#include "Parlune/Shared/ListRows.hpp"

namespace parlune {
namespace {

QDateTime inZone(std::chrono::system_clock::time_point date, const QTimeZone& zone) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  // duration_cast truncates to whole milliseconds, the unit QDateTime takes.
  return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

// Hour and minute. The C locale's short form, which an unset locale gives, carries seconds too.
QString hourAndMinute(QTime time, const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::ShortFormat);
  static const QRegularExpression seconds(QStringLiteral("[:.]s+"));
  // This removes a ":" or "." followed by one or more "s", so "HH:mm:ss" becomes "HH:mm".
  format.remove(seconds);
  return locale.toString(time, format);
}

// Spaces and tabs only; line breaks stay.
QString trimmedQuery(const QString& query) {
  qsizetype start = 0, end = query.size();
  // Space-like characters fall in Separator_Space, while line breaks belong to other categories
  // and survive the trim.
  auto blank = [](QChar c) { return c == QChar::Tabulation || c.category() == QChar::Separator_Space; };
  while (start < end && blank(query[start])) ++start;
  while (end > start && blank(query[end - 1])) --end;
  return query.mid(start, end - start);
}

}  // namespace

std::vector<DictationHistoryEntry> HistoryViewModel::filtered(const std::vector<DictationHistoryEntry>& entries,
                                                              const QString& query, const QLocale& locale) {
  const QString trimmed = trimmedQuery(query);
  // A blank query returns a copy of every entry.
  if (trimmed.isEmpty()) return entries;
  // Both sides are lowered with the locale's rules, so case is ignored but an accented letter
  // still has to match exactly.
  const QString needle = locale.toLower(trimmed);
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
    // Only consecutive entries merge; a day that appears again after a different day starts a new
    // group.
    if (!groups.empty() && groups.back().day == day) groups.back().entries.push_back(e);
    else groups.push_back({day, {e}});
  }
  return groups;
}

QString HistoryViewModel::title(QDate day, QDate today, const QLocale& locale) {
  if (day == today) return QStringLiteral("Today");
  // For a today of March 14, March 13 gives "Yesterday" and March 12 gives the locale's long date.
  if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
  return locale.toString(day, QLocale::LongFormat);
}

QString HistoryViewModel::time(const DictationHistoryEntry& entry, const QLocale& locale, const QTimeZone& zone) {
  return hourAndMinute(inZone(entry.date, zone).time(), locale);
}

QString HistoryViewModel::footer(size_t count) {
  return QStringLiteral("%1 of up to %2 kept on this computer").arg(count).arg(DictationHistory::kMaxEntries);
}

QString HistoryViewModel::clearMessage(size_t count) {
  return QStringLiteral("All %1 saved dictations will be deleted.").arg(count);
}

HistoryViewModel::HistoryViewModel(DictationHistory& history, std::function<void(const QString&)> copy,
                                   std::function<void()> openPrivacySettings, const QLocale& locale,
                                   const QTimeZone& zone, QObject* parent)
    : QObject(parent),
      history_(history),
      copy_(std::move(copy)),
      openPrivacySettings_(std::move(openPrivacySettings)),
      locale_(locale),
      zone_(zone),
      rows_(new ListRows({"entryId", "text", "time", "day", "startsDay"}, this)) {
  connect(&history_, &DictationHistory::entriesChanged, this, &HistoryViewModel::entriesChanged);
  // Switching history on or off can change the content state without changing entries, so it is
  // recomputed here as well.
  connect(&history_, &DictationHistory::isEnabledChanged, this, [this] {
    const Content now = content();
    if (now != content_) {
      content_ = now;
      emit contentChanged();
    }
  });
  // Builds the cache and rows for entries already loaded. Because content_ starts as off, this
  // also signals a change when history is on.
  entriesChanged();
}

HistoryViewModel::~HistoryViewModel() = default;

HistoryViewModel::Content HistoryViewModel::content() const {
  if (!history_.isEnabled()) return Content::off;
  return history_.entries().empty() ? Content::noEntries : Content::list;
}

QObject* HistoryViewModel::rowsObject() const { return rows_; }

// A list state with zero rows means entries exist but the query matched none of them.
bool HistoryViewModel::noResults() const { return content() == Content::list && rows_->count() == 0; }

void HistoryViewModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  emit queryChanged();
  rebuildRows();
}

void HistoryViewModel::setConfirmingClear(bool confirming) {
  if (confirming == confirmingClear_) return;
  confirmingClear_ = confirming;
  emit confirmingClearChanged();
}

void HistoryViewModel::entriesChanged() {
  // Rebuilt in full, so cached_[i] always describes history_.entries()[i].
  cached_.clear();
  cached_.reserve(history_.entries().size());
  for (const auto& e : history_.entries()) {
    QString text = QString::fromStdString(e.finalText());
    // Lowered once here, so each keystroke compares against ready-made text instead of lowering
    // every entry again.
    QString folded = locale_.toLower(text);
    const QDateTime when = inZone(e.date, zone_);
    cached_.push_back({std::move(text), std::move(folded), hourAndMinute(when.time(), locale_),
                       when.date()});
  }
  rebuildRows();
  emit countChanged();
  const Content now = content();
  if (now != content_) {
    content_ = now;
    emit contentChanged();
  }
}

void HistoryViewModel::rebuildRows() {
  // The same rule as filtered() and groupedByDay(), over what the entries have cached.
  const QString needle = locale_.toLower(trimmedQuery(query_));
  // Today is read on each rebuild, so a rebuild after midnight retitles the previous day's group
  // "Yesterday".
  const QDate today = QDateTime::currentDateTimeUtc().toTimeZone(zone_).date();
  const auto& entries = history_.entries();
  std::vector<ListRows::Row> rows;
  QDate groupDay;
  QString groupTitle;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Cached& c = cached_[i];
    if (!needle.isEmpty() && !c.folded.contains(needle)) continue;
    // A group starts when the day differs from the last row shown, not the last entry.
    // Filtered-out entries therefore never leave a day header without rows.
    const bool startsDay = rows.empty() || c.day != groupDay;
    if (startsDay) {
      groupDay = c.day;
      groupTitle = title(c.day, today, locale_);
    }
    // The UUID is written without braces; copy() and deleteEntry() turn that text back into a
    // QUuid.
    rows.push_back({entries[i].id.toString(QUuid::WithoutBraces), c.finalText, c.time, groupTitle, startsDay});
  }
  rows_->setRows(std::move(rows));
  emit rowsChanged();
}

void HistoryViewModel::turnOnHistory() { history_.setIsEnabled(true); }

void HistoryViewModel::openPrivacySettings() {
  if (openPrivacySettings_) openPrivacySettings_();
}

void HistoryViewModel::copy(const QString& id) {
  const QUuid uuid(id);
  for (size_t i = 0; i < history_.entries().size(); ++i) {
    if (history_.entries()[i].id == uuid) {
      // The cached final text at the same index is copied, with no need to rebuild it from the
      // replacements.
      if (copy_) copy_(cached_[i].finalText);
      return;
    }
  }
}

void HistoryViewModel::deleteEntry(const QString& id) { history_.deleteEntry(QUuid(id)); }

void HistoryViewModel::clearAll() {
  // The confirmation closes before deleting. The notice is empty on success and set on failure,
  // and it signals only when it changes.
  setConfirmingClear(false);
  const QString notice = history_.clear() ? QString() : clearFailedNotice();
  if (notice != clearNotice_) {
    clearNotice_ = notice;
    emit clearNoticeChanged();
  }
}

}  // namespace parlune
