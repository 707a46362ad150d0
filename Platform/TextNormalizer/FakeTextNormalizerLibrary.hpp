#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/TextNormalizer/TextNormalizerLibrary.hpp"

namespace platform {

// A text-normalizer library for tests of its callers: records every call with its arguments,
// answers through a function the test sets (the input unchanged by default) or null on request,
// and keeps account of the strings it hands out and gets back. One fake is live at a time; its
// table calls whichever is live.
class FakeTextNormalizerLibrary {
 public:
  struct Call {
    std::string function;  // "normalize", "normalizeSentenceWithOptions", "releaseString", ...
    std::vector<std::string> arguments;
    bool operator==(const Call&) const = default;
  };
  using Answer = std::function<std::string(std::string_view function, std::string_view input)>;

  FakeTextNormalizerLibrary();
  ~FakeTextNormalizerLibrary();
  FakeTextNormalizerLibrary(const FakeTextNormalizerLibrary&) = delete;
  FakeTextNormalizerLibrary& operator=(const FakeTextNormalizerLibrary&) = delete;

  const PlatformTextNormalizerLibrary& library() const;

  void setAnswer(Answer answer);
  void setAnswersNull(bool null);
  void setVersion(std::optional<std::string> version);

  std::vector<Call> calls() const;
  // The converting calls only (no releases, rules or version).
  std::vector<Call> conversions() const;
  std::size_t handedOut() const;
  std::size_t released() const;
  // Strings handed out and not yet released.
  std::size_t outstanding() const;
  // Releases of a pointer that was not handed out, or was released before.
  std::size_t badReleases() const;
  std::size_t versionReads() const;

  // Called by the table.
  char* convert(std::string_view function, const char* input, std::vector<std::string> extra = {});
  void release(char* string);
  void addRule(const char* spoken, const char* written);
  int32_t removeRule(const char* spoken);
  void clearRules();
  uint32_t ruleCount();
  const char* version();

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  bool null_ = false;
  std::optional<std::string> version_ = std::string("fake-normalizer 1");
  std::vector<Call> calls_;
  std::set<const char*> live_;
  std::size_t handedOut_ = 0;
  std::size_t released_ = 0;
  std::size_t badReleases_ = 0;
  std::size_t versionReads_ = 0;
  std::map<std::string, std::string> rules_;
};

}  // namespace platform
