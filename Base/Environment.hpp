#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Environment variables through one injectable source, so tests can set values without
// touching the process environment. Safe to use from any thread.
class Environment {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
  };

  // A fixed set of variables; anything else is unset.
  class MapSource : public Source {
   public:
    explicit MapSource(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
    std::optional<std::string> get(std::string_view name) const override;

   private:
    std::map<std::string, std::string, std::less<>> values_;
  };

  static std::optional<std::string> get(std::string_view name);
  // nullptr restores the process environment.
  static void setSource(std::shared_ptr<const Source> source);

  // Replaces the source for one scope and restores the previous one after it.
  class ScopedOverride {
   public:
    explicit ScopedOverride(std::map<std::string, std::string, std::less<>> values);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

   private:
    std::shared_ptr<const Source> previous_;
  };

 private:
  static std::shared_ptr<const Source> current();
};

}  // namespace sonalith
