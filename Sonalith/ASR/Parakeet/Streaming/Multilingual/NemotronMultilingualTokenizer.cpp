/*
 * Wraps the base Tokenizer so that language-tag ids are pulled out of the text and the first tag
 * with a piece becomes the detected language.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"

#include <vector>

namespace sonalith {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

// Strips only when both ends are brackets; a lone "<", or "<en" without its closing bracket, is
// returned unchanged.
std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view piece) {
  if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>')
    return std::string(piece.substr(1, piece.size() - 2));
  return std::string(piece);
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const int64_t> ids) const {
  NemotronMultilingualDecoded out;
  std::vector<int64_t> textIds;
  textIds.reserve(ids.size());
  // Tag ids are removed wherever they appear in the sequence, not only at its start.
  for (int64_t id : ids) {
    if (!langTagTokenIds_.contains(id)) {
      textIds.push_back(id);
      continue;
    }
    // A tag without a piece leaves detection open for a later one.
    if (!out.detectedLanguage)
      if (auto piece = base_.piece(id)) out.detectedLanguage = stripAngleBrackets(*piece);
  }
  const std::string trimmed = base_.decode(textIds);
  out.text.reserve(trimmed.size());
  // Runs of spaces collapse to one: "a   b" becomes "a b". A single leading or trailing space is
  // kept.
  for (char ch : trimmed)
    if (ch != ' ' || out.text.empty() || out.text.back() != ' ') out.text += ch;
  return out;
}

// Linear scan over the tag ids, comparing each piece exactly; it yields nullopt when no tag
// matches or the set is empty.
std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view languageCode) const {
  const std::string wanted = "<" + std::string(languageCode) + ">";
  for (int64_t id : langTagTokenIds_)
    if (base_.piece(id) == wanted) return id;
  return std::nullopt;
}

}  // namespace sonalith
