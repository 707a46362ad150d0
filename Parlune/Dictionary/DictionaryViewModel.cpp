/*
 * Holds the dictionary page's editing state and turns each save or delete into a whole-list
 * replacement through the store's setEntries. Setters announce their signal only when the value
 * changes; focus is announced every time. Rows are rebuilt from the store whenever its entries
 * change, and the test result is re-announced when either the sample or the store's matcher
 * changes. The entry being edited is tracked by id, so commit either updates the entry with that
 * id or appends a new one, and clearFields returns to the adding state.
 */
#include "Parlune/Dictionary/DictionaryViewModel.hpp"

#include <algorithm>

#include "Parlune/Shared/ListRows.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

// Trims every kind of white space, line breaks included. canCommit and commit use it, so a term
// made only of line breaks cannot be saved.
std::string trimmedAll(const QString& s) { return sonalith::trimWhitespace(s.toStdString()); }

// Spaces and tabs only; line breaks stay.
QString trimSpacesAndTabs(const QString& s) {
  qsizetype start = 0, end = s.size();
  // Tab or any Unicode space separator, such as a no-break space. A line break is not in that
  // category, so "\n" survives this trim.
  auto blank = [](QChar c) { return c == QChar::Tabulation || c.category() == QChar::Separator_Space; };
  while (start < end && blank(s[start])) ++start;
  while (end > start && blank(s[end - 1])) --end;
  return s.mid(start, end - start);
}

}  // namespace

DictionaryViewModel::DictionaryViewModel(PersonalDictionary& dictionary, QObject* parent)
    : QObject(parent), dictionary_(dictionary), rows_(new ListRows({"entryId", "term", "alsoHeardAs"}, this)) {
  // The sample's result depends on the matcher, so a rebuilt matcher re-announces testResult
  // without the sample changing.
  connect(&dictionary_, &PersonalDictionary::matcherChanged, this, &DictionaryViewModel::testResultChanged);
  connect(&dictionary_, &PersonalDictionary::entriesChanged, this, &DictionaryViewModel::rebuildRows);
  rebuildRows();
  setFocus(Field::term);
}

DictionaryViewModel::~DictionaryViewModel() = default;

QObject* DictionaryViewModel::rowsObject() const { return rows_; }

QString DictionaryViewModel::alsoHeardAs(const PersonalDictionaryEntry& entry) {
  // Example: alternatives {"Jon"} give: also heard as “Jon”, with a space before each quoted form.
  if (entry.alternatives.empty()) return {};
  QString line = QStringLiteral("also heard as");
  for (const auto& a : entry.alternatives) {
    line += QStringLiteral(" \u201C") + QString::fromStdString(a) + QChar(0x201D);
  }
  return line;
}

void DictionaryViewModel::rebuildRows() {
  std::vector<ListRows::Row> rows;
  for (const auto& e : dictionary_.entries()) {
    // The brace-less id text is what the view hands back to edit and remove.
    rows.push_back({e.id.toString(QUuid::WithoutBraces), QString::fromStdString(e.term), alsoHeardAs(e)});
  }
  rows_->setRows(std::move(rows));
}

void DictionaryViewModel::edit(const QString& id) {
  const QUuid uuid(id);
  for (const auto& e : dictionary_.entries()) {
    if (e.id == uuid) return load(e);
  }
}

void DictionaryViewModel::remove(const QString& id) {
  const QUuid uuid(id);
  // The entry passed on is a reference into the store's own list; deleteEntry copies its id before
  // replacing that list.
  for (const auto& e : dictionary_.entries()) {
    if (e.id == uuid) return deleteEntry(e);
  }
}

void DictionaryViewModel::setTerm(const QString& term) {
  if (term == term_) return;
  term_ = term;
  emit termChanged();
}

void DictionaryViewModel::setNewAlternative(const QString& text) {
  if (text == newAlternative_) return;
  newAlternative_ = text;
  emit newAlternativeChanged();
}

void DictionaryViewModel::setSample(const QString& sample) {
  if (sample == sample_) return;
  sample_ = sample;
  emit sampleChanged();
  // testResult depends on the sample, so both signals go out.
  emit testResultChanged();
}

QString DictionaryViewModel::testResult() const {
  if (sample_.isEmpty()) return {};
  // Converts the sample to UTF-8, applies the matcher and converts back.
  return QString::fromStdString(dictionary_.matcher().apply(sample_.toStdString()));
}

bool DictionaryViewModel::canCommit() const { return !trimmedAll(term_).empty(); }
// Only spaces and tabs are trimmed here, so an alternative of just a line break enables adding,
// yet addAlternative's full trim then finds it empty and adds nothing.
bool DictionaryViewModel::canAddAlternative() const { return !trimSpacesAndTabs(newAlternative_).isEmpty(); }

void DictionaryViewModel::setAlternatives(QStringList alternatives) {
  if (alternatives == alternatives_) return;
  alternatives_ = std::move(alternatives);
  emit alternativesChanged();
}

void DictionaryViewModel::setEditing(std::optional<QUuid> editing) {
  if (editing == editing_) return;
  editing_ = editing;
  emit editingChanged();
}

void DictionaryViewModel::setFocus(Field field) {
  // Announced every time: moving focus to the field that has it must still reach the view.
  focus_ = field;
  emit focusChanged();
}

void DictionaryViewModel::submitTerm() { setFocus(Field::alternative); }

void DictionaryViewModel::submitAlternative() {
  // A field that is blank by this trim makes Return save the whole word instead.
  if (!trimSpacesAndTabs(newAlternative_).isEmpty()) addAlternative();
  else commit();
}

void DictionaryViewModel::addAlternative() {
  const QString value = QString::fromStdString(trimmedAll(newAlternative_));
  // The field is emptied and focus kept before the checks, so even a blank or duplicate entry
  // clears the field.
  setNewAlternative({});
  setFocus(Field::alternative);
  if (value.isEmpty()) return;
  for (const QString& a : alternatives_) {
    // Duplicates are compared without case: with "John" listed, "john" is dropped and the first
    // spelling stays.
    if (a.compare(value, Qt::CaseInsensitive) == 0) return;
  }
  QStringList next = alternatives_;
  next.append(value);
  setAlternatives(std::move(next));
}

void DictionaryViewModel::removeAlternative(const QString& text) {
  QStringList next = alternatives_;
  // Only exact, case-sensitive matches are removed; an unchanged list emits nothing.
  next.removeAll(text);
  setAlternatives(std::move(next));
}

void DictionaryViewModel::commit() {
  const std::string term = trimmedAll(term_);
  if (term.empty()) return;
  // Folds a still-typed alternative into the list before saving.
  addAlternative();
  std::vector<std::string> alternatives;
  for (const QString& a : alternatives_) alternatives.push_back(a.toStdString());

  std::vector<PersonalDictionaryEntry> entries = dictionary_.entries();
  // If the edited id is no longer in the store, the entry is appended as new, with a fresh id.
  auto it = editing_ ? std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == *editing_; })
                     : entries.end();
  if (it != entries.end()) {
    // Two successive changes of the list, as the page makes them.
    it->term = term;
    // Each differing setEntries saves the file and emits the store's signals, and rebuildRows runs
    // in between; an unchanged term makes this call do nothing.
    dictionary_.setEntries(entries);
    entries = dictionary_.entries();
    // The list is re-read from the store and the entry found again; it is there because its id was
    // just stored.
    it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == *editing_; });
    it->alternatives = std::move(alternatives);
    dictionary_.setEntries(std::move(entries));
  } else {
    // A new entry takes a fresh id from its default initializer.
    PersonalDictionaryEntry e;
    e.term = term;
    e.alternatives = std::move(alternatives);
    entries.push_back(std::move(e));
    dictionary_.setEntries(std::move(entries));
  }
  clearFields();
}

void DictionaryViewModel::load(const PersonalDictionaryEntry& entry) {
  setEditing(entry.id);
  setTerm(QString::fromStdString(entry.term));
  QStringList alternatives;
  for (const auto& a : entry.alternatives) alternatives.append(QString::fromStdString(a));
  setAlternatives(std::move(alternatives));
  setNewAlternative({});
  setFocus(Field::term);
}

void DictionaryViewModel::deleteEntry(const PersonalDictionaryEntry& entry) {
  const QUuid id = entry.id;  // the argument may live in the list that is replaced
  std::vector<PersonalDictionaryEntry> entries;
  for (const auto& e : dictionary_.entries()) {
    if (e.id != id) entries.push_back(e);
  }
  dictionary_.setEntries(std::move(entries));
  // Deleting an entry other than the one being edited leaves the editor's fields as they are.
  if (editing_ == id) clearFields();
}

void DictionaryViewModel::clearFields() {
  setEditing(std::nullopt);
  setTerm({});
  setNewAlternative({});
  setAlternatives({});
  setFocus(Field::term);
}

}  // namespace parlune
