#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <vector>

namespace parlune {

class DictationHistory;
struct DictationHistoryEntry;
class Formatters;

// The home page's five newest dictations, each as the text that was pasted, with its age and a
// copy action; or, with history off, the offer to switch it on. Main thread; the store and the
// formatters must outlive it.
class RecentDictations final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool historyEnabled READ historyEnabled NOTIFY changed)
  Q_PROPERTY(bool showsSeeAll READ showsSeeAll NOTIFY changed)
  // One map per row, newest first: id, text, date (the relative age).
  Q_PROPERTY(QVariantList rows READ rowList NOTIFY changed)

 public:
  static constexpr int shown = 5;
  static constexpr const char* kOffText =
      "Turn on history to see your latest dictations here. It stays on this computer.";
  static constexpr const char* kEmptyText = "Your dictations will show up here.";

  struct Actions {
    std::function<void(const QString&)> copy;
    std::function<void()> showAll;
  };

  // The model's output when there is one, else the transcript, with the replacements applied;
  // the user's later correction is not shown.
  static QString rowText(const DictationHistoryEntry& entry);

  RecentDictations(DictationHistory& history, const Formatters& formatters, Actions actions,
                   QObject* parent = nullptr);

  bool historyEnabled() const;
  bool showsSeeAll() const;
  QVariantList rowList() const;

  Q_INVOKABLE void turnOn();
  Q_INVOKABLE void showAll();
  // Copies the row text of the row at that index.
  Q_INVOKABLE void copy(int row);

 signals:
  void changed();

 private:
  DictationHistory& history_;
  const Formatters& formatters_;
  Actions actions_;
};

}  // namespace parlune
