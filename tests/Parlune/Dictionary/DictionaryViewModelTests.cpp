#include <gtest/gtest.h>

#include "Parlune/Dictionary/DictionaryViewModel.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using Field = DictionaryViewModel::Field;

class DictionaryViewModelTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PersonalDictionary dictionary{dir / "Dictionary.json"};
  DictionaryViewModel page{dictionary};
};

TEST_F(DictionaryViewModelTest, ReturnKeysAndPendingAlternatives) {
  EXPECT_EQ(page.focus(), Field::term);
  page.submitAlternative();  // blank term: nothing
  EXPECT_TRUE(dictionary.entries().empty());
  page.setTerm("  Parlune  ");
  page.submitTerm();
  EXPECT_EQ(page.focus(), Field::alternative);
  EXPECT_TRUE(dictionary.entries().empty());
  page.setNewAlternative(" par loon ");
  page.submitAlternative();
  page.setNewAlternative("PAR LOON");  // differs only in case: dropped
  page.addAlternative();
  EXPECT_EQ(page.alternatives(), QStringList{"par loon"});
  EXPECT_EQ(page.focus(), Field::alternative);
  page.setNewAlternative("Parlune");  // the term itself is accepted; added by the commit
  page.setNewAlternative(" \t ");
  page.submitAlternative();  // blank field: saves the word
  ASSERT_EQ(dictionary.entries().size(), 1u);
  EXPECT_EQ(dictionary.entries()[0].term, "Parlune");
  EXPECT_EQ(dictionary.entries()[0].alternatives, std::vector<std::string>{"par loon"});
  EXPECT_TRUE(page.term().isEmpty());
  EXPECT_TRUE(page.alternatives().isEmpty());
  EXPECT_EQ(page.focus(), Field::term);
}

TEST_F(DictionaryViewModelTest, EditSaveDeleteAndTest) {
  page.setSample("par loon rocks");
  EXPECT_EQ(page.testResult(), "par loon rocks");
  page.setTerm("Parlune");
  page.setNewAlternative("par loon");  // typed but not added: joins on commit
  page.commit();
  EXPECT_EQ(page.testResult(), "Parlune rocks");

  const auto entry = dictionary.entries()[0];
  page.load(entry);
  EXPECT_TRUE(page.isEditing());
  page.setTerm("ParLune");
  page.removeAlternative("par loon");
  page.commit();
  ASSERT_EQ(dictionary.entries().size(), 1u);
  EXPECT_EQ(dictionary.entries()[0].id, entry.id);
  EXPECT_EQ(dictionary.entries()[0].term, "ParLune");
  EXPECT_TRUE(dictionary.entries()[0].alternatives.empty());

  // The entry under edit leaves the store: saving adds it anew.
  page.load(dictionary.entries()[0]);
  dictionary.setEntries({});
  page.commit();
  ASSERT_EQ(dictionary.entries().size(), 1u);
  EXPECT_NE(dictionary.entries()[0].id, entry.id);

  page.load(dictionary.entries()[0]);
  page.deleteEntry(dictionary.entries()[0]);
  EXPECT_TRUE(dictionary.entries().empty());
  EXPECT_FALSE(page.isEditing());
  EXPECT_EQ(page.sample(), "par loon rocks");  // the test field keeps its text
}

}  // namespace
}  // namespace parlune
