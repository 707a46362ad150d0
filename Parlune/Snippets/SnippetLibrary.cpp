/*
 * Holds the user's snippet list and loads it from the JSON store at construction. setSnippets()
 * rebuilds the expander, saves and signals on each real change, and SnippetCodec maps each snippet
 * to and from one JSON object.
 */
#include "Parlune/Snippets/SnippetLibrary.hpp"

#include "Parlune/Shared/StoreUuid.hpp"
#include "Base/JsonStoreImpl.hpp"

template class sonalith::JsonRecordStore<parlune::SnippetCodec>;

namespace parlune {

std::optional<Snippet> SnippetCodec::decode(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto expansion = j.find("expansion");
  const auto id = j.find("id");
  const auto trigger = j.find("trigger");
  // A record missing a field, holding a non-string, or with an id that is not a UUID decodes to
  // nothing instead of taking defaults.
  if (expansion == j.end() || id == j.end() || trigger == j.end()) return std::nullopt;
  if (!expansion->is_string() || !id->is_string() || !trigger->is_string()) return std::nullopt;
  auto uuid = uuidFromText(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return Snippet{*uuid, trigger->get<std::string>(), expansion->get<std::string>()};
}

nlohmann::json SnippetCodec::encode(const Snippet& s) {
  return {{"expansion", s.expansion}, {"id", uuidText(s.id)}, {"trigger", s.trigger}};
}

SnippetLibrary::SnippetLibrary(std::filesystem::path fileURL, QObject* parent)
    : QObject(parent), logger_("Snippets"), file_(std::move(fileURL), logger_.channel()) {
  snippets_ = file_.load();
  expander_ = SnippetExpander(snippets_);
}

void SnippetLibrary::setSnippets(std::vector<Snippet> snippets) {
  if (snippets == snippets_) return;
  snippets_ = std::move(snippets);
  // The expander is rebuilt before the save and the signals, so expanderChanged listeners already
  // read the new one.
  expander_ = SnippetExpander(snippets_);
  file_.save(snippets_);
  emit snippetsChanged();
  emit expanderChanged();
}

}  // namespace parlune
