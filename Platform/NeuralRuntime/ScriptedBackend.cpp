/*
 * Keeps a process-wide map from name to scripted function behind one mutex, which add, remove and
 * find each hold while touching the map. Entries are shared pointers, so a function already found
 * stays alive after it is removed or replaced.
 */
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"

#include <mutex>

namespace platform {

namespace {
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<const ScriptedFunction>>& registry() {
  static std::map<std::string, std::shared_ptr<const ScriptedFunction>> r;
  return r;
}
}  // namespace

void ScriptedModelRegistry::add(const std::string& name, ScriptedFunction function) {
  // The allocation happens before the lock is taken, so it stays out of the locked section.
  auto fn = std::make_shared<const ScriptedFunction>(std::move(function));
  std::lock_guard lock(registryMutex());
  registry()[name] = std::move(fn);
}

void ScriptedModelRegistry::remove(const std::string& name) {
  std::lock_guard lock(registryMutex());
  registry().erase(name);
}

std::shared_ptr<const ScriptedFunction> ScriptedModelRegistry::find(const std::string& name) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace platform
