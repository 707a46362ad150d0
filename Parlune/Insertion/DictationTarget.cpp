/*
 * Works out where a dictation will land: the frontmost application's bundle identifier and
 * process, and, when that identifier is in the browser table, the host of the page it shows. The
 * host is sought first through the accessibility tree and, only when that yields no address, by
 * running a script that asks the browser for its active tab's URL. Browser lookups run as a
 * background task, and the completion gets the filled target. hostSource names the road that gave
 * the host or the reason there is none. Scripting consent is requested at most once per bundle
 * identifier for each run of the program.
 */
#include "Parlune/Insertion/DictationTarget.hpp"

#include <QCoreApplication>
#include <QUrl>
#include <mutex>
#include <set>

#include "Parlune/Shared/Background.hpp"

namespace parlune {
namespace {

using platform::AccessibleElementPtr;

// Function-local statics are built on first use, which C++ makes thread-safe. This lock keeps
// concurrent background lookups from running their scripts at the same time.
std::mutex& scriptLock() {
  static std::mutex lock;
  return lock;
}
std::mutex& consentLock() {
  static std::mutex lock;
  return lock;
}
// Bundle identifiers for which consent has already been asked; only read or changed under
// consentLock.
std::set<std::string>& consentRequests() {
  static std::set<std::string> requests;
  return requests;
}

// An absolute address parsed strictly; a text that makes no address gives nothing.
std::optional<QUrl> parseURL(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // StrictMode makes QUrl reject malformed text instead of repairing it, so half-formed addresses
  // count as no address.
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

// A prefix test, so both "http" and "https" pass.
bool isWeb(const QUrl& url) { return url.scheme().startsWith(QStringLiteral("http")); }

std::optional<std::string> hostOf(const QUrl& url) {
  QString host = url.host(QUrl::FullyEncoded);
  if (host.isEmpty()) return std::nullopt;
  return host.toStdString();
}

}  // namespace

// Maps bundle identifiers to a browser family. The family picks the script wording and whether
// scripting is tried at all. An application missing from the table gets no host lookup.
const std::map<std::string, DictationTarget::Browser>& DictationTarget::browsers() {
  static const std::map<std::string, Browser> table = {
      {"com.apple.Safari", Browser::safari},
      {"com.apple.SafariTechnologyPreview", Browser::safari},
      {"com.kagi.kagimacOS", Browser::safari},
      {"com.google.Chrome", Browser::chromium},
      {"com.google.Chrome.beta", Browser::chromium},
      {"com.google.Chrome.dev", Browser::chromium},
      {"com.google.Chrome.canary", Browser::chromium},
      {"org.chromium.Chromium", Browser::chromium},
      {"com.brave.Browser", Browser::chromium},
      {"com.brave.Browser.beta", Browser::chromium},
      {"com.brave.Browser.nightly", Browser::chromium},
      {"com.microsoft.edgemac", Browser::chromium},
      {"com.microsoft.edgemac.Beta", Browser::chromium},
      {"com.microsoft.edgemac.Dev", Browser::chromium},
      {"com.vivaldi.Vivaldi", Browser::chromium},
      {"com.operasoftware.Opera", Browser::chromium},
      {"company.thebrowser.Browser", Browser::chromium},
      {"company.thebrowser.dia", Browser::chromium},
      {"org.mozilla.firefox", Browser::firefox},
      {"org.mozilla.firefoxdeveloperedition", Browser::firefox},
      {"org.mozilla.nightly", Browser::firefox},
      {"app.zen-browser.zen", Browser::firefox},
  };
  return table;
}

std::string DictationTarget::ScriptFailure::description() const {
  switch (kind) {
    case Kind::failed: return "apple events error " + std::to_string(code);
    case Kind::unsupported: return "no apple events";
    case Kind::notPermitted: return "apple events denied";
    case Kind::awaitingConsent: return "apple events not yet allowed";
  }
  // Reached only if kind holds a value outside the four listed.
  return {};
}

void DictationTarget::current(bool askConsent, QObject* context,
                              std::function<void(std::optional<DictationTarget>)> completion,
                              const InsertionServices& services) {
  // A missing workspace service is treated the same as having no application in front.
  auto front = services.workspace ? services.workspace->frontmostApplication() : std::nullopt;
  if (!front) {
    completion(std::nullopt);
    return;
  }
  detect(front->applicationID, front->processID, askConsent, context,
         [completion = std::move(completion)](DictationTarget target) { completion(std::move(target)); }, services);
}

void DictationTarget::detect(std::optional<std::string> bundleID, std::int32_t processID, bool askConsent,
                             QObject* context, std::function<void(DictationTarget)> completion,
                             const InsertionServices& services) {
  // Host and hostSource start empty, so non-browsers and targets without a bundle identifier are
  // completed with both absent.
  DictationTarget target{bundleID, processID, std::nullopt, std::nullopt};
  if (!bundleID) {
    completion(std::move(target));
    return;
  }
  auto browser = browsers().find(*bundleID);
  if (browser == browsers().end()) {
    completion(std::move(target));
    return;
  }
  // Accessibility reads and scripts may take a while; keep them off the main thread.
  InsertionServices copy = services;
  Browser family = browser->second;
  // Without a context of its own the result is kept for as long as the application runs.
  runInBackground(
      context ? context : QCoreApplication::instance(),
      [copy, id = *bundleID, processID, family, askConsent] {
        return lookUpHost(id, processID, family, askConsent, copy);
      },
      [target, completion = std::move(completion)](HostLookup found) mutable {
        target.host = std::move(found.first);
        target.hostSource = std::move(found.second);
        completion(std::move(target));
      });
}

DictationTarget::HostLookup DictationTarget::lookUpHost(const std::string& bundleID, std::int32_t processID,
                                                        Browser browser, bool askConsent,
                                                        const InsertionServices& services) {
  // Any address found through accessibility settles the lookup, even one that is not a web page.
  // Scripting is then never tried.
  if (auto address = accessibilityURL(processID, browser, services)) {
    auto url = parseURL(*address);
    if (url && isWeb(*url)) return {hostOf(*url), "ax"};
    return {std::nullopt, "not a web page"};
  }
  auto scripted = scriptedURL(bundleID, browser, services);
  if (auto* failure = std::get_if<ScriptFailure>(&scripted)) {
    // Consent is requested only when the caller allows it and the status shows the user has not
    // yet answered.
    if (failure->kind == ScriptFailure::Kind::awaitingConsent && askConsent) requestConsentOnce(bundleID, services);
    return {std::nullopt, failure->description()};
  }
  // std::get cannot throw here, because the failure alternative has already returned.
  auto url = parseURL(std::get<std::string>(scripted));
  if (url && isWeb(*url))
    if (auto host = hostOf(*url)) return {host, "apple-events"};
  return {std::nullopt, "not a web page"};
}

std::optional<std::string> DictationTarget::accessibilityURL(std::int32_t processID, Browser browser,
                                                             const InsertionServices& services) {
  if (!services.accessibility) return std::nullopt;
  auto application = services.accessibility->applicationElement(processID);
  if (!application) return std::nullopt;
  // Chromium-family browsers get manual accessibility switched on before any element of theirs is
  // read.
  if (browser == Browser::chromium) application->setManualAccessibility(true);
  if (auto focused = application->focusedElement())
    if (auto address = enclosingWebAreaURL(focused)) return address;
  auto window = application->focusedWindow();
  if (!window) return std::nullopt;
  // The window's document attribute is used only when it parses as an address.
  if (auto document = window->document())
    if (parseURL(*document)) return document;
  // As a last resort the window's subtree is searched, starting at depth 0 with a budget of 400
  // elements.
  return firstWebAreaURL(window, 0, 400).first;
}

std::optional<std::string> DictationTarget::enclosingWebAreaURL(const AccessibleElementPtr& element) {
  AccessibleElementPtr current = element;
  // Walks up from the focused element through at most 80 ancestors, stopping at the first web area
  // that carries a URL with a scheme.
  for (int examined = 0; current && examined < 80; ++examined) {
    if (current->role() == platform::roles::webArea)
      if (auto address = webURL(*current)) return address;
    current = current->parent();
  }
  return std::nullopt;
}

std::optional<std::string> DictationTarget::webURL(platform::AccessibleElement& element) {
  auto text = element.url();
  if (!text) return std::nullopt;
  auto url = parseURL(*text);
  // The text must parse and have a scheme; the original text is returned, not a normalized form.
  if (!url || url->scheme().isEmpty()) return std::nullopt;
  return text;
}

std::pair<std::optional<std::string>, int> DictationTarget::firstWebAreaURL(const AccessibleElementPtr& element,
                                                                            int depth, int budget) {
  // Each visit costs one unit of budget before anything else happens. Starting from 400, the root
  // leaves 399 and its first child leaves 398. The leftover budget is passed back up, so siblings
  // share one total.
  budget -= 1;
  // Past depth 11, or once the budget falls below 1, a branch gives up without reading the
  // element.
  if (!element || budget < 1 || depth > 11) return {std::nullopt, budget};
  if (element->role() == platform::roles::webArea)
    if (auto address = webURL(*element)) return {address, budget};
  if (auto children = element->children()) {
    for (const auto& child : *children) {
      auto [address, left] = firstWebAreaURL(child, depth + 1, budget);
      budget = left;
      if (address) return {address, budget};
      // A spent budget stops the loop over the remaining siblings as well.
      if (budget < 1) break;
    }
  }
  return {std::nullopt, budget};
}

std::variant<std::string, DictationTarget::ScriptFailure> DictationTarget::scriptedURL(
    const std::string& bundleID, Browser browser, const InsertionServices& services) {
  using Kind = ScriptFailure::Kind;
  // Firefox-family browsers are never scripted.
  if (browser == Browser::firefox) return ScriptFailure{Kind::unsupported};
  // Where the desktop cannot script browsers at all there is nothing to consent to.
  if (!services.scripting || !services.scripting->isAvailable()) return ScriptFailure{Kind::unsupported};
  // The two families name the tab differently: the script asks for the current tab in one and the
  // active tab in the other.
  std::string script = "tell application id \"" + bundleID + "\"" +
                       (browser == Browser::safari ? " to get URL of current tab of front window"
                                                   : " to get URL of active tab of front window");
  // The second argument is false here and true in requestConsentOnce.
  int status = services.scripting->permissionStatus(bundleID, false);
  if (status == platform::BrowserScripting::awaitingConsent) return ScriptFailure{Kind::awaitingConsent};
  if (status == platform::BrowserScripting::notPermitted) return ScriptFailure{Kind::notPermitted};
  // Any other status is passed on as the failure code.
  if (status != platform::BrowserScripting::allowed) return ScriptFailure{Kind::failed, status};

  // Held only around the script run itself, so permission checks in other lookups are not blocked.
  std::lock_guard lock(scriptLock());
  auto result = services.scripting->run(script);
  if (!result.ran) return ScriptFailure{Kind::failed, 0};
  if (result.hasResult) {
    // A result that is not a parseable address counts as a failure with code 0.
    if (result.stringValue && parseURL(*result.stringValue)) return *result.stringValue;
    return ScriptFailure{Kind::failed, 0};
  }
  return ScriptFailure{Kind::failed, result.errorNumber.value_or(0)};
}

void DictationTarget::requestConsentOnce(const std::string& bundleID, const InsertionServices& services) {
  bool first = false;
  {
    std::lock_guard lock(consentLock());
    // insert reports true only when the identifier was not already in the set, so a repeated call
    // for the same browser does nothing.
    first = consentRequests().insert(bundleID).second;
  }
  if (!first || !services.scripting) return;
  // The user's answer comes much later; nobody waits for it.
  auto* scripting = services.scripting;
  // Runs without a context or a completion; its return value is ignored.
  runInBackground([scripting, bundleID] { scripting->permissionStatus(bundleID, true); });
}

void DictationTarget::resetConsentRequestsForTesting() {
  std::lock_guard lock(consentLock());
  consentRequests().clear();
}

}  // namespace parlune
