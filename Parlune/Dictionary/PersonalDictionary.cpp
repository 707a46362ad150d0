/*
 * Converts dictionary entries to and from JSON records and keeps both matchers in step with the
 * entry list; the generic record store is compiled here for this codec.
 */
#include "Parlune/Dictionary/PersonalDictionary.hpp"

#include "Parlune/Shared/StoreUuid.hpp"
#include "Base/JsonStoreImpl.hpp"

// Explicit instantiation compiles the store's template members from JsonStoreImpl.hpp once, in
// this file.
template class sonalith::JsonRecordStore<parlune::PersonalDictionaryCodec>;

namespace parlune {

std::optional<PersonalDictionaryEntry> PersonalDictionaryCodec::decode(const nlohmann::json& j) {
  // All three keys are required with the right types; a non-string alternative or an unreadable id
  // rejects the whole record.
  if (!j.is_object()) return std::nullopt;
  const auto alts = j.find("alternatives");
  const auto id = j.find("id");
  const auto term = j.find("term");
  if (alts == j.end() || id == j.end() || term == j.end()) return std::nullopt;
  if (!alts->is_array() || !id->is_string() || !term->is_string()) return std::nullopt;
  auto uuid = uuidFromText(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  PersonalDictionaryEntry e;
  e.id = *uuid;
  e.term = term->get<std::string>();
  for (const auto& a : *alts) {
    if (!a.is_string()) return std::nullopt;
    e.alternatives.push_back(a.get<std::string>());
  }
  return e;
}

nlohmann::json PersonalDictionaryCodec::encode(const PersonalDictionaryEntry& e) {
  // The same key names decode reads, so an entry survives a save and load.
  return {{"alternatives", e.alternatives}, {"id", uuidText(e.id)}, {"term", e.term}};
}

PersonalDictionary::PersonalDictionary(std::filesystem::path fileURL, QObject* parent)
    : QObject(parent), logger_("Dictionary"), file_(std::move(fileURL), logger_.channel()) {
  entries_ = file_.load();
  matcher_ = DictionaryMatcher(entries_);
  vocabulary_ = VocabularyMatcher(entries_);
}

void PersonalDictionary::setEntries(std::vector<Entry> entries) {
  // Equality includes each entry's id, so the same terms under new ids still count as a change.
  if (entries == entries_) return;
  entries_ = std::move(entries);
  // Matchers are rebuilt before the save and the signals, so every handler sees the new matchers.
  matcher_ = DictionaryMatcher(entries_);
  vocabulary_ = VocabularyMatcher(entries_);
  file_.save(entries_);
  emit entriesChanged();
  emit matcherChanged();
  emit vocabularyChanged();
}

}  // namespace parlune
