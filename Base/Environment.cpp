/*
 * Reads environment variables through one shared, replaceable Source, by default the process
 * environment. The source lives in a shared pointer guarded by a mutex; readers take a copy of the
 * pointer, so a source stays alive for a read even while another thread replaces it.
 * ScopedOverride swaps in a fixed map and puts back whatever source was current when it was made.
 */
#include "Base/Environment.hpp"

#include <cstdlib>
#include <mutex>

namespace sonalith {
namespace {

class ProcessSource : public Environment::Source {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv's result is copied into a string right away, before another call can change it.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};

std::mutex sourceMutex;
// A function-local static, so the process source exists on first use whatever the order of static
// initialisation.
std::shared_ptr<const Environment::Source>& sourceSlot() {
  static std::shared_ptr<const Environment::Source> slot = std::make_shared<ProcessSource>();
  return slot;
}

}  // namespace

std::optional<std::string> Environment::MapSource::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const Environment::Source> Environment::current() {
  std::lock_guard lock(sourceMutex);
  // Returns a copy of the pointer, taken under the lock, so the caller's source outlives a later
  // setSource.
  return sourceSlot();
}

std::optional<std::string> Environment::get(std::string_view name) { return current()->get(name); }

void Environment::setSource(std::shared_ptr<const Source> source) {
  std::lock_guard lock(sourceMutex);
  sourceSlot() = source ? std::move(source) : std::make_shared<ProcessSource>();
}

// The previous source is captured before the map replaces it; nested overrides undo in reverse
// order.
Environment::ScopedOverride::ScopedOverride(std::map<std::string, std::string, std::less<>> values)
    : previous_(current()) {
  setSource(std::make_shared<MapSource>(std::move(values)));
}

Environment::ScopedOverride::~ScopedOverride() { setSource(previous_); }

}  // namespace sonalith
