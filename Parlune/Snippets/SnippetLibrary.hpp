#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <QObject>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Snippets/Snippet.hpp"
#include "Parlune/Snippets/SnippetExpander.hpp"
#include "Base/JsonStore.hpp"

namespace parlune {

// The records of "Snippets.json": a list of {expansion, id, trigger}.
struct SnippetCodec {
  using Records = std::vector<Snippet>;
  static constexpr std::string_view what = "snippets";
  static constexpr std::string_view title = "snippets";
  static nlohmann::json encode(const Snippet& snippet);
  static std::optional<Snippet> decode(const nlohmann::json& json);
};

// The user's snippets, kept in "Snippets.json", with the expander built from them.
// Main thread only.
class SnippetLibrary : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::vector<parlune::Snippet> snippets READ snippets WRITE setSnippets NOTIFY snippetsChanged)
  Q_PROPERTY(parlune::SnippetExpander expander READ expander NOTIFY expanderChanged)

 public:
  using Snippet = parlune::Snippet;

  explicit SnippetLibrary(std::filesystem::path fileURL, QObject* parent = nullptr);

  const std::vector<Snippet>& snippets() const { return snippets_; }
  // Rebuilds the expander and rewrites the file when the list differs; an equal list does nothing.
  void setSnippets(std::vector<Snippet> snippets);
  const SnippetExpander& expander() const { return expander_; }

 signals:
  void snippetsChanged();
  void expanderChanged();

 private:
  std::vector<Snippet> snippets_;
  SnippetExpander expander_;
  Logger logger_;
  sonalith::JsonRecordStore<SnippetCodec> file_;
};

}  // namespace parlune
