#include "Parlune/Snippets/SnippetLibrary.hpp"

#include "Parlune/Shared/StoreUuid.hpp"

namespace parlune {
namespace {

std::optional<Snippet> decodeSnippet(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto expansion = j.find("expansion");
  const auto id = j.find("id");
  const auto trigger = j.find("trigger");
  if (expansion == j.end() || id == j.end() || trigger == j.end()) return std::nullopt;
  if (!expansion->is_string() || !id->is_string() || !trigger->is_string()) return std::nullopt;
  auto uuid = uuidFromText(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return Snippet{*uuid, trigger->get<std::string>(), expansion->get<std::string>()};
}

}  // namespace

SnippetLibrary::SnippetLibrary(std::filesystem::path fileURL, QObject* parent)
    : QObject(parent), logger_("Snippets"), file_(std::move(fileURL), logger_.channel()) {
  snippets_ = file_.loadList("snippets", decodeSnippet);
  expander_ = SnippetExpander(snippets_);
}

void SnippetLibrary::setSnippets(std::vector<Snippet> snippets) {
  if (snippets == snippets_) return;
  snippets_ = std::move(snippets);
  expander_ = SnippetExpander(snippets_);
  save();
  emit snippetsChanged();
  emit expanderChanged();
}

nlohmann::json SnippetLibrary::encode(const std::vector<Snippet>& snippets) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : snippets) {
    list.push_back({{"expansion", s.expansion}, {"id", uuidText(s.id)}, {"trigger", s.trigger}});
  }
  return list;
}

void SnippetLibrary::save() {
  try {
    file_.save(encode(snippets_));
  } catch (const std::exception& e) {
    logger_.error(std::string("Saving snippets failed: ") + e.what());
  }
}

}  // namespace parlune
