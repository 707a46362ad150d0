#pragma once

#include <filesystem>
#include <vector>

#include <QObject>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Snippets/Snippet.hpp"
#include "Parlune/Snippets/SnippetExpander.hpp"
#include "Sonalith/Shared/JsonStore.hpp"

namespace parlune {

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

  static nlohmann::json encode(const std::vector<Snippet>& snippets);

 signals:
  void snippetsChanged();
  void expanderChanged();

 private:
  void save();

  std::vector<Snippet> snippets_;
  SnippetExpander expander_;
  Logger logger_;
  sonalith::JsonStoreFile file_;
};

}  // namespace parlune
