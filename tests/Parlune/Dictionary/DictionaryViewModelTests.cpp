/*
 * Tests DictionaryViewModel, the editing page over a PersonalDictionary saved in a temporary
 * folder. The tests drive the page through its setters and submit calls and then check both the
 * page state and the store's entries. They cover how focus moves between the term and alternative
 * fields, which alternatives are accepted, saving, editing, deleting and the sample test field.
 * They also cover the "also heard as" line and the rows list, which is expected to follow the
 * store even when the store is changed directly.
 */
#include <gtest/gtest.h>

#include "Parlune/Dictionary/DictionaryViewModel.hpp"
#include "Parlune/Shared/ListRows.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using Field = DictionaryViewModel::Field;

// Members are built in declaration order: the folder must exist before the dictionary file path is
// used, and the page holds the dictionary, so this order must stay.
class DictionaryViewModelTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  PersonalDictionary dictionary{dir / "Dictionary.json"};
  DictionaryViewModel page{dictionary};
};

TEST_F(DictionaryViewModelTest, ReturnKeysAndPendingAlternatives) {
  EXPECT_EQ(page.focus(), Field::term);
  // With an empty term, submitting an alternative neither saves nor moves focus.
  page.submitAlternative();  // blank term: nothing
  EXPECT_TRUE(dictionary.entries().empty());
  page.setTerm("  Parlune  ");
  // Submitting the term only moves focus to the alternative field; nothing is saved yet.
  page.submitTerm();
  EXPECT_EQ(page.focus(), Field::alternative);
  EXPECT_TRUE(dictionary.entries().empty());
  page.setNewAlternative(" par loon ");
  page.submitAlternative();
  // An alternative that equals an existing one apart from case is not added a second time.
  page.setNewAlternative("PAR LOON");  // differs only in case: dropped
  page.addAlternative();
  EXPECT_EQ(page.alternatives(), QStringList{"par loon"});
  EXPECT_EQ(page.focus(), Field::alternative);
  // This typed value is overwritten by the next line before any add, so it never reaches the
  // entry.
  page.setNewAlternative("Parlune");  // the term itself is accepted; added by the commit
  page.setNewAlternative(" \t ");
  // Submitting a blank alternative field saves the entry with its term trimmed, then clears the
  // form and returns focus to the term field.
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
  // Before any entry exists, the test result is the sample unchanged.
  EXPECT_EQ(page.testResult(), "par loon rocks");
  page.setTerm("Parlune");
  // A value still in the alternative field is added to the entry when it is committed.
  page.setNewAlternative("par loon");  // typed but not added: joins on commit
  page.commit();
  EXPECT_EQ(page.testResult(), "Parlune rocks");

  // Copied by value so the original id can still be compared after the store changes.
  const auto entry = dictionary.entries()[0];
  // Loading an entry puts the page into editing mode, so commit updates that entry and keeps its
  // id.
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
  // The store is emptied behind the page's back; the commit cannot find the id and saves the entry
  // again under a new id.
  dictionary.setEntries({});
  page.commit();
  ASSERT_EQ(dictionary.entries().size(), 1u);
  EXPECT_NE(dictionary.entries()[0].id, entry.id);

  page.load(dictionary.entries()[0]);
  // Deleting the entry under edit ends editing mode.
  page.deleteEntry(dictionary.entries()[0]);
  EXPECT_TRUE(dictionary.entries().empty());
  EXPECT_FALSE(page.isEditing());
  EXPECT_EQ(page.sample(), "par loon rocks");  // the test field keeps its text
}

TEST(DictionaryViewModel, AlsoHeardAsLine) {
  struct Case {
    std::vector<std::string> alternatives;
    const char* line;
  };
  // An empty list gives an empty line; otherwise each alternative is wrapped in curly quotes and
  // they are joined with spaces.
  const Case cases[] = {
      {{}, ""},
      {{"Jon"}, "also heard as \u201CJon\u201D"},
      {{"Jon", "John"}, "also heard as \u201CJon\u201D \u201CJohn\u201D"},
  };
  for (const Case& c : cases) {
    // Only the alternatives shape the line; a fresh id and a fixed term are passed to fill the
    // entry.
    EXPECT_EQ(DictionaryViewModel::alsoHeardAs({QUuid::createUuid(), "Jonn", c.alternatives}),
              QString::fromUtf8(c.line));
  }
}

// The rows follow the store, also when it is changed elsewhere; Edit and Delete reach it by id.
TEST_F(DictionaryViewModelTest, RowsFollowTheStore) {
  EXPECT_EQ(page.rows().count(), 0);
  const PersonalDictionaryEntry jonn{QUuid::createUuid(), "Jonn", {"Jon", "John"}};
  const PersonalDictionaryEntry kai{QUuid::createUuid(), "Kai", {}};
  // The store is changed directly, not through the page, and the rows are still expected to show
  // the new entries.
  dictionary.setEntries({jonn, kai});
  ASSERT_EQ(page.rows().count(), 2);
  // A row holds the id without braces, the term, and the "also heard as" line, in that order.
  EXPECT_EQ(page.rows().rows()[0], (ListRows::Row{jonn.id.toString(QUuid::WithoutBraces), "Jonn",
                                                   DictionaryViewModel::alsoHeardAs(jonn)}));
  EXPECT_EQ(page.rows().rows()[1][2].toString(), "");

  // edit and remove take the same brace-less id string that the rows hold.
  page.edit(kai.id.toString(QUuid::WithoutBraces));
  EXPECT_EQ(page.term(), "Kai");
  EXPECT_TRUE(page.isEditing());
  page.remove(jonn.id.toString(QUuid::WithoutBraces));
  EXPECT_TRUE(page.isEditing()) << "deleting another entry leaves the editor";
  // An id that matches no entry is ignored.
  page.remove("no-such-id");
  ASSERT_EQ(page.rows().count(), 1);
  EXPECT_EQ(page.rows().rows()[0][1].toString(), "Kai");
  // Removing the entry under edit also ends editing mode.
  page.remove(kai.id.toString(QUuid::WithoutBraces));
  EXPECT_EQ(page.rows().count(), 0);
  EXPECT_FALSE(page.isEditing());
}

}  // namespace
}  // namespace parlune
