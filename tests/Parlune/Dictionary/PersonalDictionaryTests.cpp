/*
 * Tests PersonalDictionary, the store that keeps dictionary entries in a JSON file and rebuilds
 * its matcher when the entries change. The tests cover a missing file, which reads as empty and is
 * not created, and the exact saved format with owner-only permissions. They also cover the
 * entriesChanged and matcherChanged signals, and the rule that an equal list writes nothing while
 * a changed list replaces the file. On reading, lower-case ids and unknown keys are accepted, bad
 * objects are skipped, and an unreadable file is set aside rather than overwritten.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/Dictionary/PersonalDictionary.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using namespace parlune::testing;

PersonalDictionaryEntry entry(std::string term, std::vector<std::string> alternatives = {}) {
  PersonalDictionaryEntry e;
  e.term = std::move(term);
  e.alternatives = std::move(alternatives);
  return e;
}

class PersonalDictionaryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The Parlune subfolder does not exist at first, so saving must create it.
  std::filesystem::path file = dir / "Parlune" / "Dictionary.json";
};

TEST_F(PersonalDictionaryTest, MissingFileStartsEmptyAndWritesNothing) {
  PersonalDictionary d(file);
  EXPECT_TRUE(d.entries().empty());
  EXPECT_EQ(d.matcher().apply("ky zen"), "ky zen");
  // Only reading and matching happen here, and the file is expected not to be created.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PersonalDictionaryTest, WritesSortedPrettyJsonPrivatelyAndReadsItBack) {
  auto e = entry("  Acme  ", {"ak me", "akme"});
  // A fixed id makes the expected JSON text exact down to the byte.
  e.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
  {
    PersonalDictionary d(file);
    QSignalSpy entriesSpy(&d, &PersonalDictionary::entriesChanged);
    QSignalSpy matcherSpy(&d, &PersonalDictionary::matcherChanged);
    d.setEntries({e});
    EXPECT_EQ(entriesSpy.count(), 1);
    EXPECT_EQ(matcherSpy.count(), 1);
    // The matcher uses the trimmed term, while the file below keeps the term with its spaces.
    EXPECT_EQ(d.matcher().apply("akme"), "Acme");
  }
  // Keys are sorted, indentation is two spaces, the id is written upper-case without braces, and
  // there is no trailing newline.
  EXPECT_EQ(readFile(file),
            "[\n"
            "  {\n"
            "    \"alternatives\": [\n"
            "      \"ak me\",\n"
            "      \"akme\"\n"
            "    ],\n"
            "    \"id\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
            "    \"term\": \"  Acme  \"\n"
            "  }\n"
            "]");
  // The file is readable and writable by the owner only, and the folder is open to the owner only.
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(file.parent_path()), 0700);
  // Only the dictionary file remains in the folder; nothing else from the save is left behind.
  EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"Dictionary.json"});

  PersonalDictionary next(file);
  ASSERT_EQ(next.entries().size(), 1u);
  EXPECT_EQ(next.entries()[0], e);
  EXPECT_EQ(next.matcher().apply("ak me"), "Acme");
}

TEST_F(PersonalDictionaryTest, EqualListChangesNothingReorderedListSaves) {
  PersonalDictionary d(file);
  const auto a = entry("Alpha"), b = entry("Beta");
  d.setEntries({a, b});
  // The inode identifies the file on disk: the same inode means the file was left alone.
  const auto inode = inodeOf(file);
  QSignalSpy spy(&d, &PersonalDictionary::entriesChanged);
  // An equal list emits no signal and does not touch the file.
  d.setEntries({a, b});
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(inodeOf(file), inode);  // not rewritten
  d.setEntries({b, a});
  EXPECT_EQ(spy.count(), 1);
  // A new inode shows the data went to a new file that then replaced the old one.
  EXPECT_NE(inodeOf(file), inode);  // replaced by rename, not rewritten in place
  EXPECT_EQ(PersonalDictionary(file).entries(), (std::vector<PersonalDictionaryEntry>{b, a}));
}

TEST_F(PersonalDictionaryTest, ReadsLowerCaseIdsAndIgnoresUnknownKeys) {
  // The id is lower-case and there is an unknown "extra" key; both are accepted.
  writeFile(file, R"([{"alternatives":[],"id":"0f8fad5b-d9cb-469f-a165-70867728950e","term":"X","extra":1}])");
  PersonalDictionary d(file);
  ASSERT_EQ(d.entries().size(), 1u);
  EXPECT_EQ(d.entries()[0].id, QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
}

// One bad object keeps the readable ones; the original file stays until the next change and
// is then set aside instead of being overwritten.
TEST_F(PersonalDictionaryTest, BadObjectKeepsTheRestAndSetsTheFileAside) {
  // The second object has no id and the third has a braced id; only the first object is expected
  // to load.
  const std::string original =
      R"([{"alternatives":["ky zen"],"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","term":"kaizen"},)"
      R"({"alternatives":[],"term":"no id"},)"
      R"({"alternatives":[],"id":"{0F8FAD5B-D9CB-469F-A165-70867728950F}","term":"braced id"}])";
  writeFile(file, original);
  PersonalDictionary d(file);
  ASSERT_EQ(d.entries().size(), 1u);
  EXPECT_EQ(d.entries()[0].term, "kaizen");
  // Loading with skipped objects leaves the file as it was.
  EXPECT_EQ(readFile(file), original);

  auto list = d.entries();
  list.push_back(entry("Acme"));
  d.setEntries(list);
  const auto names = folderEntries(file.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Dictionary.json");
  // rfind with position 0 tests whether the name starts with this prefix; the rest of the name is
  // not checked.
  EXPECT_EQ(names[1].rfind("Dictionary.json.unreadable-", 0), 0u);
  EXPECT_EQ(readFile(file.parent_path() / names[1]), original);
  // The new file holds the kept entry plus the added one.
  EXPECT_EQ(PersonalDictionary(file).entries().size(), 2u);
}

TEST_F(PersonalDictionaryTest, InvalidJsonStartsEmptyAndKeepsTheFile) {
  // Text that is not JSON yields no entries, and the file is kept as it was.
  writeFile(file, "[{not json");
  PersonalDictionary d(file);
  EXPECT_TRUE(d.entries().empty());
  EXPECT_EQ(readFile(file), "[{not json");
}

}  // namespace
}  // namespace parlune
