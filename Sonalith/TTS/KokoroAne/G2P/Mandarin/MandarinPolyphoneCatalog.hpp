#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The reading labels of the polyphone model (bopomofo with tone marks, sorted by code point: the
// order of its output classes) and each polyphonic character's candidates, from
// "POLYPHONIC_CHARS.txt". Characters and labels are kept in NFC.
class MandarinPolyphoneCatalog {
 public:
  // "POLYPHONIC_CHARS.txt parse error: <message>".
  class LoadError : public std::runtime_error {
   public:
    explicit LoadError(const std::string& message);
  };

  explicit MandarinPolyphoneCatalog(std::string_view text);
  // Throws the file system's error for a file that cannot be read or is not UTF-8.
  static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

  const std::vector<std::string>& chars() const { return chars_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // Label indices of a character's readings in the order of the file, or null.
  const std::vector<int>* candidates(std::string_view character) const;
  std::optional<size_t> charIndex(std::string_view character) const;
  std::optional<std::string> bopomofo(int label) const;
  std::optional<std::string> bopomofoDigitForm(int label) const;

  // The final tone mark as a digit (ˊ 2, ˇ 3, ˋ 4, ˙ 5), or 1 appended when there is none.
  static std::string toneDigitForm(std::string_view label);

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
  std::unordered_map<std::string, size_t> charIndex_;
};

}  // namespace sonalith
