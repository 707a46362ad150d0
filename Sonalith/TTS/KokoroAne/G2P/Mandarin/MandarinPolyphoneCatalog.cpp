/*
 * Builds a catalog of polyphonic characters from text lines of the form "<character> <label>". It
 * keeps each character's index in order of first appearance, a sorted table of the distinct
 * labels, and, per character, the indices of its labels in that table. Indices are assigned only
 * after every line is read, because an index is the label's position in the sorted set. Lookups
 * normalize the character to NFC, and labels can be turned into a form ending in a tone digit.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <set>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

namespace sonalith {

namespace {

std::string_view trimmed(std::string_view text) { return trimScalars(text, isSpaceOrTab); }

}  // namespace

MandarinPolyphoneCatalog::LoadError::LoadError(const std::string& message)
    : std::runtime_error("POLYPHONIC_CHARS.txt parse error: " + message) {}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> readings;  // character, label; in file order
  std::set<std::string> distinctLabels;
  // Lines end at \r or \n, so "\r\n" yields an empty line in between, which is skipped along with
  // blank and '#' lines.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(begin, end - begin));
    begin = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // The first space or tab splits the line; the label is everything after it, trimmed.
    const size_t separator = line.find_first_of(" \t");
    if (separator == std::string_view::npos) {
      throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + std::string(line) + "'");
    }
    const std::string_view character = line.substr(0, separator);
    // Column one must be exactly one grapheme cluster; anything else throws.
    if (graphemeCount(character) != 1) {
      throw LoadError("expected single hanzi in column 1, got '" + std::string(character) + "'");
    }
    const std::string label = nfc(trimmed(line.substr(separator + 1)));
    if (label.empty()) throw LoadError("empty bopomofo for '" + std::string(character) + "'");
    const std::string key = nfc(character);
    // A character keeps the index of its first line; later lines for it add labels only.
    if (!charIndex_.contains(key)) {
      charIndex_.emplace(key, chars_.size());
      chars_.push_back(key);
    }
    distinctLabels.insert(label);
    // Each pair is kept until the label table is complete, since a label's index is its sorted
    // position.
    readings.emplace_back(key, label);
  }
  // UTF-8 byte order is code-point order.
  labels_.assign(distinctLabels.begin(), distinctLabels.end());
  for (const auto& [character, label] : readings) {
    // lower_bound always finds the label, because every label was inserted into the set.
    const int index = static_cast<int>(std::lower_bound(labels_.begin(), labels_.end(), label) - labels_.begin());
    auto& candidates = candidatesByChar_[character];
    // A repeated line adds nothing. Candidates keep the file order of a character's labels.
    if (std::find(candidates.begin(), candidates.end(), index) == candidates.end()) candidates.push_back(index);
  }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
  return MandarinPolyphoneCatalog(readMandarinUtf8File(file));
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
  const auto found = candidatesByChar_.find(nfc(character));
  return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<size_t> MandarinPolyphoneCatalog::charIndex(std::string_view character) const {
  const auto found = charIndex_.find(nfc(character));
  if (found == charIndex_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
  // A negative or too-large label gives nothing.
  if (label < 0 || static_cast<size_t>(label) >= labels_.size()) return std::nullopt;
  return labels_[static_cast<size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
  const auto text = bopomofo(label);
  if (!text) return std::nullopt;
  return toneDigitForm(*text);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
  // Empty text returns here, before back() is taken of the cluster list.
  if (label.empty()) return std::string(label);
  static const std::pair<std::string_view, char> marks[] = {
      {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
  const std::vector<std::string> characters = graphemeClusters(label);
  // ˊ, ˇ, ˋ and ˙ at the end become 2, 3, 4 and 5; a label with none of them is tone 1 and gets
  // "1" appended.
  for (const auto& [mark, digit] : marks) {
    if (characters.back() == mark) return std::string(label.substr(0, label.size() - mark.size())) + digit;
  }
  return std::string(label) + '1';
}

}  // namespace sonalith
