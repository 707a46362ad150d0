/*
 * Builds a word unigram and bigram model from an ARPA file, converting log10 values to natural
 * logs. The lines come from a block reader that never holds more than one line's limit plus one
 * block, and that marks over-long and non-UTF-8 lines for load to skip with a warning. The reader
 * keeps a buffer with two cursors, one for bytes already returned and one for bytes already
 * searched. score returns a known bigram directly and otherwise backs off through the previous
 * word to the unigram.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// The logger is built on first use and shared by every call.
const AppLogger& logger() {
  static const AppLogger instance("ARPALanguageModel");
  return instance;
}

// Lines of a file read in blocks; a line too long to keep is skipped up to its line feed
// instead of being collected, so no input makes the reader hold more than a line's limit.
class ARPALineReader {
 public:
  enum class Status { text, notUtf8, tooLong };
  struct Line {
    Status status = Status::text;
    std::string text;  // trimmed; empty unless status is text
    size_t number = 0;
  };

  // Binary mode passes bytes such as '\r' through to trimming. A directory is refused explicitly,
  // and an error while checking it counts as not a directory.
  explicit ARPALineReader(const fs::path& path) : file_(path, std::ios::binary) {
    std::error_code ec;
    if (!file_ || fs::is_directory(path, ec)) throw ARPAError(path);
  }

  // Only bytes not yet scanned are searched for a line feed, so each byte is searched once. At the
  // end of the file, a last line without a line feed is still returned, and nullopt follows once
  // every byte has been handed out.
  std::optional<Line> readLine() {
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        std::string_view raw(buffer_.data() + start_, newline - start_);
        auto line = finish(raw);
        start_ = scanned_ = newline + 1;
        return line;
      }
      scanned_ = buffer_.size();
      // Checked before reading more, so a pending line never grows past the limit by more than one
      // block.
      if (buffer_.size() - start_ > ARPALanguageModel::maxLineBytes) return skipLongLine();
      if (eof_) {
        if (start_ == buffer_.size()) return std::nullopt;
        auto line = finish(std::string_view(buffer_).substr(start_));
        start_ = scanned_ = buffer_.size();
        return line;
      }
      fill();
    }
  }

 private:
  static constexpr size_t chunkSize = 65536;

  // Bytes already returned are dropped before reading, and scanned_ is shifted to match. A read of
  // zero bytes marks the end of the file.
  void fill() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + chunkSize);
    file_.read(buffer_.data() + old, static_cast<std::streamsize>(chunkSize));
    const auto got = static_cast<size_t>(file_.gcount());
    buffer_.resize(old + got);
    if (got == 0) eof_ = true;
  }

  // The pending bytes are discarded and whole blocks are read until the next line feed. The
  // skipped line takes one line number, and reading resumes after its line feed.
  Line skipLongLine() {
    Line line{Status::tooLong, {}, ++number_};
    for (;;) {
      buffer_.clear();
      start_ = scanned_ = 0;
      if (eof_) return line;
      fill();
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        start_ = scanned_ = newline + 1;
        return line;
      }
    }
  }

  // The size check also covers a long line whose line feed arrived within a single block.
  Line finish(std::string_view raw) {
    Line line{Status::text, {}, ++number_};
    if (raw.size() > ARPALanguageModel::maxLineBytes) {
      line.status = Status::tooLong;
      return line;
    }
    if (!isValidUtf8(raw)) {
      line.status = Status::notUtf8;
      return line;
    }
    line.text = trimWhitespace(raw);
    return line;
  }

  std::ifstream file_;
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes already searched for a line feed
  bool eof_ = false;
  size_t number_ = 0;
};

// The whole field as a decimal floating-point number.
std::optional<float> parseNumber(std::string_view field) {
  // from_chars rejects a leading '+', so one is removed. "+1.5" reads as 1.5, while "+-1" keeps
  // its '+' and fails.
  if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') field.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The field must be consumed whole: "1.5x" and an empty field are rejected.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
  return value;
}

// Every tab splits, and empty fields are kept: "a\t\tb" gives three fields. A line without tabs
// gives one field, so fields[0] always exists.
std::vector<std::string_view> tabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
    if (tab == std::string_view::npos) return fields;
    from = tab + 1;
  }
}

// A missing or unreadable back-off counts as 0, that is log 1.
float backoffField(const std::vector<std::string_view>& fields, size_t index) {
  if (fields.size() <= index) return 0;
  return parseNumber(fields[index]).value_or(0.0f) * ARPALanguageModel::log10ToNat;
}

}  // namespace

ARPAError::ARPAError(const fs::path& path) : std::runtime_error("Cannot open ARPA file: " + path.string()), path_(path) {}

ARPALanguageModel ARPALanguageModel::load(const fs::path& path) {
  ARPALineReader reader(path);
  ARPALanguageModel model;
  std::string section;
  while (auto line = reader.readLine()) {
    if (line->status != ARPALineReader::Status::text) {
      logger().warning("Skipping malformed ARPA line: line " + std::to_string(line->number) +
                       (line->status == ARPALineReader::Status::notUtf8 ? " is not valid UTF-8"
                                                                         : " is longer than 1 MiB"));
      continue;
    }
    const std::string_view text = line->text;
    // The header and its "ngram N=" count lines carry nothing that is kept.
    if (text.empty() || text.starts_with("\\data\\")) continue;
    if (text == "\\end\\") break;
    // Any other backslash line starts a section. Lines of sections other than 1-grams and 2-grams
    // are parsed for their number and then dropped.
    if (text.front() == '\\') {
      section = text;
      continue;
    }
    if (text.starts_with("ngram ")) continue;
    const auto fields = tabFields(text);
    const auto probability = parseNumber(fields[0]);
    if (!probability) {
      logger().warning("Skipping malformed ARPA line: " + line->text);
      continue;
    }
    const float logProb = *probability * log10ToNat;
    // A repeated word replaces the earlier entry. The word's length feeds longestWordBytes.
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.longestWordBytes_ = std::max(model.longestWordBytes_, fields[1].size());
      model.unigrams_.insert_or_assign(std::string(fields[1]), Entry{logProb, backoffField(fields, 2)});
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.longestWordBytes_ = std::max({model.longestWordBytes_, fields[1].size(), fields[2].size()});
      auto first = model.bigrams_.find(fields[1]);
      // The outer map is searched by string_view, and an inner map is created only for a first
      // word not seen before.
      if (first == model.bigrams_.end()) first = model.bigrams_.emplace(std::string(fields[1]), Unigrams{}).first;
      first->second.insert_or_assign(std::string(fields[2]), Entry{logProb, backoffField(fields, 3)});
    }
  }
  return model;
}

// A known pair returns its own log-probability with no back-off. Otherwise, with a previous word
// "a" of back-off −0.5 and a word of unigram −2, the score is −2.5. An unknown previous word adds
// 0, and an unknown word takes unkLogProb.
float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  float backoff = 0;
  if (prev) {
    if (auto first = bigrams_.find(*prev); first != bigrams_.end()) {
      if (auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
    }
    if (auto unigram = unigrams_.find(*prev); unigram != unigrams_.end()) backoff = unigram->second.backoff;
  }
  const auto unigram = unigrams_.find(word);
  return backoff + (unigram == unigrams_.end() ? unkLogProb : unigram->second.logProb);
}

}  // namespace sonalith
