/*
 * Checks that SnippetLibrary saves its snippets to a JSON file only when they really change, with
 * owner-only permissions, and that a new instance reads the same list back. The expander built
 * from the store leaves out blank expansions and trims the rest. A file that cannot be read as a
 * list stays where it is until the next change, which moves it aside before writing.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/Snippets/SnippetLibrary.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using namespace parlune::testing;

TEST(SnippetLibrary, StoreSurvivesARestart) {
  TempDir dir;
  const auto file = dir / "Parlune" / "Snippets.json";
  // The fixed id lets the expected file text spell it out. The padded expansion shows that the
  // store keeps text as given while the expander trims it.
  Snippet s{QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")), "sig", " Best,\nAnn "};
  // A whitespace-only expansion is stored, but it never reaches the expander.
  Snippet blank{QUuid::createUuid(), "empty", "   "};
  {
    SnippetLibrary lib(file);
    EXPECT_TRUE(lib.snippets().empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    QSignalSpy spy(&lib, &SnippetLibrary::expanderChanged);
    lib.setSnippets({s, blank});
    // The second call passes an identical list, so it is no change and emits no second signal.
    lib.setSnippets({s, blank});
    EXPECT_EQ(spy.count(), 1);
  }
  // Keys are sorted and indented by two spaces, ids are upper case without braces, and snippets
  // keep their list order.
  EXPECT_EQ(readFile(file),
            "[\n  {\n    \"expansion\": \" Best,\\nAnn \",\n    \"id\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
            "    \"trigger\": \"sig\"\n  },\n  {\n    \"expansion\": \"   \",\n    \"id\": \"" +
                blank.id.toString(QUuid::WithoutBraces).toUpper().toStdString() +
                "\",\n    \"trigger\": \"empty\"\n  }\n]");
  EXPECT_EQ(modeOf(file), 0600);

  SnippetLibrary next(file);
  EXPECT_EQ(next.snippets(), (std::vector<Snippet>{s, blank}));
  // Only the trimmed text of the non-blank snippet is an expansion.
  EXPECT_EQ(next.expander().expansions(), std::vector<std::string>{"Best,\nAnn"});
  // "empty" stays as typed because its blank snippet is absent from the expander.
  EXPECT_EQ(next.expander().expand("empty sig", DictionaryMatcher()), "empty Best,\nAnn");
}

TEST(SnippetLibrary, UnreadableFileIsSetAsideOnlyAtTheNextChange) {
  TempDir dir;
  const auto file = dir / "Snippets.json";
  // This is valid JSON but not a list, so loading yields no snippets.
  writeFile(file, R"({"not": "a list"})");
  SnippetLibrary lib(file);
  EXPECT_TRUE(lib.snippets().empty());
  // Loading alone leaves the bad file untouched.
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"Snippets.json"});
  lib.setSnippets({Snippet{QUuid::createUuid(), "a", "b"}});
  const auto names = folderEntries(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // The second folder entry holds the old content, which was moved aside before the new list was
  // written.
  EXPECT_EQ(readFile(dir / names[1]), R"({"not": "a list"})");
  EXPECT_EQ(SnippetLibrary(file).snippets().size(), 1u);
}

}  // namespace
}  // namespace parlune
