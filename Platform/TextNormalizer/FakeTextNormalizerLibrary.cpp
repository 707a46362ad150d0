/*
 * Supplies a table of C-linkage functions that forward each call to whichever fake is live, held
 * in one atomic pointer that the constructor sets and the destructor clears. Every call is
 * appended to a log under the fake's mutex before it acts. Conversions copy their answer into a
 * new char array that stays tracked until it is released. Rules are kept in a map keyed by the
 * spoken form.
 */
#include "Platform/TextNormalizer/FakeTextNormalizerLibrary.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace platform {
namespace {

// Holds the fake the table forwards to; null when none is live.
std::atomic<FakeTextNormalizerLibrary*> live{nullptr};

// Every table function resolves the fake here; with none live it throws std::logic_error.
FakeTextNormalizerLibrary& fake() {
  auto* f = live.load();
  if (!f) throw std::logic_error("no FakeTextNormalizerLibrary is live");
  return *f;
}

extern "C" {
char* fakeNormalize(const char* input) { return fake().convert("normalize", input); }
char* fakeNormalizeSentence(const char* input) { return fake().convert("normalizeSentence", input); }
// The three numbers are logged as decimal strings after the input, so first -1, span 16, second 0
// give arguments {input, "-1", "16", "0"}.
char* fakeNormalizeSentenceWithOptions(const char* input, int32_t first, uint32_t span, int32_t second) {
  return fake().convert("normalizeSentenceWithOptions", input,
                        {std::to_string(first), std::to_string(span), std::to_string(second)});
}
char* fakeTnNormalize(const char* input) { return fake().convert("tnNormalize", input); }
char* fakeTnNormalizeSentence(const char* input) { return fake().convert("tnNormalizeSentence", input); }
void fakeRelease(char* string) { fake().release(string); }
void fakeAddRule(const char* spoken, const char* written) { fake().addRule(spoken, written); }
int32_t fakeRemoveRule(const char* spoken) { return fake().removeRule(spoken); }
void fakeClearRules(void) { fake().clearRules(); }
uint32_t fakeRuleCount(void) { return fake().ruleCount(); }
const char* fakeVersion(void) { return fake().version(); }
}

// Aggregate initialization is positional, so this order must follow the field order of
// PlatformTextNormalizerLibrary.
constexpr PlatformTextNormalizerLibrary kFakeTable{
    fakeNormalize, fakeNormalizeSentence, fakeNormalizeSentenceWithOptions, fakeTnNormalize, fakeTnNormalizeSentence,
    fakeRelease,   fakeAddRule,           fakeRemoveRule,                   fakeClearRules,  fakeRuleCount,
    fakeVersion,
};

}  // namespace

FakeTextNormalizerLibrary::FakeTextNormalizerLibrary() {
  FakeTextNormalizerLibrary* expected = nullptr;
  // Succeeds only when no fake is live. A second fake throws, and because its constructor failed,
  // its destructor never runs to clear the first.
  if (!live.compare_exchange_strong(expected, this)) throw std::logic_error("another FakeTextNormalizerLibrary is live");
}

FakeTextNormalizerLibrary::~FakeTextNormalizerLibrary() {
  // Strings the caller never gave back are leaks the tests report; free them here all the same.
  for (const char* s : live_) delete[] s;
  // Any later table call throws through fake().
  live.store(nullptr);
}

const PlatformTextNormalizerLibrary& FakeTextNormalizerLibrary::library() const { return kFakeTable; }

void FakeTextNormalizerLibrary::setAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeTextNormalizerLibrary::setAnswersNull(bool null) {
  std::lock_guard lock(mutex_);
  null_ = null;
}

void FakeTextNormalizerLibrary::setVersion(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

std::vector<FakeTextNormalizerLibrary::Call> FakeTextNormalizerLibrary::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeTextNormalizerLibrary::Call> FakeTextNormalizerLibrary::conversions() const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    // The substring matches both "normalize" and capitalized names such as "tnNormalizeSentence".
    // It leaves out "releaseString", "addRule" and "version".
    if (c.function.find("ormalize") != std::string::npos) out.push_back(c);
  }
  return out;
}

std::size_t FakeTextNormalizerLibrary::handedOut() const {
  std::lock_guard lock(mutex_);
  return handedOut_;
}

std::size_t FakeTextNormalizerLibrary::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::size_t FakeTextNormalizerLibrary::outstanding() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t FakeTextNormalizerLibrary::badReleases() const {
  std::lock_guard lock(mutex_);
  return badReleases_;
}

std::size_t FakeTextNormalizerLibrary::versionReads() const {
  std::lock_guard lock(mutex_);
  return versionReads_;
}

char* FakeTextNormalizerLibrary::convert(std::string_view function, const char* input, std::vector<std::string> extra) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> arguments{input ? std::string(input) : std::string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  calls_.push_back({std::string(function), std::move(arguments)});
  // The call is already logged, with a null input recorded as an empty argument, so null answers
  // still appear in calls() while nothing is handed out.
  if (null_ || !input) return nullptr;
  // Without an answer function the input comes back unchanged.
  const std::string text = answer_ ? answer_(function, input) : std::string(input);
  auto* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  live_.insert(out);
  ++handedOut_;
  return out;
}

void FakeTextNormalizerLibrary::release(char* string) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"releaseString", {}});
  ++released_;
  // A pointer missing from live_ was never handed out or was already released; it is counted and
  // not deleted again.
  if (live_.erase(string) == 0) {
    ++badReleases_;
    return;
  }
  delete[] string;
}

void FakeTextNormalizerLibrary::addRule(const char* spoken, const char* written) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"addRule", {spoken, written}});
  // An empty spoken form is logged but not stored.
  if (*spoken) rules_[spoken] = written;
}

int32_t FakeTextNormalizerLibrary::removeRule(const char* spoken) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"removeRule", {spoken}});
  // Returns 1 when the spoken form was present and removed, else 0.
  return rules_.erase(spoken) > 0 ? 1 : 0;
}

void FakeTextNormalizerLibrary::clearRules() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"clearRules", {}});
  rules_.clear();
}

uint32_t FakeTextNormalizerLibrary::ruleCount() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"ruleCount", {}});
  return static_cast<uint32_t>(rules_.size());
}

const char* FakeTextNormalizerLibrary::version() {
  std::lock_guard lock(mutex_);
  calls_.push_back({"version", {}});
  ++versionReads_;
  // The pointer refers into version_, so it stays valid until setVersion replaces it; null when
  // the version is nullopt.
  return version_ ? version_->c_str() : nullptr;
}

}  // namespace platform
