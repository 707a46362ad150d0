#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Parlune/Insertion/InsertionServices.hpp"
#include "Platform/Desktop/Accessibility.hpp"

class QObject;

namespace parlune {

// Where a dictation goes: the front application and, for a known browser, the host of its page.
struct DictationTarget {
  std::optional<std::string> bundleID;
  std::int32_t processID = 0;
  std::optional<std::string> host;
  // How the host was found or why there is none; absent for applications that are not browsers.
  std::optional<std::string> hostSource;

  bool operator==(const DictationTarget&) const = default;

  enum class Browser { safari, chromium, firefox };
  static const std::map<std::string, Browser>& browsers();

  // Why the scripted road gave no address.
  struct ScriptFailure {
    enum class Kind { failed, unsupported, notPermitted, awaitingConsent };
    Kind kind = Kind::failed;
    int code = 0;  // for `failed`
    std::string description() const;
    bool operator==(const ScriptFailure&) const = default;
  };

  // Which road an address came by, and the address as text.
  using HostLookup = std::pair<std::optional<std::string>, std::string>;  // host, source

  // The target of the front application; nothing when none is in front. Main thread; `completion`
  // runs on the main thread unless `context` is gone by then.
  static void current(bool askConsent, QObject* context, std::function<void(std::optional<DictationTarget>)> completion,
                      const InsertionServices& services = InsertionServices::live());
  // The target of one application. The browser road runs off the main thread.
  static void detect(std::optional<std::string> bundleID, std::int32_t processID, bool askConsent, QObject* context,
                     std::function<void(DictationTarget)> completion,
                     const InsertionServices& services = InsertionServices::live());

  // The parts of a lookup, synchronous and safe on any thread.
  static HostLookup lookUpHost(const std::string& bundleID, std::int32_t processID, Browser browser, bool askConsent,
                               const InsertionServices& services);
  static std::optional<std::string> accessibilityURL(std::int32_t processID, Browser browser,
                                                     const InsertionServices& services);
  static std::variant<std::string, ScriptFailure> scriptedURL(const std::string& bundleID, Browser browser,
                                                              const InsertionServices& services);
  static std::optional<std::string> enclosingWebAreaURL(const platform::AccessibleElementPtr& element);
  static std::optional<std::string> webURL(platform::AccessibleElement& element);
  static std::pair<std::optional<std::string>, int> firstWebAreaURL(const platform::AccessibleElementPtr& element,
                                                                    int depth, int budget);
  static void requestConsentOnce(const std::string& bundleID, const InsertionServices& services);

  // The consent requests of this run are forgotten (tests only).
  static void resetConsentRequestsForTesting();
};

}  // namespace parlune
