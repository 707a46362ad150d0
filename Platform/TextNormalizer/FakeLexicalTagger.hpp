#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/TextNormalizer/LexicalTagger.hpp"

namespace platform {

// A tagger for tests of its callers: answers the class set for a byte offset (none elsewhere)
// and records every question.
class FakeLexicalTagger final : public LexicalTagger {
 public:
  struct Question {
    std::string text;
    std::size_t wordStart;
    bool operator==(const Question&) const = default;
  };

  void setClass(std::size_t wordStart, LexicalClass lexicalClass);
  LexicalClass lexicalClass(std::string_view text, std::size_t wordStart) const override;
  std::vector<Question> questions() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::size_t, LexicalClass> classes_;
  mutable std::vector<Question> questions_;
};

}  // namespace platform
