#include <gtest/gtest.h>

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
  SnippetsViewModel page(library, DictionaryMatcher({kaizen}));

  page.setTrigger("!!!");
  page.setExpansion("x");
  EXPECT_FALSE(page.canSave());
  EXPECT_TRUE(page.duplicateMessage().isEmpty());

  page.setTrigger("  My address ");
  page.setExpansion("  \n12 Elm Street\nSpringfield \n");
  EXPECT_TRUE(page.canSave());
  page.commit();
  ASSERT_EQ(library.snippets().size(), 1u);
  EXPECT_EQ(library.snippets()[0].trigger, "My address");
  EXPECT_EQ(library.snippets()[0].expansion, "12 Elm Street\nSpringfield");

  page.setTrigger("my  address.");
  page.setExpansion("other");
  EXPECT_FALSE(page.canSave());
  EXPECT_EQ(page.duplicateMessage(), QString::fromUtf8("\u201CMy address\u201D is already a snippet."));

  // Editing a snippet is no duplicate of itself.
  page.load(library.snippets()[0]);
  EXPECT_TRUE(page.canSave());
  page.setExpansion("   ");
  EXPECT_FALSE(page.canSave());
  page.clearFields();

  page.setSample("My address.");
  EXPECT_EQ(page.testResult(), "12 Elm Street\nSpringfield");
  page.setSample("ky zen");
  EXPECT_EQ(page.testResult(), "kaizen");

  page.load(library.snippets()[0]);
  page.deleteSnippet(library.snippets()[0]);
  EXPECT_TRUE(library.snippets().empty());
  EXPECT_FALSE(page.isEditing());
}

}  // namespace
}  // namespace parlune
