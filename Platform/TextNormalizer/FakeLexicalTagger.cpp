/*
 * Answers lexical-class questions from a map keyed by the word's start offset, returning none for
 * unset offsets, and logs each question under one mutex.
 */
#include "Platform/TextNormalizer/FakeLexicalTagger.hpp"

namespace platform {

void FakeLexicalTagger::setClass(std::size_t wordStart, LexicalClass lexicalClass) {
  std::lock_guard lock(mutex_);
  classes_[wordStart] = lexicalClass;
}

LexicalClass FakeLexicalTagger::lexicalClass(std::string_view text, std::size_t wordStart) const {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so questions() also lists offsets that have no class set.
  questions_.push_back({std::string(text), wordStart});
  const auto it = classes_.find(wordStart);
  return it == classes_.end() ? LexicalClass::none : it->second;
}

std::vector<FakeLexicalTagger::Question> FakeLexicalTagger::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

}  // namespace platform
