#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QUuid>

#include "Parlune/Dictionary/DictionaryMatcher.hpp"
#include "Parlune/Snippets/SnippetLibrary.hpp"

namespace parlune {

class ListRows;

// The editor state of the snippets page. The dictionary matcher is the one the page was built
// with; the main window builds the page again when the dictionary changes.
class SnippetsViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString trigger READ trigger WRITE setTrigger NOTIFY triggerChanged)
  Q_PROPERTY(QString expansion READ expansion WRITE setExpansion NOTIFY expansionChanged)
  Q_PROPERTY(bool isEditing READ isEditing NOTIFY editingChanged)
  Q_PROPERTY(QString sample READ sample WRITE setSample NOTIFY sampleChanged)
  Q_PROPERTY(QString testResult READ testResult NOTIFY testResultChanged)
  Q_PROPERTY(QString duplicateMessage READ duplicateMessage NOTIFY stateChanged)
  Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
  Q_PROPERTY(int focus READ focusValue NOTIFY focusChanged)
  // The store's snippets in its order; roles: snippetId, trigger (in typographic quotes), expansion.
  Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)

 public:
  enum class Field { trigger, expansion };

  SnippetsViewModel(SnippetLibrary& library, DictionaryMatcher dictionary, QObject* parent = nullptr);
  ~SnippetsViewModel() override;

  // “text”, in typographic double quotation marks.
  static QString quoted(const std::string& text);
  ListRows& rows() const { return *rows_; }
  QObject* rowsObject() const;

  const QString& trigger() const { return trigger_; }
  void setTrigger(const QString& trigger);
  const QString& expansion() const { return expansion_; }
  void setExpansion(const QString& expansion);
  const std::optional<QUuid>& editing() const { return editing_; }
  bool isEditing() const { return editing_.has_value(); }
  const QString& sample() const { return sample_; }
  void setSample(const QString& sample);
  QString testResult() const;
  std::optional<Field> focus() const { return focus_; }
  int focusValue() const { return focus_ ? static_cast<int>(*focus_) : -1; }

  // The first other snippet that answers to the same spoken phrase as `trigger`.
  std::optional<Snippet> duplicate() const;
  // “…” is already a snippet., or empty.
  QString duplicateMessage() const;
  bool canSave() const;

  Q_INVOKABLE void submitTrigger();
  Q_INVOKABLE void commit();
  void load(const Snippet& snippet);
  void deleteSnippet(const Snippet& snippet);
  Q_INVOKABLE void clearFields();
  // A row's Edit and Delete, by the snippet's id (QUuid text); nothing when it is gone.
  Q_INVOKABLE void edit(const QString& id);
  Q_INVOKABLE void remove(const QString& id);

 signals:
  void triggerChanged();
  void expansionChanged();
  void editingChanged();
  void sampleChanged();
  void testResultChanged();
  void stateChanged();
  void focusChanged();

 private:
  void setEditing(std::optional<QUuid> editing);
  void setFocus(Field field);
  void rebuildRows();

  SnippetLibrary& library_;
  ListRows* rows_;
  DictionaryMatcher dictionary_;
  QString trigger_;
  QString expansion_;
  std::optional<QUuid> editing_;
  QString sample_;
  std::optional<Field> focus_;
};

}  // namespace parlune
