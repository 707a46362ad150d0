/*
 * Checks the dictation history store against a real JSON file in a temporary folder, with its
 * on/off switch kept in a Settings file beside it. A DictationHistory built while the setting is
 * off neither loads nor records, so each fixture test turns the setting on first when it needs to.
 * The tests then record, edit, delete or clear, and open a second DictationHistory on the same
 * path to see what was really saved. Failures are staged by putting a non-empty folder where the
 * file should be.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include "Parlune/History/DictationHistory.hpp"
#include "Parlune/History/InternetDate.hpp"
#include "tests/support/StoreFiles.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using namespace parlune::testing;
using namespace std::chrono;
using Entry = DictationHistory::Entry;

// The default instant is in whole seconds, so a save, which keeps only seconds, reloads the same
// date. It is the instant the expected JSON below writes as its date.
Entry makeEntry(const std::string& transcript, int secondsSinceEpoch = 1741944413) {
  Entry e;
  e.date = system_clock::time_point{seconds{secondsSinceEpoch}};
  e.duration = 1.5;
  e.transcript = transcript;
  return e;
}

// Entry i gets an id whose last group is i zero-padded to 12 digits, and the transcript t followed
// by i, so i = 7 gives an id ending 000000000007 and "t7". The 24-character prefix, 12 digits and
// the terminator fit in 40 bytes.
std::string entryJson(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return std::string(R"({"date":"2025-03-14T09:26:53Z","duration":1,"id":")") + id + R"(","transcript":"t)" +
         std::to_string(i) + "\"}";
}

class DictationHistoryTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The file sits one folder down so tests can check that folder's mode and list what else the
  // store leaves in it.
  std::filesystem::path file = dir / "Parlune" / "History.json";
  Settings settings{dir / "settings.json"};

  void enable() { settings.set(settingKeys::historyEnabled, true); }
  void writeEntries(int count) {
    std::string json = "[";
    for (int i = 0; i < count; ++i) json += (i ? "," : "") + entryJson(i);
    writeFile(file, json + "]");
  }
};

// Formatting drops the 999 milliseconds rather than rounding up. Parsing accepts a numeric offset,
// so +01:00 at 10:26:53 is the same instant as 09:26:53Z. A date alone, an impossible day, a
// missing zone, a space instead of T, hour 24 and a non-digit in the year all fail.
TEST(InternetDate, FormatsAndParses) {
  const auto t = system_clock::time_point{seconds{1741944413}} + milliseconds{999};
  EXPECT_EQ(formatInternetDate(t), "2025-03-14T09:26:53Z");
  EXPECT_EQ(parseInternetDate("2025-03-14T09:26:53Z"), system_clock::time_point{seconds{1741944413}});
  EXPECT_EQ(parseInternetDate("2025-03-14T10:26:53+01:00"), system_clock::time_point{seconds{1741944413}});
  for (const char* bad : {"2025-03-14", "2025-02-30T00:00:00Z", "2025-03-14T09:26:53", "2025-03-14 09:26:53Z",
                          "2025-03-14T24:00:00Z", "x025-03-14T09:26:53Z"}) {
    EXPECT_FALSE(parseInternetDate(bad)) << bad;
  }
}

TEST_F(DictationHistoryTest, OffRecordsNothingAndCreatesNoFile) {
  DictationHistory h(file, settings);
  EXPECT_FALSE(h.isEnabled());
  const Entry e = makeEntry("hello");
  h.record(e);
  h.recordEdit("edited", e.id);
  EXPECT_TRUE(h.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The saved form is an indented array with keys in alphabetical order, the id in upper case and
// the 700 extra milliseconds dropped. finalText is not stored, only the replacements it is rebuilt
// from.
TEST_F(DictationHistoryTest, WritesTheFileFormatPrivately) {
  enable();
  DictationHistory h(file, settings);
  Entry e = makeEntry("hello world");
  e.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
  e.date += milliseconds{700};
  e.modelOutput = "Hello world.";
  e.cleanupEngine = "dictationModel";
  // The only change is a comma inserted after the five units of Hello, hence offset 5, length 0
  // and text "," in the expected file.
  e.replacements = Replacement::between(*e.modelOutput, "Hello, world.");
  h.record(e);
  h.recordEdit("Hello, world!", e.id);
  EXPECT_EQ(readFile(file),
            "[\n"
            "  {\n"
            "    \"cleanupEngine\": \"dictationModel\",\n"
            "    \"date\": \"2025-03-14T09:26:53Z\",\n"
            "    \"duration\": 1.5,\n"
            "    \"editedText\": \"Hello, world!\",\n"
            "    \"id\": \"0F8FAD5B-D9CB-469F-A165-70867728950E\",\n"
            "    \"modelOutput\": \"Hello world.\",\n"
            "    \"replacements\": [\n"
            "      {\n"
            "        \"length\": 0,\n"
            "        \"offset\": 5,\n"
            "        \"text\": \",\"\n"
            "      }\n"
            "    ],\n"
            "    \"transcript\": \"hello world\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(file.parent_path()), 0700);

  DictationHistory next(file, settings);
  ASSERT_EQ(next.entries().size(), 1u);
  // finalText is the model output with the replacements applied; the later edit stays separate in
  // editedText.
  EXPECT_EQ(next.entries()[0].finalText(), "Hello, world.");
  EXPECT_EQ(next.entries()[0].editedText, "Hello, world!");
  EXPECT_EQ(next.entries()[0].date, system_clock::time_point{seconds{1741944413}});
}

// Loading keeps all 1200 entries. The first record puts the new entry in front and cuts the list
// to 1000, so it and t0 to t998 remain, and the cut is saved.
TEST_F(DictationHistoryTest, KeepsTheNewestThousand) {
  enable();
  writeEntries(1200);
  DictationHistory h(file, settings);
  ASSERT_EQ(h.entries().size(), 1200u);  // loading does not trim
  const Entry e = makeEntry("newest");
  h.record(e);
  ASSERT_EQ(h.entries().size(), 1000u);
  EXPECT_EQ(h.entries().front().id, e.id);
  EXPECT_EQ(h.entries().back().transcript, "t998");
  EXPECT_EQ(DictationHistory(file, settings).entries().size(), 1000u);
}

// Turning off writes false, empties memory and deletes the file. A second off changes nothing, so
// the spy counts one signal. Turning back on neither recreates the file nor restores entries.
TEST_F(DictationHistoryTest, SwitchingOffDeletesSwitchingOnStartsEmpty) {
  enable();
  DictationHistory h(file, settings);
  QSignalSpy spy(&h, &DictationHistory::isEnabledChanged);
  h.record(makeEntry("one"));
  ASSERT_TRUE(std::filesystem::exists(file));
  h.setIsEnabled(false);
  EXPECT_FALSE(settings.get(settingKeys::historyEnabled));
  EXPECT_TRUE(h.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  h.setIsEnabled(false);
  EXPECT_EQ(spy.count(), 1);
  h.setIsEnabled(true);
  EXPECT_TRUE(settings.get(settingKeys::historyEnabled));
  EXPECT_TRUE(h.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Switching off answers whether the file went; a folder in its place cannot be deleted as one.
TEST_F(DictationHistoryTest, SwitchingOffAnswersWhetherTheFileWent) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "blocked" : "deletable");
    std::filesystem::remove_all(file);
    settings.set(settingKeys::historyEnabled, true);
    DictationHistory h(file, settings);
    h.record(makeEntry("one"));
    // In the blocked round the saved file is swapped for a folder holding one file, so deleting it
    // as a file fails.
    if (blocked) {
      std::filesystem::remove(file);
      writeFile(file / "inside", "x");
    }
    // The return value and deletionError report only the deletion; the store is off and empty in
    // both rounds.
    EXPECT_EQ(h.setIsEnabled(false), !blocked);
    EXPECT_EQ(h.deletionError().empty(), !blocked) << h.deletionError();
    EXPECT_FALSE(h.isEnabled()) << "off either way";
    EXPECT_TRUE(h.entries().empty());
    EXPECT_EQ(std::filesystem::exists(file), blocked);
    EXPECT_TRUE(h.setIsEnabled(true));
  }
}

// Built while off, the store leaves the three stored entries unread and the file untouched, even
// after turning on. The first record then saves only its own entry, so the earlier three are lost.
TEST_F(DictationHistoryTest, StartedOffLeavesTheFileUntilTheFirstSave) {
  writeEntries(3);
  const std::string before = readFile(file);
  DictationHistory h(file, settings);
  EXPECT_TRUE(h.entries().empty());
  EXPECT_EQ(readFile(file), before);
  h.setIsEnabled(true);
  EXPECT_EQ(readFile(file), before);
  h.record(makeEntry("only"));
  EXPECT_EQ(DictationHistory(file, settings).entries().size(), 1u);
}

// One malformed entry keeps the others; the original is kept aside at the next save.
TEST_F(DictationHistoryTest, MalformedEntryKeepsTheRestAndTheOriginal) {
  enable();
  const std::string original =
      "[" + entryJson(1) + R"(,{"date":"14 March","duration":1,"id":"00000000-0000-4000-8000-000000000002","transcript":"x"}])";
  writeFile(file, original);
  // The entry whose date fails to parse is dropped while the other loads, and loading alone does
  // not rewrite the file.
  DictationHistory h(file, settings);
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(readFile(file), original);
  h.record(makeEntry("new"));
  // After the first save, a copy named with the History.json.unreadable- prefix holds the original
  // bytes. The rewritten file holds the good entry and the new one.
  const auto names = folderEntries(file.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind("History.json.unreadable-", 0), 0u);
  EXPECT_EQ(readFile(file.parent_path() / names[1]), original);
  EXPECT_EQ(DictationHistory(file, settings).entries().size(), 2u);

  // Deleting everything takes the set-aside copy with it.
  EXPECT_TRUE(h.clear());
  EXPECT_TRUE(folderEntries(file.parent_path()).empty());
}

TEST_F(DictationHistoryTest, LegacyFinalTextBecomesReplacements) {
  enable();
  writeFile(file, R"([{"date":"2025-03-14T09:26:53Z","duration":2,"id":"00000000-0000-4000-8000-000000000001",)"
                  R"("transcript":"i like cats","modelOutput":"I like cats.","finalText":"I love cats.",)"
                  R"("replacements":[{"offset":0,"length":1,"text":"ignored"}]},)"
                  R"({"date":"2025-03-14T09:26:53Z","duration":2,"id":"00000000-0000-4000-8000-000000000002",)"
                  R"("transcript":"same","finalText":"same"}])");
  DictationHistory h(file, settings);
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].replacements, (std::vector<Replacement>{{2, 4, "love"}}));
  EXPECT_EQ(h.entries()[0].finalText(), "I love cats.");
  EXPECT_TRUE(h.entries()[1].replacements.empty());
  // Deleting an id that matches nothing still saves, rewriting the converted entries without
  // finalText or the ignored replacement.
  h.deleteEntry(QUuid::createUuid());  // unknown id: rewrites the same entries
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("finalText"), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  const auto reread = DictationHistory(file, settings).entries();
  EXPECT_EQ(reread, h.entries());
  // The entry without replacements is written without the key.
  EXPECT_EQ(nlohmann::json::parse(text)[1].count("replacements"), 0u);
}

// Each record goes to the front, so a ends up at index 1. An edit for an unknown id is ignored,
// and deleting the last entry leaves "[]" in the file rather than removing it.
TEST_F(DictationHistoryTest, EditsAndDeletes) {
  enable();
  DictationHistory h(file, settings);
  const Entry a = makeEntry("a"), b = makeEntry("b");
  h.record(a);
  h.record(b);
  h.recordEdit("A!", a.id);
  h.recordEdit("ignored", QUuid::createUuid());
  EXPECT_EQ(h.entries()[1].editedText, "A!");
  h.deleteEntry(b.id);
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(DictationHistory(file, settings).entries(), h.entries());
  h.deleteEntry(a.id);
  EXPECT_EQ(readFile(file), "[]");
}

// A folder in the file's place cannot be replaced or deleted, even by root.
TEST_F(DictationHistoryTest, FailedSaveKeepsTheEntriesAndFailedClearIsReported) {
  enable();
  DictationHistory h(file, settings);
  writeFile(file / "blocker", "x");
  // With a folder at the path the save fails, but the entry stays in memory. clear reports false
  // yet still empties memory.
  h.record(makeEntry("in memory"));
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  EXPECT_FALSE(h.clear());
  EXPECT_TRUE(h.entries().empty());
  std::filesystem::remove_all(file);
  // The next change saves only its own entry, since the earlier one was cleared, and no other file
  // is left beside it.
  h.record(makeEntry("next"));  // the next change tries again
  EXPECT_EQ(DictationHistory(file, settings).entries().size(), 1u);
  EXPECT_EQ(folderEntries(file.parent_path()), std::vector<std::string>{"History.json"});
}

}  // namespace
}  // namespace parlune
