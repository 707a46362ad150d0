/*
 * Turns the history store's entries into at most five rows for the home page and re-emits the
 * store's enable and entry signals as one `changed`, so the view rereads every property. Rows and
 * the copy action both read the store when called and index the same entries, so a row index from
 * the view names the entry now at that index. Copying and "see all" go out through the injected
 * actions, and an empty action is skipped.
 */
#include "Parlune/MainWindow/Home/RecentDictations.hpp"

#include <QVariantMap>

#include <algorithm>

#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/Shared/UI/Formatters.hpp"

namespace parlune {

QString RecentDictations::rowText(const DictationHistoryEntry& entry) {
  return QString::fromStdString(entry.finalText());
}

RecentDictations::RecentDictations(DictationHistory& history, const Formatters& formatters, Actions actions,
                                   QObject* parent)
    : QObject(parent), history_(history), formatters_(formatters), actions_(std::move(actions)) {
  connect(&history_, &DictationHistory::isEnabledChanged, this, &RecentDictations::changed);
  connect(&history_, &DictationHistory::entriesChanged, this, &RecentDictations::changed);
}

bool RecentDictations::historyEnabled() const { return history_.isEnabled(); }
bool RecentDictations::showsSeeAll() const { return history_.isEnabled() && !history_.entries().empty(); }

QVariantList RecentDictations::rowList() const {
  QVariantList rows;
  if (!history_.isEnabled()) return rows;
  const auto& entries = history_.entries();
  // At most `shown` entries: with 8 entries in the store the count is 5, with 2 it is 2. Row order
  // follows the store's entry order.
  const size_t count = std::min<size_t>(entries.size(), shown);
  for (size_t i = 0; i < count; ++i) {
    rows.append(QVariantMap{{QStringLiteral("id"), entries[i].id.toString(QUuid::WithoutBraces)},
                            {QStringLiteral("text"), rowText(entries[i])},
                            {QStringLiteral("date"), QString::fromStdString(formatters_.relativeDate(entries[i].date))}});
  }
  return rows;
}

void RecentDictations::turnOn() { history_.setIsEnabled(true); }

void RecentDictations::showAll() {
  if (actions_.showAll) actions_.showAll();
}

void RecentDictations::copy(int row) {
  // The row is checked against both `shown` and the live entry count, since the store may have
  // fewer entries than when the view drew. A disabled history copies nothing, matching its empty
  // row list.
  if (!history_.isEnabled() || row < 0 || row >= shown) return;
  const auto& entries = history_.entries();
  if (static_cast<size_t>(row) >= entries.size() || !actions_.copy) return;
  actions_.copy(rowText(entries[static_cast<size_t>(row)]));
}

}  // namespace parlune
