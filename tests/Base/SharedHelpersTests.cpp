/*
 * Tests shared helpers: atomic file replacement with modes, JSON reading and writing, scoped
 * environment overrides, UTF-16 offset conversion and strict UTF-8 checks, a closable channel
 * between threads, and SHA-256 digests of files and bytes with cancellation. Each test that
 * touches the disk works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Base/AtomicFile.hpp"
#include "Base/Channel.hpp"
#include "Base/Environment.hpp"
#include "Base/FileDigest.hpp"
#include "Base/CancellationError.hpp"
#include "Base/JsonFile.hpp"
#include "Base/TextUnits.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
namespace fs = std::filesystem;

namespace {

using parlune::testing::readFile;

TEST(AtomicFile, ReplacesWholeWithModeAndLeavesNoTemporaries) {
  parlune::testing::TempDir dir;
  const fs::path file = dir / "private" / "Store.json";
  // The second write replaces the first, and the missing parent folder is created 0700.
  writeFileAtomically(file, "old", {.fileMode = 0600, .folderMode = 0700});
  writeFileAtomically(file, "new", {.fileMode = 0600, .folderMode = 0700});
  EXPECT_EQ(readFile(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry means neither write left a temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
  parlune::testing::TempDir dir;
  const fs::path file = dir / "a.txt";
  writeFileAtomically(file, "kept");
  // A folder in the way of the rename makes the replacement fail.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "child");
  // The target is a non-empty folder, so the rename onto it fails and throws, while the folder and
  // its child survive.
  EXPECT_THROW(writeFileAtomically(blocked, "x"), fs::filesystem_error);
  EXPECT_EQ(readFile(file), "kept");
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
}

TEST(JsonFile, MissingIsNothingMalformedThrows) {
  parlune::testing::TempDir dir;
  EXPECT_FALSE(readJsonFile(dir / "none.json").has_value());
  writeFileAtomically(dir / "bad.json", "{not json");
  // Malformed JSON throws, and the check accepts it as a runtime_error.
  EXPECT_THROW(readJsonFile(dir / "bad.json"), std::runtime_error);
  writeJsonFile(dir / "ok.json", nlohmann::json{{"b", 1}, {"a", 2}});
  // Keys are written sorted, with two-space indentation.
  EXPECT_EQ(readFile(dir / "ok.json"), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ((*readJsonFile(dir / "ok.json"))["b"], 1);
}

TEST(Environment, OverrideIsScoped) {
  {
    // The override replaces the whole environment within its scope, so HOME, which is not listed,
    // reads as absent.
    Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"PARLUNE_TEST_VAR", "x"}});
    EXPECT_EQ(Environment::get("PARLUNE_TEST_VAR"), "x");
    EXPECT_FALSE(Environment::get("HOME").has_value());
  }
  // Leaving the scope removes the override's variable again.
  EXPECT_FALSE(Environment::get("PARLUNE_TEST_VAR").has_value());
}

TEST(TextUnits, Utf16OffsetsAcrossEmojiAndAccents) {
  const std::string s = "a\u00e9\U0001F600b";  // a, é (2 bytes), 😀 (4 bytes, 2 units), b
  // The length is a 1 + é 1 + the emoji 2 + b 1, which is 5 units.
  EXPECT_EQ(utf16Length(s), 5u);
  // Byte 3 starts the emoji, after 1 byte for a and 2 for é, which makes 2 units.
  EXPECT_EQ(utf16OffsetOfByte(s, 3), 2u);
  EXPECT_EQ(utf16OffsetOfByte(s, 5), 2u);  // inside the emoji counts to its start
  // Unit 4 is b, which starts at byte 1 + 2 + 4 = 7.
  EXPECT_EQ(byteOffsetOfUtf16(s, 4), 7u);
  EXPECT_FALSE(byteOffsetOfUtf16(s, 3).has_value());  // splits the surrogate pair
  // 6 lies past the end of the 5 units.
  EXPECT_FALSE(byteOffsetOfUtf16(s, 6).has_value());
  EXPECT_EQ(fromUtf16(toUtf16(s)), s);
}

TEST(TextUnits, StrictUtf8Check) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("caf\u00e9 \U0001F600"));
  EXPECT_FALSE(isValidUtf8("\xF0\x9F\x98"));  // truncated emoji
  EXPECT_FALSE(isValidUtf8("\xC3("));           // bad continuation
  EXPECT_FALSE(isValidUtf8("\xFF"));
}

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.pop()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
  // Sending after close returns false.
  EXPECT_FALSE(ch.send(1));
}

TEST(FileDigest, KnownVectorsFromFilesOfEverySize) {
  parlune::testing::TempDir dir;
  struct Case {
    std::string content;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // More than two read blocks: the digest must run across block boundaries.
      {std::string(3'000'000, 'a'), "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    const fs::path file = dir / "data.bin";
    // trunc makes each case replace the previous content, even when the new content is shorter.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    // Each vector is checked on a file and on the same bytes in memory.
    EXPECT_EQ(FileDigest::sha256OfFile(file), c.sha256);
    EXPECT_EQ(FileDigest::sha256OfBytes(c.content), c.sha256);
  }
}

TEST(FileDigest, UnreadableOrStoppedFails) {
  parlune::testing::TempDir dir;
  EXPECT_THROW(FileDigest::sha256OfFile(dir / "absent.bin"), fs::filesystem_error);
  // A folder cannot be digested and throws like a missing file.
  EXPECT_THROW(FileDigest::sha256OfFile(dir.path()), fs::filesystem_error);  // a folder
  std::ofstream(dir / "data.bin") << "abc";
  std::stop_source stop;
  // A stop requested beforehand makes even a tiny file's digest throw CancellationError.
  stop.request_stop();
  EXPECT_THROW(FileDigest::sha256OfFile(dir / "data.bin", stop.get_token()), CancellationError);
}

}  // namespace
