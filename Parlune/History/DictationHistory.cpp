/*
 * Holds the dictation history in memory and mirrors it to a JSON record file while history is
 * switched on. The codec turns each entry into a JSON object and back, and it rejects an entry
 * whose required field is missing or has the wrong type. record and deleteEntry build a new list,
 * pass it through setEntries, which signals only on a real difference, and then save the whole
 * list. recordEdit edits in place, and switching off goes through clear(), which empties memory
 * and removes the file. The on/off state comes from settings at construction, and the file is
 * loaded only when history is on.
 */
#include "Parlune/History/DictationHistory.hpp"

#include "Parlune/Shared/StoreUuid.hpp"
#include "Parlune/History/InternetDate.hpp"
#include "Base/JsonFile.hpp"
#include "Base/JsonStoreImpl.hpp"

// Instantiates the record store template for this codec here, where JsonStoreImpl.hpp supplies its
// member definitions.
template class sonalith::JsonRecordStore<parlune::DictationHistoryCodec>;

namespace parlune {
namespace {

// Absent and null read as nothing; any other non-string makes the entry unreadable.
bool optionalString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

DictationHistory::DictationHistory(std::filesystem::path fileURL, Settings& settings, QObject* parent)
    : QObject(parent),
      settings_(settings),
      logger_("History"), file_(std::move(fileURL), logger_.channel()) {
  isEnabled_ = settings_.get(settingKeys::historyEnabled);
  // With history off, the file is not read and the list starts empty.
  if (isEnabled_) entries_ = file_.load();
}

std::optional<DictationHistoryEntry> DictationHistoryCodec::decode(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  DictationHistoryEntry e;
  const auto id = j.find("id");
  const auto date = j.find("date");
  const auto duration = j.find("duration");
  const auto transcript = j.find("transcript");
  if (id == j.end() || date == j.end() || duration == j.end() || transcript == j.end()) return std::nullopt;
  // Duration accepts any JSON number. The id must also parse as a UUID and the date as an internet
  // date, or the entry is dropped.
  if (!id->is_string() || !date->is_string() || !duration->is_number() || !transcript->is_string()) return std::nullopt;
  auto uuid = uuidFromText(id->get_ref<const std::string&>());
  auto when = parseInternetDate(date->get_ref<const std::string&>());
  if (!uuid || !when) return std::nullopt;
  e.id = *uuid;
  e.date = *when;
  e.duration = duration->get<double>();
  e.transcript = transcript->get<std::string>();
  // A present optional field that is neither null nor a string rejects the whole entry, not just
  // that field.
  if (!optionalString(j, "modelOutput", e.modelOutput) || !optionalString(j, "cleanupEngine", e.cleanupEngine) ||
      !optionalString(j, "fallbackReason", e.fallbackReason) || !optionalString(j, "editedText", e.editedText)) {
    return std::nullopt;
  }
  std::optional<std::string> legacyFinal;
  if (!optionalString(j, "finalText", legacyFinal)) return std::nullopt;
  // When a "finalText" key is present, any "replacements" array is ignored, and the replacements
  // are computed from the base text and that stored text.
  if (legacyFinal) {
    // Earlier versions kept the pasted text itself.
    e.replacements = Replacement::between(e.baseText(), *legacyFinal);
    return e;
  }
  const auto reps = j.find("replacements");
  if (reps == j.end() || reps->is_null()) return e;
  if (!reps->is_array()) return std::nullopt;
  for (const auto& r : *reps) {
    if (!r.is_object()) return std::nullopt;
    const auto offset = r.find("offset");
    const auto length = r.find("length");
    const auto text = r.find("text");
    if (offset == r.end() || length == r.end() || text == r.end() || !text->is_string()) return std::nullopt;
    // If either offset or length yields nothing from jsonInteger, the whole entry is rejected.
    auto o = sonalith::jsonInteger(*offset);
    auto l = sonalith::jsonInteger(*length);
    if (!o || !l) return std::nullopt;
    e.replacements.push_back({*o, *l, text->get<std::string>()});
  }
  return e;
}

nlohmann::json DictationHistoryCodec::encode(const DictationHistoryEntry& e) {
  nlohmann::json o = {{"id", uuidText(e.id)},
                      {"date", formatInternetDate(e.date)},
                      {"duration", e.duration},
                      {"transcript", e.transcript}};
  // Optional fields are written only when set and replacements only when non-empty, and decode
  // reads an absent key as nothing, so an entry comes back equal.
  if (e.modelOutput) o["modelOutput"] = *e.modelOutput;
  if (e.cleanupEngine) o["cleanupEngine"] = *e.cleanupEngine;
  if (e.fallbackReason) o["fallbackReason"] = *e.fallbackReason;
  if (e.editedText) o["editedText"] = *e.editedText;
  if (!e.replacements.empty()) {
    nlohmann::json reps = nlohmann::json::array();
    for (const auto& r : e.replacements) reps.push_back({{"length", r.length}, {"offset", r.offset}, {"text", r.text}});
    o["replacements"] = std::move(reps);
  }
  return o;
}

bool DictationHistory::setIsEnabled(bool enabled) {
  // An unchanged value returns true without writing settings or signalling.
  if (enabled == isEnabled_) return true;
  isEnabled_ = enabled;
  settings_.set(settingKeys::historyEnabled, enabled);
  emit isEnabledChanged();
  // Turning on returns true and does not reload the file. Turning off empties the list, deletes
  // the file and returns clear()'s result.
  return enabled || clear();
}

void DictationHistory::setEntries(std::vector<Entry> entries) {
  // The comparison happens before the move, so entriesChanged fires only on a real difference.
  const bool changed = entries != entries_;
  entries_ = std::move(entries);
  if (changed) emit entriesChanged();
}

void DictationHistory::record(Entry entry) {
  if (!isEnabled_) return;
  std::vector<Entry> next;
  // With 1000 entries already stored, the new entry goes first and the loop copies 999, so the
  // oldest is dropped.
  next.reserve(std::min(entries_.size() + 1, kMaxEntries));
  next.push_back(std::move(entry));
  for (const Entry& e : entries_) {
    if (next.size() >= kMaxEntries) break;
    next.push_back(e);
  }
  setEntries(std::move(next));
  file_.save(entries_);
}

void DictationHistory::recordEdit(const std::string& text, const QUuid& id) {
  if (!isEnabled_) return;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  // The file is saved even when the text is unchanged; only the signal depends on a change.
  const bool changed = it->editedText != text;
  it->editedText = text;
  if (changed) emit entriesChanged();
  file_.save(entries_);
}

void DictationHistory::deleteEntry(const QUuid& id) {
  std::vector<Entry> next;
  next.reserve(entries_.size());
  for (const Entry& e : entries_) {
    // Every entry with the id is removed, and an unknown id still rewrites the file.
    if (e.id != id) next.push_back(e);
  }
  setEntries(std::move(next));
  file_.save(entries_);
}

bool DictationHistory::clear() {
  // Memory is emptied first, so the list is empty even when removing the file fails; the reason is
  // written to deletionError_.
  setEntries({});
  return file_.remove(&deletionError_);
}

}  // namespace parlune
