/*
 * Backs the snippets page: the trigger and expansion fields, the id being edited, a sample to try,
 * and the list rows, all drawn from the shared SnippetLibrary. Saving and deleting hand a whole
 * new list to the library, and its snippetsChanged then rebuilds the rows. duplicate() and
 * canSave() are recomputed on every read from the fields and the library, so stateChanged fires
 * whenever any of their inputs changes.
 */
#include "Parlune/Snippets/SnippetsViewModel.hpp"

#include <algorithm>

#include "Parlune/Shared/ListRows.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {

SnippetsViewModel::SnippetsViewModel(SnippetLibrary& library, DictionaryMatcher dictionary, QObject* parent)
    : QObject(parent),
      library_(library),
      rows_(new ListRows({"snippetId", "trigger", "expansion"}, this)),
      dictionary_(std::move(dictionary)) {
  // Every library change, including those made here by commit() and deleteSnippet(), refreshes the
  // rows and the values derived from the list.
  connect(&library_, &SnippetLibrary::snippetsChanged, this, [this] {
    rebuildRows();
    emit stateChanged();
    emit testResultChanged();
  });
  rebuildRows();
  // focus_ starts empty (focusValue() -1) until this puts the trigger field first.
  setFocus(Field::trigger);
}

SnippetsViewModel::~SnippetsViewModel() = default;

QObject* SnippetsViewModel::rowsObject() const { return rows_; }

QString SnippetsViewModel::quoted(const std::string& text) {
  return QChar(0x201C) + QString::fromStdString(text) + QChar(0x201D);
}

void SnippetsViewModel::rebuildRows() {
  std::vector<ListRows::Row> rows;
  for (const Snippet& s : library_.snippets()) {
    rows.push_back({s.id.toString(QUuid::WithoutBraces), quoted(s.trigger), QString::fromStdString(s.expansion)});
  }
  rows_->setRows(std::move(rows));
}

void SnippetsViewModel::edit(const QString& id) {
  const QUuid uuid(id);
  for (const Snippet& s : library_.snippets()) {
    // An id that matches no snippet leaves the editor as it is.
    if (s.id == uuid) return load(s);
  }
}

void SnippetsViewModel::remove(const QString& id) {
  const QUuid uuid(id);
  for (const Snippet& s : library_.snippets()) {
    if (s.id == uuid) return deleteSnippet(s);
  }
}

void SnippetsViewModel::setTrigger(const QString& trigger) {
  if (trigger == trigger_) return;
  trigger_ = trigger;
  emit triggerChanged();
  emit stateChanged();
}

void SnippetsViewModel::setExpansion(const QString& expansion) {
  if (expansion == expansion_) return;
  expansion_ = expansion;
  emit expansionChanged();
  emit stateChanged();
}

void SnippetsViewModel::setSample(const QString& sample) {
  if (sample == sample_) return;
  sample_ = sample;
  emit sampleChanged();
  emit testResultChanged();
}

QString SnippetsViewModel::testResult() const {
  if (sample_.isEmpty()) return {};
  // The preview uses the library's current expander with the dictionary this page was built with,
  // so snippet edits show at once.
  return QString::fromStdString(library_.expander().expand(sample_.toStdString(), dictionary_));
}

std::optional<Snippet> SnippetsViewModel::duplicate() const {
  const std::string key = DictionaryMatcher::phraseKey(trigger_.toStdString());
  if (key.empty()) return std::nullopt;
  for (const Snippet& s : library_.snippets()) {
    // The snippet being edited is skipped, so keeping its own trigger is not reported as a
    // duplicate.
    if (editing_ && s.id == *editing_) continue;
    // Triggers compare by phrase key, not by their raw text.
    if (DictionaryMatcher::phraseKey(s.trigger) == key) return s;
  }
  return std::nullopt;
}

QString SnippetsViewModel::duplicateMessage() const {
  const auto d = duplicate();
  if (!d) return {};
  return quoted(d->trigger) + QStringLiteral(" is already a snippet.");
}

bool SnippetsViewModel::canSave() const {
  // These are the same two filters SnippetExpander's constructor applies to a snippet before
  // giving it a rule.
  return !DictionaryMatcher::phraseKey(trigger_.toStdString()).empty() &&
         !sonalith::trimWhitespace(expansion_.toStdString()).empty() && !duplicate();
}

void SnippetsViewModel::setEditing(std::optional<QUuid> editing) {
  if (editing == editing_) return;
  editing_ = editing;
  emit editingChanged();
  emit stateChanged();
}

void SnippetsViewModel::setFocus(Field field) {
  focus_ = field;
  emit focusChanged();
}

void SnippetsViewModel::submitTrigger() { setFocus(Field::expansion); }

void SnippetsViewModel::commit() {
  if (!canSave()) return;
  const std::string trigger = sonalith::trimWhitespace(trigger_.toStdString());
  const std::string expansion = sonalith::trimWhitespace(expansion_.toStdString());
  std::vector<Snippet> snippets = library_.snippets();
  auto find = [&](std::vector<Snippet>& list) {
    return editing_ ? std::find_if(list.begin(), list.end(), [&](const Snippet& s) { return s.id == *editing_; })
                    : list.end();
  };
  if (auto it = find(snippets); it != snippets.end()) {
    // Two successive changes of the list, as the page makes them.
    it->trigger = trigger;
    library_.setSnippets(snippets);
    snippets = library_.snippets();
    find(snippets)->expansion = expansion;
    library_.setSnippets(std::move(snippets));
  } else {
    // A new snippet gets a fresh id and lands at the end of the rows.
    snippets.push_back(Snippet{QUuid::createUuid(), trigger, expansion});
    library_.setSnippets(std::move(snippets));
  }
  // Only a successful save clears the fields, ends editing and refocuses the trigger; a refused
  // commit keeps the typed text.
  clearFields();
}

void SnippetsViewModel::load(const Snippet& snippet) {
  setEditing(snippet.id);
  setTrigger(QString::fromStdString(snippet.trigger));
  setExpansion(QString::fromStdString(snippet.expansion));
  setFocus(Field::trigger);
}

void SnippetsViewModel::deleteSnippet(const Snippet& snippet) {
  const QUuid id = snippet.id;  // the argument may live in the list that is replaced
  std::vector<Snippet> snippets;
  for (const Snippet& s : library_.snippets()) {
    if (s.id != id) snippets.push_back(s);
  }
  library_.setSnippets(std::move(snippets));
  // Clearing matters here: an editing_ id that matches nothing would make the next commit() add
  // the snippet back as a new one.
  if (editing_ == id) clearFields();
}

void SnippetsViewModel::clearFields() {
  setEditing(std::nullopt);
  setTrigger({});
  setExpansion({});
  setFocus(Field::trigger);
}

}  // namespace parlune
