/*
 * Drives SnippetsViewModel, the edit page over a SnippetLibrary. The tests check when a trigger
 * and expansion may be saved, how commit trims them, and how a duplicate trigger is reported. They
 * also check that the sample test applies both the snippets and a DictionaryMatcher. The second
 * test shows that the page's rows mirror changes made straight on the library, and that removing
 * the snippet being edited ends editing.
 */
#include <gtest/gtest.h>

#include "Parlune/Shared/ListRows.hpp"
#include "Parlune/Snippets/SnippetsViewModel.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

TEST(SnippetsViewModel, DuplicatesCanSaveAndCommit) {
  testing::TempDir dir;
  SnippetLibrary library(dir / "Snippets.json");
  PersonalDictionaryEntry kaizen;
  kaizen.term = "kaizen";
  kaizen.alternatives = {"ky zen"};
  // The dictionary entry lets the sample test show a replacement that comes from the matcher
  // rather than from a snippet.
  SnippetsViewModel page(library, DictionaryMatcher({kaizen}));

  page.setTrigger("!!!");
  page.setExpansion("x");
  // A trigger of only punctuation cannot be saved, yet it is not reported as a duplicate.
  EXPECT_FALSE(page.canSave());
  EXPECT_TRUE(page.duplicateMessage().isEmpty());

  page.setTrigger("  My address ");
  page.setExpansion("  \n12 Elm Street\nSpringfield \n");
  EXPECT_TRUE(page.canSave());
  // Commit trims both fields but keeps the newline inside the expansion.
  page.commit();
  ASSERT_EQ(library.snippets().size(), 1u);
  EXPECT_EQ(library.snippets()[0].trigger, "My address");
  EXPECT_EQ(library.snippets()[0].expansion, "12 Elm Street\nSpringfield");

  page.setTrigger("my  address.");
  page.setExpansion("other");
  // A different case, doubled spaces and a trailing period still match the stored trigger, and the
  // message quotes the stored spelling.
  EXPECT_FALSE(page.canSave());
  EXPECT_EQ(page.duplicateMessage(), QString::fromUtf8("\u201CMy address\u201D is already a snippet."));

  // Editing a snippet is no duplicate of itself.
  page.load(library.snippets()[0]);
  EXPECT_TRUE(page.canSave());
  // A whitespace-only expansion blocks saving, even for an existing snippet.
  page.setExpansion("   ");
  EXPECT_FALSE(page.canSave());
  page.clearFields();

  page.setSample("My address.");
  // The sample's trailing period still matches the trigger, so the whole sample becomes the
  // expansion.
  EXPECT_EQ(page.testResult(), "12 Elm Street\nSpringfield");
  page.setSample("ky zen");
  EXPECT_EQ(page.testResult(), "kaizen");

  page.load(library.snippets()[0]);
  page.deleteSnippet(library.snippets()[0]);
  EXPECT_TRUE(library.snippets().empty());
  // Deleting the snippet that is loaded in the editor closes the editor.
  EXPECT_FALSE(page.isEditing());
}

// The rows quote the trigger as stored and follow the store, also when it is changed elsewhere.
TEST(SnippetsViewModel, RowsFollowTheStore) {
  testing::TempDir dir;
  SnippetLibrary library(dir / "Snippets.json");
  SnippetsViewModel page(library, DictionaryMatcher());
  EXPECT_EQ(page.rows().count(), 0);

  const Snippet link{QUuid::createUuid(), "My Calendly link", "https://example.com/me\nThanks"};
  const Snippet sig{QUuid::createUuid(), "sign off", "Best, Ana"};
  library.setSnippets({link, sig});
  ASSERT_EQ(page.rows().count(), 2);
  // A row holds the id without braces, the trigger in curly quotes, and the expansion unchanged.
  EXPECT_EQ(page.rows().rows()[0],
            (ListRows::Row{link.id.toString(QUuid::WithoutBraces), "\u201CMy Calendly link\u201D",
                           "https://example.com/me\nThanks"}));

  page.edit(sig.id.toString(QUuid::WithoutBraces));
  EXPECT_EQ(page.trigger(), "sign off");
  page.remove(link.id.toString(QUuid::WithoutBraces));
  EXPECT_TRUE(page.isEditing()) << "deleting another snippet leaves the editor";
  ASSERT_EQ(page.rows().count(), 1);
  // Removing the snippet being edited leaves no rows and ends editing.
  page.remove(sig.id.toString(QUuid::WithoutBraces));
  EXPECT_EQ(page.rows().count(), 0);
  EXPECT_FALSE(page.isEditing());
}

}  // namespace
}  // namespace parlune
