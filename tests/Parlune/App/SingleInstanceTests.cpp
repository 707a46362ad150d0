/*
 * Tests the single-instance guard: where its private runtime folder goes and which permissions it
 * gets, how a second claim on the same folder passes its message to the first holder, how a claim
 * behaves when the holder's socket is gone or the holder has ended, and how a missing folder, or a
 * file in its place, turns the guard off. The claim tests need the shared QCoreApplication from
 * app(). They pump its events with processEventsUntil, because the first instance receives a
 * message only while events run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Parlune/App/SingleInstance.hpp"
#include "Base/Environment.hpp"
#include "tests/Parlune/App/CrashedInstance.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using Claim = SingleInstance::Claim;
using std::chrono::milliseconds;

// Builds the application object once for the whole test binary. argc and argv are static because
// QCoreApplication keeps references to them for as long as it lives.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "parlune_single_instance_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// Runs the event loop in slices of up to 20 ms until done holds or 30 seconds pass. It then checks
// done once more, so a condition met during the last slice still counts.
bool processEventsUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(30000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// lstat reports on a symbolic link itself rather than on its target. The mask keeps only the
// permission bits, so a folder left at 0755 reads as 0755 here.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SingleInstanceTest, RuntimeFolderIsPrivateAndFallsBackToTheTemporaryFolder) {
  testing::TempDir dir;
  const std::string uid = std::to_string(::getuid());
  std::filesystem::create_directories(dir / "runtime");
  // The fallback folder is made in advance with open permissions. The cases below then show that
  // runtimeFolder tightens an existing folder to 0700, not only folders it creates.
  std::filesystem::create_directories(dir / "tmp" / ("parlune-" + uid));
  ::chmod((dir / "tmp" / ("parlune-" + uid)).c_str(), 0755);
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::filesystem::path expected;
  };
  // Only an absolute XDG_RUNTIME_DIR that exists is used, with Parlune appended. A relative or
  // missing one falls back to TMPDIR plus parlune- and the user id, for example parlune-1000 for
  // uid 1000.
  const std::vector<Case> cases = {
      {"session runtime folder", {{"XDG_RUNTIME_DIR", (dir / "runtime").string()}, {"TMPDIR", (dir / "tmp").string()}},
       dir / "runtime" / "Parlune"},
      {"no runtime folder", {{"TMPDIR", (dir / "tmp").string()}}, dir / "tmp" / ("parlune-" + uid)},
      {"relative runtime folder", {{"XDG_RUNTIME_DIR", "runtime"}, {"TMPDIR", (dir / "tmp").string()}},
       dir / "tmp" / ("parlune-" + uid)},
      {"runtime folder missing", {{"XDG_RUNTIME_DIR", (dir / "gone").string()}, {"TMPDIR", (dir / "tmp").string()}},
       dir / "tmp" / ("parlune-" + uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonalith::Environment::ScopedOverride env(c.env);
    EXPECT_EQ(SingleInstance::runtimeFolder(), c.expected);
    EXPECT_EQ(modeOf(c.expected), 0700u) << "a folder of ours that others could enter is closed";
  }
  // A symbolic link in place of the folder is not ours to trust.
  std::filesystem::create_directory_symlink(dir / "runtime", dir / "elsewhere");
  std::filesystem::remove_all(dir / "tmp" / ("parlune-" + uid));
  // The fallback path becomes a link to a link that ends at the real runtime folder. A real
  // directory sits behind it, so only the link itself can make runtimeFolder refuse.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "tmp" / ("parlune-" + uid));
  sonalith::Environment::ScopedOverride env({{"TMPDIR", (dir / "tmp").string()}});
  EXPECT_EQ(SingleInstance::runtimeFolder(), std::nullopt);
}

TEST(SingleInstanceTest, SecondClaimHandsItsMessageToTheFirst) {
  app();
  for (bool crashedBefore : {false, true}) {
    SCOPED_TRACE(crashedBefore);
    testing::TempDir dir;
    const auto folder = dir / "Parlune";
    // The first claim must still become primary when a crashed instance's leftovers are in the
    // folder.
    if (crashedBefore) testing::leaveCrashedInstance(folder);

    SingleInstance first(folder);
    std::vector<std::string> received;
    first.onMessage = [&](const std::string& m) { received.push_back(m); };
    ASSERT_EQ(first.claim(), Claim::primary);

    SingleInstance second(folder);
    EXPECT_EQ(second.claim(), Claim::handedOver);
    // The first instance reads the handed-over message only while events run, so the test waits
    // for it instead of checking at once.
    EXPECT_TRUE(processEventsUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{"reopen"});
  }
}

TEST(SingleInstanceTest, TheLockIsFreeAgainOnceTheFirstIsGone) {
  app();
  testing::TempDir dir;
  const auto folder = dir / "Parlune";
  {
    SingleInstance first(folder);
    ASSERT_EQ(first.claim(), Claim::primary);
    // A holder whose socket takes nothing: the later launch gives up instead of running beside it.
    std::filesystem::remove(first.socketPath());
    SingleInstance second(folder);
    // The 300 ms limit keeps the wait short. The lock is still held by first, so the result is
    // notAnswering rather than primary.
    EXPECT_EQ(second.claim("reopen", milliseconds(300)), Claim::notAnswering);
  }
  // first and second are destroyed at the end of the block above, which frees the lock. The new
  // primary also recreates the socket that was removed.
  SingleInstance next(folder);
  EXPECT_EQ(next.claim(), Claim::primary);
  EXPECT_TRUE(std::filesystem::exists(next.socketPath()));
}

TEST(SingleInstanceTest, WithoutAPrivateFolderTheGuardIsOff) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "";
  SingleInstance none(std::nullopt);
  EXPECT_EQ(none.claim(), Claim::unguarded);
  // A regular file where the folder should be cannot serve as the folder, so the claim reports
  // unguarded just as it does with no folder at all.
  SingleInstance blocked(dir / "file");
  EXPECT_EQ(blocked.claim(), Claim::unguarded);
}

}  // namespace
}  // namespace parlune
