#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::textnormalizer {

// The process-wide table of user rules: a spoken phrase (matched word by word, ignoring ASCII
// case) and its written replacement. Normalizations read an immutable snapshot, so rules may
// change while other threads normalize.
class UserRules {
 public:
  using Phrase = std::vector<std::string>;
  using Table = std::map<Phrase, std::string>;

  static UserRules& process();

  // False, and nothing added, for a phrase with no words.
  bool add(std::string_view spoken, std::string_view written);
  bool remove(std::string_view spoken);
  void clear();
  uint32_t count() const;
  std::shared_ptr<const Table> snapshot() const;

  // The lower-case words of a phrase, split at ASCII white space.
  static Phrase phraseOf(std::string_view spoken);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
};

}  // namespace platform::textnormalizer
