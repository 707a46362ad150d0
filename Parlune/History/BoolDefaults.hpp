#pragma once

#include <map>
#include <string>

namespace parlune {

// The few Boolean user-default keys the record stores read and write ("historyEnabled",
// "statsImportedHistory"); the application's settings store provides the real one.
class BoolDefaults {
 public:
  virtual ~BoolDefaults() = default;
  // An absent key reads as false.
  virtual bool boolValue(const std::string& key) const = 0;
  virtual void setBoolValue(const std::string& key, bool value) = 0;
};

// Kept in memory only; for tests and for a run without a settings file.
class InMemoryBoolDefaults : public BoolDefaults {
 public:
  bool boolValue(const std::string& key) const override {
    auto it = values_.find(key);
    return it != values_.end() && it->second;
  }
  void setBoolValue(const std::string& key, bool value) override { values_[key] = value; }
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, bool> values_;
};

}  // namespace parlune
