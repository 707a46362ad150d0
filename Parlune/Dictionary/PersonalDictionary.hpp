#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QObject>

#include "Parlune/Dictionary/DictionaryMatcher.hpp"
#include "Parlune/Dictionary/PersonalDictionaryEntry.hpp"
#include "Parlune/Dictionary/VocabularyMatcher.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {

// The records of "Dictionary.json": a list of {alternatives, id, term}.
struct PersonalDictionaryCodec {
  using Records = std::vector<PersonalDictionaryEntry>;
  static constexpr std::string_view what = "entries";
  static constexpr std::string_view title = "the dictionary";
  static nlohmann::json encode(const PersonalDictionaryEntry& entry);
  static std::optional<PersonalDictionaryEntry> decode(const nlohmann::json& json);
};

// The user's terms, kept in "Dictionary.json", with the two matchers built from them.
// Main thread only.
class PersonalDictionary : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::vector<parlune::PersonalDictionaryEntry> entries READ entries WRITE setEntries NOTIFY entriesChanged)
  Q_PROPERTY(parlune::DictionaryMatcher matcher READ matcher NOTIFY matcherChanged)
  Q_PROPERTY(parlune::VocabularyMatcher vocabulary READ vocabulary NOTIFY vocabularyChanged)

 public:
  using Entry = PersonalDictionaryEntry;

  explicit PersonalDictionary(std::filesystem::path fileURL, QObject* parent = nullptr);

  const std::vector<Entry>& entries() const { return entries_; }
  // Rebuilds both matchers and rewrites the file when the list differs; an equal list does nothing.
  void setEntries(std::vector<Entry> entries);
  const DictionaryMatcher& matcher() const { return matcher_; }
  const VocabularyMatcher& vocabulary() const { return vocabulary_; }

 signals:
  void entriesChanged();
  void matcherChanged();
  void vocabularyChanged();

 private:
  std::vector<Entry> entries_;
  DictionaryMatcher matcher_;
  VocabularyMatcher vocabulary_;
  Logger logger_;
  sonalith::JsonRecordStore<PersonalDictionaryCodec> file_;
};

}  // namespace parlune
