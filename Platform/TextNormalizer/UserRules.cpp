/*
 * Keeps the rule table behind a shared pointer to a const map. Every change copies the whole table
 * under the mutex, edits the copy and swaps the pointer in. Snapshots already handed out never
 * change, and readers hold the lock only to copy the pointer.
 */
#include "Platform/TextNormalizer/UserRules.hpp"

#include "Platform/TextNormalizer/NormalizerText.hpp"

namespace platform::textnormalizer {

UserRules& UserRules::process() {
  // A function-local static, constructed once even when first reached from several threads.
  static UserRules rules;
  return rules;
}

UserRules::Phrase UserRules::phraseOf(std::string_view spoken) {
  Phrase words;
  // Keys drop leading and trailing punctuation and ASCII case, so "Grace, period." and "grace
  // period" name the same rule.
  for (const auto& token : splitTokens(spoken)) words.push_back(token.key);
  return words;
}

bool UserRules::add(std::string_view spoken, std::string_view written) {
  auto phrase = phraseOf(spoken);
  if (phrase.empty()) return false;
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Table>(*table_);
  (*next)[std::move(phrase)] = std::string(written);
  table_ = std::move(next);
  return true;
}

bool UserRules::remove(std::string_view spoken) {
  // Words are split before locking, so the lock covers only the table swap.
  const auto phrase = phraseOf(spoken);
  std::lock_guard lock(mutex_);
  if (!table_->contains(phrase)) return false;
  auto next = std::make_shared<Table>(*table_);
  next->erase(phrase);
  table_ = std::move(next);
  return true;
}

void UserRules::clear() {
  std::lock_guard lock(mutex_);
  table_ = std::make_shared<Table>();
}

uint32_t UserRules::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(table_->size());
}

std::shared_ptr<const UserRules::Table> UserRules::snapshot() const {
  std::lock_guard lock(mutex_);
  return table_;
}

}  // namespace platform::textnormalizer
