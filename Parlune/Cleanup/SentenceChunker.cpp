#include "Parlune/Cleanup/SentenceChunker.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

using TokenCounter = SentenceChunker::TokenCounter;

int64_t cost(const std::string& text, const TokenCounter& tokenCount) {
  if (auto count = tokenCount(text)) return *count;
  return static_cast<int64_t>(text.size());
}

// Creating a break iterator loads its rules; one per thread.
icu::BreakIterator* sentenceBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(b) : nullptr;
  }();
  return it.get();
}

// The sentence ranges of the text as byte offsets, read over the UTF-8 itself. All of them are
// taken before any counting, so a counter that chunks too cannot disturb the iterator.
std::vector<std::pair<size_t, size_t>> sentenceRanges(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> ranges;
  if (text.empty()) return ranges;
  icu::BreakIterator* it = sentenceBreaks();
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalUTextPointer utf8(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (it && U_SUCCESS(status)) it->setText(utf8.getAlias(), status);
  if (!it || U_FAILURE(status)) {
    ranges.emplace_back(0, text.size());
    return ranges;
  }
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    ranges.emplace_back(static_cast<size_t>(start), static_cast<size_t>(end));
  return ranges;
}

bool isWhitespace(const std::string& character) { return sonalith::trimWhitespace(character).empty(); }

// Appends the trimmed sentence, or, while it is over the budget and longer than one character,
// its halves cut at the white space nearest the middle (the earlier one on a tie).
void splitOversized(std::string_view sentence, int budget, const TokenCounter& tokenCount,
                    std::vector<std::string>& pieces) {
  std::string trimmed = sonalith::trimWhitespace(sentence);
  if (trimmed.empty()) return;
  if (cost(trimmed, tokenCount) <= budget) {
    pieces.push_back(std::move(trimmed));
    return;
  }
  const std::vector<std::string> characters = sonalith::graphemeClusters(trimmed);
  if (characters.size() <= 1) {
    pieces.push_back(std::move(trimmed));
    return;
  }
  const size_t middle = characters.size() / 2;
  std::optional<size_t> before;
  for (size_t i = middle; i-- > 0;) {
    if (isWhitespace(characters[i])) {
      before = i;
      break;
    }
  }
  std::optional<size_t> after;
  for (size_t i = middle; i < characters.size(); ++i) {
    if (isWhitespace(characters[i])) {
      after = i;
      break;
    }
  }
  size_t split = middle;
  if (before && after) split = middle - *before <= *after - middle ? *before : *after;
  else if (before) split = *before;
  else if (after) split = *after;

  size_t offset = 0;
  for (size_t i = 0; i < split; ++i) offset += characters[i].size();
  const std::string_view whole(trimmed);
  splitOversized(whole.substr(0, offset), budget, tokenCount, pieces);
  splitOversized(whole.substr(offset), budget, tokenCount, pieces);
}

}  // namespace

std::vector<std::string> SentenceChunker::chunks(const std::string& text, int budget, const TokenCounter& tokenCount) {
  const std::optional<int> total = tokenCount(text);
  if (!total || *total <= budget) return {text};

  std::vector<std::string> chunks;
  std::string current;
  std::vector<std::string> pieces;
  for (const auto& [start, end] : sentenceRanges(text)) {
    pieces.clear();
    splitOversized(std::string_view(text).substr(start, end - start), budget, tokenCount, pieces);
    for (std::string& piece : pieces) {
      if (current.empty()) {
        current = std::move(piece);
        continue;
      }
      // The candidate grows in place; measured whole, never as a sum of its parts.
      const size_t kept = current.size();
      current += ' ';
      current += piece;
      if (cost(current, tokenCount) > budget) {
        current.resize(kept);
        chunks.push_back(std::move(current));
        current = std::move(piece);
      }
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace parlune
