#pragma once

#include <functional>
#include <vector>

#include <QDate>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimeZone>

#include "Parlune/History/DictationHistory.hpp"

namespace parlune {

class ListRows;

// What the history page derives from the store: the content it shows, the search, the day
// groups and their titles, and the rows of the list. The page shows, searches and copies only
// an entry's final text. Main thread.
class HistoryViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int content READ contentValue NOTIFY contentChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  // Roles: entryId, text (the final text), time, day (the day group's title), startsDay (the
  // group's first row).
  Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)
  Q_PROPERTY(bool noResults READ noResults NOTIFY rowsChanged)
  Q_PROPERTY(QString footer READ footerText NOTIFY countChanged)
  Q_PROPERTY(QString clearMessage READ clearMessageText NOTIFY countChanged)
  Q_PROPERTY(bool confirmingClear READ confirmingClear WRITE setConfirmingClear NOTIFY confirmingClearChanged)
  // Said under the footer when "Delete All" left files behind.
  Q_PROPERTY(QString clearNotice READ clearNotice NOTIFY clearNoticeChanged)

 public:
  enum class Content { off, noEntries, list };
  Q_ENUM(Content)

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
  static QString clearFailedNotice() { return QStringLiteral("Some saved dictations could not be deleted."); }

  // `copy` puts a text on the clipboard; `openPrivacySettings` shows the Privacy settings.
  HistoryViewModel(DictationHistory& history, std::function<void(const QString&)> copy,
                   std::function<void()> openPrivacySettings, const QLocale& locale = QLocale(),
                   const QTimeZone& zone = QTimeZone::systemTimeZone(), QObject* parent = nullptr);
  ~HistoryViewModel() override;

  Content content() const;
  int contentValue() const { return static_cast<int>(content()); }
  const QString& query() const { return query_; }
  void setQuery(const QString& query);
  ListRows& rows() const { return *rows_; }
  QObject* rowsObject() const;
  // The list page's search left no entries.
  bool noResults() const;
  QString footerText() const { return footer(history_.entries().size()); }
  QString clearMessageText() const { return clearMessage(history_.entries().size()); }
  bool confirmingClear() const { return confirmingClear_; }
  void setConfirmingClear(bool confirming);
  const QString& clearNotice() const { return clearNotice_; }

  Q_INVOKABLE void turnOnHistory();
  Q_INVOKABLE void openPrivacySettings();
  // The entry with that id (QUuid text); nothing when it is gone.
  Q_INVOKABLE void copy(const QString& id);
  Q_INVOKABLE void deleteEntry(const QString& id);
  // "Delete All" in the confirmation.
  Q_INVOKABLE void clearAll();

 signals:
  void contentChanged();
  void queryChanged();
  void rowsChanged();
  void countChanged();
  void confirmingClearChanged();
  void clearNoticeChanged();

 private:
  // What a keystroke needs of each entry, made again only when the entries change.
  struct Cached {
    QString finalText;
    QString folded;
    QString time;
    QDate day;
  };
  void entriesChanged();
  void rebuildRows();

  DictationHistory& history_;
  std::function<void(const QString&)> copy_;
  std::function<void()> openPrivacySettings_;
  QLocale locale_;
  QTimeZone zone_;
  std::vector<Cached> cached_;
  ListRows* rows_;
  Content content_ = Content::off;
  QString query_;
  bool confirmingClear_ = false;
  QString clearNotice_;
};

}  // namespace parlune
