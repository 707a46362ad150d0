#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "Parlune/Dictionary/PersonalDictionary.hpp"

namespace parlune {

class ListRows;

// The editor state of the dictionary page: the entry being added or edited, its pending
// alternatives and the test sentence. Every saved change goes straight into the store.
class DictionaryViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString term READ term WRITE setTerm NOTIFY termChanged)
  Q_PROPERTY(QStringList alternatives READ alternatives NOTIFY alternativesChanged)
  Q_PROPERTY(QString newAlternative READ newAlternative WRITE setNewAlternative NOTIFY newAlternativeChanged)
  Q_PROPERTY(bool isEditing READ isEditing NOTIFY editingChanged)
  Q_PROPERTY(QString sample READ sample WRITE setSample NOTIFY sampleChanged)
  Q_PROPERTY(QString testResult READ testResult NOTIFY testResultChanged)
  Q_PROPERTY(bool canCommit READ canCommit NOTIFY termChanged)
  Q_PROPERTY(bool canAddAlternative READ canAddAlternative NOTIFY newAlternativeChanged)
  Q_PROPERTY(int focus READ focusValue NOTIFY focusChanged)
  // The store's entries in its order; roles: entryId, term, alsoHeardAs (empty without alternatives).
  Q_PROPERTY(QObject* rows READ rowsObject CONSTANT)

 public:
  enum class Field { term, alternative };

  explicit DictionaryViewModel(PersonalDictionary& dictionary, QObject* parent = nullptr);
  ~DictionaryViewModel() override;

  // also heard as “Jon” “John”; empty for an entry without alternatives.
  static QString alsoHeardAs(const PersonalDictionaryEntry& entry);
  ListRows& rows() const { return *rows_; }
  QObject* rowsObject() const;

  const QString& term() const { return term_; }
  void setTerm(const QString& term);
  const QStringList& alternatives() const { return alternatives_; }
  const QString& newAlternative() const { return newAlternative_; }
  void setNewAlternative(const QString& text);
  const std::optional<QUuid>& editing() const { return editing_; }
  bool isEditing() const { return editing_.has_value(); }
  const QString& sample() const { return sample_; }
  void setSample(const QString& sample);
  // The store's matcher applied to the sample; empty while the sample is.
  QString testResult() const;
  std::optional<Field> focus() const { return focus_; }
  int focusValue() const { return focus_ ? static_cast<int>(*focus_) : -1; }
  bool canCommit() const;
  bool canAddAlternative() const;

  // Return in the Word field.
  Q_INVOKABLE void submitTerm();
  // Return in the Also-heard-as field: adds the alternative, or saves the word when the field is blank.
  Q_INVOKABLE void submitAlternative();
  Q_INVOKABLE void addAlternative();
  Q_INVOKABLE void removeAlternative(const QString& text);
  Q_INVOKABLE void commit();
  void load(const PersonalDictionaryEntry& entry);
  void deleteEntry(const PersonalDictionaryEntry& entry);
  Q_INVOKABLE void clearFields();
  // A row's Edit and Delete, by the entry's id (QUuid text); nothing when it is gone.
  Q_INVOKABLE void edit(const QString& id);
  Q_INVOKABLE void remove(const QString& id);

 signals:
  void termChanged();
  void alternativesChanged();
  void newAlternativeChanged();
  void editingChanged();
  void sampleChanged();
  void testResultChanged();
  void focusChanged();

 private:
  void setAlternatives(QStringList alternatives);
  void setEditing(std::optional<QUuid> editing);
  void setFocus(Field field);
  void rebuildRows();

  PersonalDictionary& dictionary_;
  ListRows* rows_;
  QString term_;
  QStringList alternatives_;
  QString newAlternative_;
  std::optional<QUuid> editing_;
  QString sample_;
  std::optional<Field> focus_;
};

}  // namespace parlune
