// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Parlune/Dictionary/DictionaryViewModel.hpp"
#include "Parlune/History/HistoryViewModel.hpp"
#include "Parlune/MainWindow/MainNavigation.hpp"
#include "Parlune/MainWindow/MainWindowController.hpp"
#include "Parlune/MainWindow/MainWindowModel.hpp"
#include "Parlune/Shared/ListRows.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "Parlune/Snippets/SnippetsViewModel.hpp"
#include "Parlune/Updates/UpdateController.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {
namespace {

// One page as the main window loads it, in a 900 × 660 window, drawn offscreen.
struct PageView {
  // Declared first so that the test application exists before the style, engine and window are
  // built; members are built in declaration order and destroyed in reverse.
  struct Application {
    Application() { testApplication(); }
  } application;  // first
  Style style;
  QQmlEngine engine;
  QQuickWindow window;
  QStringList warnings;
  // Each page struct that derives from this one holds its presenter in a member, and derived
  // members are destroyed before base ones, so each of them resets `view` in its own destructor.
  std::unique_ptr<QQuickItem> view;  // goes before its presenter

  PageView() {
    installQmlGround(engine);
    // Every QML warning raised while loading or running the page is collected here; each test ends
    // by expecting this list to be empty.
    QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
      for (const auto& w : list) warnings << w.toString();
    });
  }
  // Drops the view explicitly before the window and engine it was created in are torn down.
  ~PageView() { view.reset(); }

  // Loads the page's QML with `presenter` as an initial property, so its bindings see the
  // presenter from the first evaluation. The ASSERTs only return from this function, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void load(const QString& file, QObject* presenter) {
    QQmlComponent component(&engine, QUrl("qrc:/Parlune/MainWindow/" + file + ".qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    view.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"presenter", QVariant::fromValue(presenter)}})));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    // The view is sized to fill the 900 × 660 window.
    window.resize(900, 660);
    window.setColor(style.windowBackground());
    view->setParentItem(window.contentItem());
    view->setSize(window.size());
    window.show();
    window.requestActivate();
    // Lets the show and activation settle, so that focus checks made right after loading see the
    // page's initial focus.
    QCoreApplication::processEvents();
  }
  QImage grab(const std::string& name) {
    QImage image = grabWindow(window);
    keepImage(image, name);
    return image;
  }
  // Also finds what the popups show, which lives in the window's overlay.
  QList<QQuickItem*> all(const char* name) { return findItems(*window.contentItem(), QString::fromLatin1(name)); }
  // Expects exactly one match, recording a nonfatal failure otherwise, and returns the first match
  // or nullptr.
  QQuickItem* item(const char* name) {
    const auto found = all(name);
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found.front();
  }
  // Records no failure when the item is missing or duplicated, which lets it be polled inside
  // processEventsUntil.
  bool shows(const char* name) {
    const auto found = all(name);
    return found.size() == 1 && found.front()->isVisible();
  }
  // Returns an empty name when nothing in the window has active focus.
  QString focused() {
    QQuickItem* f = window.activeFocusItem();
    return f ? f->objectName() : QString();
  }
  void click(QQuickItem* control, Qt::MouseButton button = Qt::LeftButton) {
    ASSERT_TRUE(control);
    // QTest clicks in window coordinates, so the control's centre is mapped to the scene first.
    const QPointF at = control->mapToScene(QPointF(control->width() / 2, control->height() / 2));
    QTest::mouseClick(&window, button, Qt::NoModifier, at.toPoint());
    QCoreApplication::processEvents();
  }
  void click(const char* name) { click(item(name)); }
  void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(&window, k, modifiers);
    QCoreApplication::processEvents();
  }
  void type(const char* text) {
    // Each character is sent as one Latin-1 key click to whatever holds focus, so this only fits
    // text whose characters are all Latin-1.
    for (QChar c : QString::fromUtf8(text)) QTest::keyClick(&window, c.toLatin1());
    QCoreApplication::processEvents();
  }
  // The named controls are on screen and wholly inside the window's picture.
  void expectInside(const QImage& image, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      QQuickItem* control = item(name);
      // A missing control has already been reported by item(), so it is skipped rather than
      // dereferenced.
      if (!control) continue;
      EXPECT_TRUE(control->isVisible()) << name;
      const QRect at = pixelRect(*control);
      EXPECT_FALSE(at.isEmpty()) << name;
      EXPECT_TRUE(image.rect().contains(at)) << name;
    }
  }
};

// The temporary directory is declared first so that the settings, history and presenter built from
// paths inside it all come after it.
struct HistoryPage : PageView {
  TempDir dir;
  // Kept as a member so the test can check that Delete All removes the file itself.
  std::filesystem::path file = dir / "History.json";
  Settings settings{dir / "settings.json"};
  DictationHistory history{file, settings};
  std::vector<QString> copied;
  int privacyShown = 0;
  // The copy callback collects each copied text, and the privacy callback counts how often the
  // settings were asked for.
  HistoryViewModel presenter{history, [this](const QString& t) { copied.push_back(t); }, [this] { ++privacyShown; }};
  ~HistoryPage() { view.reset(); }

  // Stores an entry with only its transcript set.
  void record(const std::string& text) {
    DictationHistoryEntry e;
    e.transcript = text;
    history.record(std::move(e));
  }
};

// History starts disabled here, so the page first shows its off state. The privacy link calls the
// callback once, and turning history on leads to the empty list.
TEST(HistoryPageView, TurnOnHistoryLeadsToNoDictationsYet) {
  HistoryPage p;
  ASSERT_NO_FATAL_FAILURE(p.load("History/HistoryView", &p.presenter));
  const QImage off = p.grab("history-off");
  EXPECT_TRUE(p.shows("historyOff"));
  p.expectInside(off, {"turnOnHistory", "privacySettings"});
  p.click("privacySettings");
  EXPECT_EQ(p.privacyShown, 1);

  p.click("turnOnHistory");
  EXPECT_TRUE(p.history.isEnabled());
  // The page switches state asynchronously, so the test polls instead of checking at once.
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("noEntries"); }));
  p.grab("history-no-entries");
  EXPECT_TRUE(p.warnings.isEmpty()) << p.warnings.join('\n').toStdString();
}

TEST(HistoryPageView, SearchHoldsFocusRowsDeleteAndDeleteAll) {
  HistoryPage p;
  p.history.setIsEnabled(true);
  p.record("first dictation");
  // The middle entry is 60 + 19 + 800 = 879 characters; the literal " a long final text " is 19.
  p.record(std::string(60, 'x') + " a long final text " + std::string(800, 'y'));
  p.record("Hello from the history page");
  ASSERT_NO_FATAL_FAILURE(p.load("History/HistoryView", &p.presenter));
  const QImage list = p.grab("history-list");
  p.expectInside(list, {"searchField", "historyList", "footerCount", "clearButton"});
  // No click is needed: the search field takes focus on load.
  EXPECT_EQ(p.focused(), "searchField") << "the search takes the focus when the list shows";
  EXPECT_EQ(p.all("historyRow").size(), 3);
  int titles = 0;
  // Rows that share a day repeat the title item, but only the first shows it, so only visible
  // titles are counted.
  for (QQuickItem* title : p.all("dayTitle")) titles += title->isVisible();
  EXPECT_EQ(titles, 1) << "one day, one title";

  // The long text is cut to four lines; Copy copies it whole.
  QQuickItem* longRow = p.all("historyRow")[1];
  const auto texts = findItems(*longRow, "finalText");
  ASSERT_EQ(texts.size(), 1);
  // A text taller than its parent means the parent clips it.
  EXPECT_LT(texts[0]->parentItem()->height(), texts[0]->height());
  p.click(findItems(*longRow, "copyButton").front());
  ASSERT_EQ(p.copied.size(), 1u);
  // The whole transcript is copied: 60 + 19 + 800 characters, not the clipped four lines.
  EXPECT_EQ(p.copied[0].size(), 60 + 19 + 800);

  // Keys go to the search field, which still holds focus.
  p.type("zzz");
  EXPECT_EQ(p.presenter.query(), "zzz");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("noResults"); }));
  p.grab("history-no-results");
  // With no matches, the footer still counts all 3 saved entries.
  EXPECT_EQ(p.item("footerCount")->property("text").toString(), HistoryViewModel::footer(3));
  // Three Backspaces erase "zzz", so the results come back.
  p.key(Qt::Key_Backspace);
  p.key(Qt::Key_Backspace);
  p.key(Qt::Key_Backspace);
  EXPECT_FALSE(p.shows("noResults"));

  // Right-click anywhere on a row, then Delete: gone at once, without asking.
  p.click(p.all("historyRow")[0], Qt::RightButton);
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("menuDelete"); }));
  p.click("menuDelete");
  ASSERT_EQ(p.history.entries().size(), 2u);
  for (const auto& e : p.history.entries()) EXPECT_NE(e.transcript, "Hello from the history page");

  // Cancelling the confirmation changes nothing; Delete All empties the store and its file.
  p.click("clearButton");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("deleteAllButton"); }));
  p.grab("history-clear-confirmation");
  // The confirmation counts the 2 entries left after the single delete.
  EXPECT_EQ(p.item("message")->property("text").toString(), "All 2 saved dictations will be deleted.");
  p.click("cancelButton");
  // The presenter's state is polled because the dialog's items may linger while it closes.
  ASSERT_TRUE(processEventsUntil([&] { return !p.presenter.confirmingClear(); }));
  EXPECT_EQ(p.history.entries().size(), 2u);
  p.click("clearButton");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("deleteAllButton"); }));
  p.click("deleteAllButton");
  EXPECT_TRUE(p.history.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(p.file));
  // Delete All empties the store but leaves history turned on.
  EXPECT_TRUE(p.history.isEnabled());
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("noEntries"); }));
  EXPECT_TRUE(p.warnings.isEmpty()) << p.warnings.join('\n').toStdString();
}

// The view model reads and writes the dictionary stored in the temporary directory.
struct DictionaryPage : PageView {
  TempDir dir;
  PersonalDictionary dictionary{dir / "Dictionary.json"};
  DictionaryViewModel presenter{dictionary};
  ~DictionaryPage() { view.reset(); }
};

// Return in the Word field moves focus on. Return in a filled Also-heard-as field adds a chip, and
// Return in a blank one saves the word.
TEST(DictionaryPageView, ReturnKeysChipsAndTheTest) {
  DictionaryPage p;
  ASSERT_NO_FATAL_FAILURE(p.load("Dictionary/DictionaryView", &p.presenter));
  const QImage empty = p.grab("dictionary-empty");
  p.expectInside(empty, {"termField", "alternativeField", "addAlternative", "commitButton", "noWords", "sampleField"});
  EXPECT_EQ(p.focused(), "termField");

  p.type("Parlune");
  p.key(Qt::Key_Return);
  EXPECT_EQ(p.focused(), "alternativeField") << "Return in the Word field moves on";
  EXPECT_TRUE(p.dictionary.entries().empty()) << "and saves nothing";
  p.type("par loon");
  p.key(Qt::Key_Return);
  EXPECT_EQ(p.presenter.alternatives(), QStringList{"par loon"});
  EXPECT_EQ(p.focused(), "alternativeField");
  // A chip wider than the page sits on a row of its own.
  p.type(std::string(140, 'w').c_str());
  p.key(Qt::Key_Return);
  p.type("pear loon");
  p.key(Qt::Key_Return);
  const QImage chips = p.grab("dictionary-chips");
  const auto chipItems = p.all("chip");
  ASSERT_EQ(chipItems.size(), 3);
  QQuickItem* flow = p.item("chips");
  ASSERT_TRUE(flow);
  EXPECT_GT(chipItems[1]->width(), flow->width()) << "neither shrunk";
  EXPECT_EQ(chipItems[1]->x(), 0);
  EXPECT_GT(chipItems[1]->y(), chipItems[0]->y());
  EXPECT_GT(chipItems[2]->y(), chipItems[1]->y());
  EXPECT_EQ(chipItems[2]->x(), 0);
  // The flow ends exactly at the last chip's bottom edge, with no trailing spacing.
  EXPECT_EQ(flow->height(), chipItems[2]->y() + chipItems[2]->height());
  // Its remove button lies past the window's edge: reached by the keyboard.
  QQuickItem* remove = findItems(*chipItems[1], "removeChip").front();
  EXPECT_EQ(remove->property("text").toString(), "Remove " + QString(140, 'w'));
  remove->forceActiveFocus(Qt::TabFocusReason);
  p.key(Qt::Key_Space);
  // Only the long chip is gone; the other two keep their order.
  EXPECT_EQ(p.presenter.alternatives(), QStringList({"par loon", "pear loon"}));

  // Return in a blank Also-heard-as field saves the word.
  p.click("alternativeField");
  EXPECT_EQ(p.focused(), "alternativeField");
  p.key(Qt::Key_Return);
  ASSERT_EQ(p.dictionary.entries().size(), 1u);
  EXPECT_EQ(p.dictionary.entries()[0].term, "Parlune");
  EXPECT_EQ(p.dictionary.entries()[0].alternatives, (std::vector<std::string>{"par loon", "pear loon"}));
  // After saving, focus returns to the Word field for the next entry.
  EXPECT_EQ(p.focused(), "termField");
  ASSERT_TRUE(processEventsUntil([&] { return p.all("entryRow").size() == 1; }));
  EXPECT_FALSE(p.shows("noWords"));

  p.click("sampleField");
  p.type("I use par loon daily");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("testResult"); }));
  // The saved entry's alternative "par loon" is replaced by the term in the sample.
  EXPECT_EQ(p.item("testResult")->property("text").toString(), "I use Parlune daily");
  const QImage saved = p.grab("dictionary-entry");
  p.expectInside(saved, {"entryRow", "editButton", "deleteButton", "testResult"});

  p.click("editButton");
  EXPECT_TRUE(p.presenter.isEditing());
  EXPECT_EQ(p.focused(), "termField");
  EXPECT_TRUE(p.shows("cancelButton"));
  EXPECT_EQ(p.item("commitButton")->property("text").toString(), "Save Word");
  p.click("deleteButton");
  EXPECT_TRUE(p.dictionary.entries().empty());
  EXPECT_FALSE(p.presenter.isEditing());
  // Deleting the entry also ends editing, and the sample is no longer rewritten.
  EXPECT_EQ(p.item("testResult")->property("text").toString(), "I use par loon daily");
  EXPECT_TRUE(p.warnings.isEmpty()) << p.warnings.join('\n').toStdString();
}

// The presenter is built in the constructor, after the dictionary entry is set, because it takes
// the dictionary's matcher when it is constructed.
struct SnippetsPage : PageView {
  TempDir dir;
  SnippetLibrary library{dir / "Snippets.json"};
  PersonalDictionary dictionary{dir / "Dictionary.json"};
  std::unique_ptr<SnippetsViewModel> presenter;

  SnippetsPage() {
    // An entry is an id, the term, and the alternatives heard for it.
    dictionary.setEntries({{QUuid::createUuid(), "Parlune", {"par loon"}}});
    presenter = std::make_unique<SnippetsViewModel>(library, dictionary.matcher());
  }
  ~SnippetsPage() { view.reset(); }
};

// Return moves from the trigger field to the expansion field. In the expansion field plain Return
// does nothing and Alt+Return breaks the line. A trigger matching a saved one shows a notice and
// disables commit.
TEST(SnippetsPageView, EditorKeysDuplicateNoticeAndTheTest) {
  SnippetsPage p;
  ASSERT_NO_FATAL_FAILURE(p.load("Snippets/SnippetsView", p.presenter.get()));
  const QImage empty = p.grab("snippets-empty");
  p.expectInside(empty, {"triggerField", "expansionField", "commitButton", "noSnippets", "sampleField"});
  EXPECT_EQ(p.focused(), "triggerField");

  p.type("my link");
  p.key(Qt::Key_Return);
  EXPECT_EQ(p.focused(), "expansionField") << "Return in the trigger field moves on";
  p.type("https://example.com");
  p.key(Qt::Key_Return);  // no action, no line break
  p.key(Qt::Key_Return, Qt::AltModifier);
  p.type("see you");
  EXPECT_EQ(p.presenter->expansion(), "https://example.com\nsee you");
  EXPECT_TRUE(p.library.snippets().empty());
  p.click("commitButton");
  ASSERT_EQ(p.library.snippets().size(), 1u);
  EXPECT_EQ(p.library.snippets()[0].expansion, "https://example.com\nsee you");
  EXPECT_EQ(p.focused(), "triggerField");
  ASSERT_TRUE(processEventsUntil([&] { return p.all("snippetRow").size() == 1; }));

  // This differs from the saved "my link" only by case and the trailing "!", yet the notice names
  // the saved trigger and commit is disabled.
  p.type("My Link!");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("duplicateNotice"); }));
  EXPECT_EQ(p.item("duplicateMessage")->property("text").toString(), "\u201Cmy link\u201D is already a snippet.");
  EXPECT_FALSE(p.item("commitButton")->isEnabled());

  p.click("sampleField");
  p.type("par loon: my link");
  ASSERT_TRUE(processEventsUntil([&] { return p.shows("testResult"); }));
  // The sample goes through the dictionary as well as the snippets: "par loon" becomes Parlune and
  // "my link" expands.
  EXPECT_EQ(p.item("testResult")->property("text").toString(), "Parlune: https://example.com\nsee you");
  const QImage full = p.grab("snippets-duplicate");
  p.expectInside(full, {"snippetRow", "editButton", "deleteButton", "duplicateNotice", "commitButton", "testResult"});
  EXPECT_TRUE(p.warnings.isEmpty()) << p.warnings.join('\n').toStdString();
}

// The main window's detail builds each records page over the controller's stores.
struct Main {
  GuideRig g;
  platform::FakeClipboard clipboard;
  platform::FakeWorkspace workspace;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<MainWindowController> main;

  Main() {
    testApplication();
    // The application must exist before the rig builds its controller.
    g.make(true);
    updates = std::make_unique<UpdateController>(std::make_unique<UnconfiguredUpdater>(), g.rig.scheduler);
    main = std::make_unique<MainWindowController>(g.controller(), *updates, [] {}, clipboard, workspace);
  }
  ~Main() {
    // The window goes first, and then objects queued for deferred deletion are flushed, so they
    // are gone before the rig and the fakes they use.
    main.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Unlike PageView::item, this records no failure when nothing matches, so tests can poll for a
  // page to appear or be dropped.
  QQuickItem* item(const char* name) {
    auto items = findItems(*main->window()->contentItem(), QString::fromLatin1(name));
    return items.isEmpty() ? nullptr : items.front();
  }
};

// Each records section builds its page over the controller's stores. Replacing the dictionary's
// entries rebuilds the snippets presenter with a new matcher.
TEST(RecordsPagesInTheMainWindow, SectionsBuildTheirPagesAndTheSnippetsPageFollowsTheDictionary) {
  Main m;
  m.main->show();
  auto& nav = m.main->navigation();
  nav.setSection(MainSection::history);
  ASSERT_TRUE(processEventsUntil([&] { return m.item("historyView") != nullptr; }));
  keepImage(grabWindow(*m.main->window()), "main-window-history");
  m.g.controller().history().setIsEnabled(true);
  DictationHistoryEntry e;
  e.transcript = "teh text";
  // The replacements map the transcript to "The text.", which Copy puts on the clipboard instead
  // of the raw transcript.
  e.replacements = Replacement::between("teh text", "The text.");
  m.g.controller().history().record(e);
  auto* history = qobject_cast<HistoryViewModel*>(m.main->model()->recordsPresenter());
  ASSERT_TRUE(history);
  // The first row's first field serves as the key that copy() takes.
  history->copy(history->rows().rows()[0][0].toString());
  ASSERT_EQ(m.clipboard.contents.size(), 1u);
  EXPECT_EQ(m.clipboard.contents[0].representations.at(0).second, "The text.");
  // Asking for the privacy settings switches the navigation to the Settings section's Privacy tab.
  history->openPrivacySettings();
  EXPECT_EQ(nav.section(), MainSection::settings);
  EXPECT_EQ(nav.settingsTab(), SettingsTab::privacy);

  nav.setSection(MainSection::dictionary);
  ASSERT_TRUE(processEventsUntil([&] { return m.item("dictionaryView") != nullptr; }));
  EXPECT_EQ(m.item("historyView"), nullptr) << "the page left is dropped";
  keepImage(grabWindow(*m.main->window()), "main-window-dictionary");

  nav.setSection(MainSection::snippets);
  ASSERT_TRUE(processEventsUntil([&] { return m.item("snippetsView") != nullptr; }));
  keepImage(grabWindow(*m.main->window()), "main-window-snippets");
  auto* before = qobject_cast<SnippetsViewModel*>(m.main->model()->recordsPresenter());
  ASSERT_TRUE(before);
  // The half-typed trigger marks the old presenter, so the test can show it is not carried over.
  before->setTrigger("half typed");
  before->setSample("par loon");
  // The old matcher has no entry yet, so the sample comes back unchanged.
  EXPECT_EQ(before->testResult(), "par loon");
  m.g.controller().dictionary().setEntries({{QUuid::createUuid(), "Parlune", {"par loon"}}});
  auto* after = qobject_cast<SnippetsViewModel*>(m.main->model()->recordsPresenter());
  ASSERT_TRUE(after);
  EXPECT_NE(after, before) << "built again with the new matcher";
  EXPECT_TRUE(after->trigger().isEmpty());
  after->setSample("par loon");
  EXPECT_EQ(after->testResult(), "Parlune");
  // The page is built again over the new presenter.
  ASSERT_TRUE(processEventsUntil([&] { return m.item("snippetsView") != nullptr; }));
}

}  // namespace
}  // namespace parlune::testing
