/*
 * Tests how DictationTarget finds the front application and, for browsers, the host of the page
 * being typed into. It runs against a FakeDesktop whose accessibility tree, scripting permission
 * and script reply each test sets. An address is read from the accessibility tree: the web area
 * around the focused element, the focused window's document, or, when those give nothing, a
 * bounded search of the window's tree. Only when the tree gives no address does a scripted query
 * to the browser run, subject to permission. The result pairs the host, if any, with its source or
 * the reason there is none.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThreadPool>

#include "Parlune/Insertion/DictationTarget.hpp"
#include "tests/Parlune/Insertion/InsertionFixture.hpp"
#include "tests/support/EventLoop.hpp"

namespace parlune {
namespace {

using platform::BrowserScripting;
using platform::FakeAccessibleElement;
using testing::element;
using Browser = DictationTarget::Browser;
using Kind = DictationTarget::ScriptFailure::Kind;
using testing::processEventsUntil;

// The process id under which fake applications are registered and looked up.
constexpr std::int32_t kPid = 321;

// The table maps exact application identifiers to browser families. Lookup is case-sensitive, so
// an identifier differing only in case is absent.
TEST(DictationTarget, BrowserTableNamesTwentyTwoBrowsersByFamily) {
  const auto& table = DictationTarget::browsers();
  EXPECT_EQ(table.size(), 22u);
  EXPECT_EQ(table.at("com.apple.Safari"), Browser::safari);
  EXPECT_EQ(table.at("company.thebrowser.dia"), Browser::chromium);
  EXPECT_EQ(table.at("app.zen-browser.zen"), Browser::firefox);
  EXPECT_FALSE(table.count("com.google.chrome"));  // exact, case-sensitive
}

// Each failure kind has a fixed text, and the failed kind appends its error number.
TEST(DictationTarget, ScriptFailuresDescribeThemselves) {
  EXPECT_EQ((DictationTarget::ScriptFailure{Kind::failed, -600}.description()), "apple events error -600");
  EXPECT_EQ(DictationTarget::ScriptFailure{Kind::unsupported}.description(), "no apple events");
  EXPECT_EQ(DictationTarget::ScriptFailure{Kind::notPermitted}.description(), "apple events denied");
  EXPECT_EQ(DictationTarget::ScriptFailure{Kind::awaitingConsent}.description(), "apple events not yet allowed");
}

// A browser window holding a page: application → window → web area → text field (focused).
struct BrowserTree {
  std::shared_ptr<FakeAccessibleElement> app = element("AXApplication");
  std::shared_ptr<FakeAccessibleElement> window = element("AXWindow");
  std::shared_ptr<FakeAccessibleElement> page = element("AXWebArea");
  std::shared_ptr<FakeAccessibleElement> field = element("AXTextField");

  // Links the chain and sets the application's window, so searches starting from the application
  // reach the page. Focus is left unset for each test to choose.
  BrowserTree() {
    app->add(window);
    window->add(page);
    page->add(field);
    app->window = window;
  }
};

// permission feeds the fake scripting status and script is its reply. host and source are the
// expected lookup result, and scriptSent says whether any script should have run.
struct HostCase {
  const char* name;
  Browser browser;
  std::optional<std::string> pageURL;  // of the web area around the focused field
  std::optional<std::string> document;  // of the focused window
  int permission;
  BrowserScripting::Result script;
  std::optional<std::string> host;
  std::string source;
  bool scriptSent;
};

class HostLookup : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostLookup, FindsTheHostOrSaysWhyNot) {
  const auto& c = GetParam();
  testing::FakeDesktop desktop;
  BrowserTree tree;
  // Focus is set only when the case has a page address, so cases without one find no web area from
  // focus.
  tree.app->focused = c.pageURL ? tree.field : nullptr;
  tree.page->pageURL = c.pageURL;
  tree.window->documentURL = c.document;
  desktop.accessibility.applications[kPid] = tree.app;
  desktop.scripting.status = c.permission;
  desktop.scripting.result = c.script;

  // The false argument keeps the lookup from asking the user for consent, as the consent test
  // below shows.
  auto [host, source] = DictationTarget::lookUpHost("com.example.browser", kPid, c.browser, false, desktop.services);
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(source, c.source);
  EXPECT_EQ(!desktop.scripting.scripts().empty(), c.scriptSent);
  // The script text quotes the application identifier. The Browser::safari family asks for the
  // current tab and the other families for the active tab.
  if (c.scriptSent) {
    const std::string expected = c.browser == Browser::safari
        ? "tell application id \"com.example.browser\" to get URL of current tab of front window"
        : "tell application id \"com.example.browser\" to get URL of active tab of front window";
    EXPECT_EQ(desktop.scripting.scripts().front(), expected);
  }
}

// returned builds a reply carrying the given text; errorNumber builds a failed reply carrying the
// given error number.
BrowserScripting::Result returned(std::string text) { return {true, std::move(text), true, std::nullopt}; }
BrowserScripting::Result errorNumber(int n) { return {true, std::nullopt, false, n}; }

// In these cases, file and about addresses are not web pages, and an http address without a host
// keeps source "ax" but gives no host. The firefox family with no address never sends a script.
// Refused or other permission statuses report their description without scripting, and a script
// reply lacking text or compilation counts as error 0. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLookup,
    ::testing::Values(
        HostCase{"PageAroundFocus", Browser::chromium, "https://mail.example.com/inbox", {}, 0, {}, "mail.example.com", "ax", false},
        HostCase{"FilePage", Browser::safari, "file:///tmp/a.html", {}, 0, {}, std::nullopt, "not a web page", false},
        HostCase{"AboutPage", Browser::firefox, "about:blank", {}, 0, {}, std::nullopt, "not a web page", false},
        HostCase{"HttpWithoutHost", Browser::chromium, "http:/nowhere", {}, 0, {}, std::nullopt, "ax", false},
        HostCase{"FileDocumentOfWindow", Browser::chromium, {}, "file:///home/u/notes.txt", 0, {}, std::nullopt, "not a web page", false},
        HostCase{"FirefoxWithoutAddress", Browser::firefox, {}, {}, 0, {}, std::nullopt, "no apple events", false},
        HostCase{"Refused", Browser::safari, {}, {}, BrowserScripting::notPermitted, {}, std::nullopt, "apple events denied", false},
        HostCase{"OtherStatus", Browser::safari, {}, {}, -600, {}, std::nullopt, "apple events error -600", false},
        HostCase{"ScriptErrorNumber", Browser::chromium, {}, {}, 0, errorNumber(-1728), std::nullopt, "apple events error -1728", true},
        HostCase{"ScriptErrorWithoutNumber", Browser::chromium, {}, {}, 0, errorNumber(0), std::nullopt, "apple events error 0", true},
        HostCase{"ScriptNotText", Browser::safari, {}, {}, 0, BrowserScripting::Result{true, std::nullopt, true, std::nullopt}, std::nullopt, "apple events error 0", true},
        HostCase{"ScriptNotCompiled", Browser::safari, {}, {}, 0, BrowserScripting::Result{}, std::nullopt, "apple events error 0", true},
        HostCase{"ScriptedPage", Browser::safari, {}, {}, 0, returned("https://www.example.org/p?q=1"), "www.example.org", "apple-events", true},
        HostCase{"ScriptedFilePage", Browser::chromium, {}, {}, 0, returned("file:///x"), std::nullopt, "not a web page", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the chromium family has manualAccessibility switched on during the address read; the
// Browser::safari family app is left unchanged.
TEST(DictationTarget, ChromiumIsAskedToExposeItsPages) {
  testing::FakeDesktop desktop;
  BrowserTree tree;
  desktop.accessibility.applications[kPid] = tree.app;
  DictationTarget::accessibilityURL(kPid, Browser::chromium, desktop.services);
  EXPECT_EQ(tree.app->manualAccessibility, true);
  BrowserTree other;
  desktop.accessibility.applications[kPid] = other.app;
  DictationTarget::accessibilityURL(kPid, Browser::safari, desktop.services);
  EXPECT_FALSE(other.app->manualAccessibility);
}

// With no focus and no window document, searching the window's tree still finds the web area's
// address.
TEST(DictationTarget, WindowTreeIsSearchedWhenFocusAndDocumentGiveNothing) {
  testing::FakeDesktop desktop;
  BrowserTree tree;
  tree.page->pageURL = "https://docs.example.net/d/1";
  desktop.accessibility.applications[kPid] = tree.app;
  EXPECT_EQ(DictationTarget::accessibilityURL(kPid, Browser::chromium, desktop.services), "https://docs.example.net/d/1");
}

TEST(DictationTarget, WebAreaSearchIsBoundedInDepthAndBudget) {
  // A web area at depth 12 is out of reach; at depth 11 it is found.
  auto chain = [](int depth) {
    auto root = element("AXWindow");
    auto current = root;
    for (int i = 0; i < depth; ++i) current = current->add(element("AXGroup"));
    current->roleName = "AXWebArea";
    current->pageURL = "https://deep.example.com/";
    return root;
  };
  // Arguments are the starting depth 0 and a budget of 400 elements; the first member of the
  // result is the address, if found.
  EXPECT_TRUE(DictationTarget::firstWebAreaURL(chain(11), 0, 400).first);
  EXPECT_FALSE(DictationTarget::firstWebAreaURL(chain(12), 0, 400).first);

  // 500 empty siblings before the page: the budget runs out first, after at most 399 elements.
  auto wide = element("AXWindow");
  std::vector<std::shared_ptr<FakeAccessibleElement>> siblings;
  for (int i = 0; i < 500; ++i) siblings.push_back(wide->add(element("AXGroup")));
  auto page = wide->add(element("AXWebArea"));
  page->pageURL = "https://far.example.com/";
  // A remaining budget below 1, with at most 399 reads across all elements, shows the search
  // stopped on budget before reaching the page.
  auto [found, left] = DictationTarget::firstWebAreaURL(wide, 0, 400);
  EXPECT_FALSE(found);
  int examined = wide->reads + page->reads;
  for (const auto& s : siblings) examined += s->reads;
  EXPECT_LE(examined, 399);
  EXPECT_LT(left, 1);
}

// The walk up from an element reaches a web area 79 parents above it, but not one 80 parents
// above.
TEST(DictationTarget, ParentWalkStopsAfterEightyElements) {
  auto top = element("AXWebArea");
  top->pageURL = "https://top.example.com/";
  auto bottom = top;
  for (int i = 0; i < 79; ++i) bottom = bottom->add(element("AXGroup"));
  EXPECT_EQ(DictationTarget::enclosingWebAreaURL(bottom), "https://top.example.com/");
  bottom = bottom->add(element("AXGroup"));
  EXPECT_FALSE(DictationTarget::enclosingWebAreaURL(bottom));
}

// An address needs a scheme: a bare host with a path, or empty text, gives nothing.
TEST(DictationTarget, WebAddressNeedsAScheme) {
  auto page = element("AXWebArea");
  for (auto [text, ok] : {std::pair{"example.com/page", false}, {"", false}, {"https://a.example/", true}}) {
    page->pageURL = text;
    EXPECT_EQ(DictationTarget::webURL(*page).has_value(), ok) << text;
  }
}

// Consent requests are remembered across the process, so they are cleared first. requests() waits
// for the global thread pool before counting queries that asked the user. Without permission to
// ask, nothing is requested. With it, two lookups for one browser ask once and still report no
// host, and another browser asks again.
TEST(DictationTarget, ConsentIsRequestedOncePerBrowserAndOnlyWhenAllowedToAsk) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  DictationTarget::resetConsentRequestsForTesting();
  testing::FakeDesktop desktop;
  desktop.scripting.status = BrowserScripting::awaitingConsent;
  auto requests = [&] {
    QThreadPool::globalInstance()->waitForDone();
    int n = 0;
    for (const auto& q : desktop.scripting.queries()) n += q.askUserIfNeeded ? 1 : 0;
    return n;
  };

  auto quiet = DictationTarget::lookUpHost("com.google.Chrome", kPid, Browser::chromium, false, desktop.services);
  EXPECT_EQ(quiet.second, "apple events not yet allowed");
  EXPECT_EQ(requests(), 0);

  for (int i = 0; i < 2; ++i) {
    auto asked = DictationTarget::lookUpHost("com.google.Chrome", kPid, Browser::chromium, true, desktop.services);
    EXPECT_FALSE(asked.first);
    EXPECT_EQ(asked.second, "apple events not yet allowed");
  }
  EXPECT_EQ(requests(), 1);
  DictationTarget::lookUpHost("com.apple.Safari", kPid, Browser::safari, true, desktop.services);
  EXPECT_EQ(requests(), 2);
}

// With scripting unavailable, the scripted path reports "no apple events" even when asking is
// allowed.
TEST(DictationTarget, WithoutBrowserScriptingTheScriptedRoadIsUnsupported) {
  testing::FakeDesktop desktop;
  platform::UnavailableBrowserScripting unavailable;
  desktop.services.scripting = &unavailable;
  auto [host, source] = DictationTarget::lookUpHost("com.google.Chrome", kPid, Browser::chromium, true, desktop.services);
  EXPECT_FALSE(host);
  EXPECT_EQ(source, "no apple events");
}

// current() reports asynchronously through a callback tied to context, so the helper pumps events
// until a result arrives. No front application gives no target, and an application without an
// identifier gives its pid only. A non-browser gets no host, while a browser with a focused field
// inside a page gets the host from the accessibility tree.
TEST(DictationTarget, CurrentTargetOfTheFrontApplication) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  testing::FakeDesktop desktop;
  QObject context;
  auto current = [&] {
    std::optional<std::optional<DictationTarget>> result;
    DictationTarget::current(true, &context, [&](auto target) { result = std::move(target); }, desktop.services);
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    // If the wait times out, the helper returns no target, so the following comparison fails along
    // with the timeout expectation.
    return result.value_or(std::nullopt);
  };

  EXPECT_EQ(current(), std::nullopt);

  desktop.workspace.front = platform::RunningApplication{41, std::nullopt, "xterm"};
  EXPECT_EQ(current(), (DictationTarget{std::nullopt, 41, std::nullopt, std::nullopt}));

  desktop.workspace.front = platform::RunningApplication{42, "org.mozilla.thunderbird", "Thunderbird"};
  EXPECT_EQ(current(), (DictationTarget{"org.mozilla.thunderbird", 42, std::nullopt, std::nullopt}));

  BrowserTree tree;
  tree.app->focused = tree.field;
  tree.page->pageURL = "https://chat.example.com/room";
  desktop.accessibility.applications[43] = tree.app;
  desktop.workspace.front = platform::RunningApplication{43, "org.mozilla.firefox", "Firefox"};
  EXPECT_EQ(current(), (DictationTarget{"org.mozilla.firefox", 43, "chat.example.com", "ax"}));
}

}  // namespace
}  // namespace parlune
