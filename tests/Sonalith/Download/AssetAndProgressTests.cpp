/*
 * Tests the single-asset downloader, the progress emitter and the ASR performance metrics record.
 * The asset tests build one descriptor for a file that the loopback hub serves in repository o/r,
 * then call AssetDownloader::ensure in file mode and in data mode. They check that skip avoids the
 * network, that an existing file is replaced, which statuses fail, and that a directory at the
 * destination survives. The emitter test follows one session to its finish and one to a failure,
 * and the metrics test checks the summary text and a JSON round trip.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Shared/ProgressEmitter.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"

namespace sonalith {
namespace {

namespace fs = std::filesystem;
using Fault = parlune::testing::TestHubServer::Fault;

class AssetTest : public testing::HubTest {
 protected:
  // Each test passes this to ensure: the name lexicon ends up in error messages, the URL is the
  // hub's resolve path for lex.txt on main, and the destination sits below the test's temporary
  // folder.
  AssetDownloader::Descriptor descriptor(bool skip, AssetDownloader::TransferMode mode) {
    return {"lexicon", hub.baseURL() + "/o/r/resolve/main/lex.txt", temp / "assets" / "lex.txt", skip, mode};
  }
};

TEST_F(AssetTest, SkipReplaceAndFailure) {
  hub.setFile("o/r", "lex.txt", "new");
  fs::create_directories(temp / "assets");
  // An empty file already sits at the destination. With skip set, ensure returns without making a
  // single request, even though the file is empty.
  std::ofstream(temp / "assets" / "lex.txt") << "";
  AssetDownloader::ensure(descriptor(true, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())),
                          HttpSession(), AppLogger("Test"));
  EXPECT_TRUE(hub.requests().empty());
  for (auto mode : {AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover()),
                    AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())}) {
    // Without skip, either mode replaces the existing file with the served content, and ensure
    // returns the path it wrote.
    auto path = AssetDownloader::ensure(descriptor(false, mode), HttpSession(), AppLogger("Test"));
    EXPECT_EQ(parlune::testing::readFile(path), "new");
  }
  // 404 and 304 throw an Error whose text names the status and the asset. 299 is accepted as a
  // success, so the writer runs and nothing reaches the catch.
  for (int status : {404, 304, 299}) {
    hub.addFaults("lex.txt", {Fault::httpStatus(status)});
    bool called = false;
    try {
      // The writer only records that it ran, so the flag shows whether a rejected response wrote
      // anything.
      AssetDownloader::ensure(descriptor(false, AssetDownloader::TransferMode::data([&](auto&&, auto&&) { called = true; })),
                              HttpSession(), AppLogger("Test"));
      EXPECT_EQ(status, 299);
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(std::string(e.what()), "Unexpected response (status " + std::to_string(status) + ") while downloading lexicon");
    }
    EXPECT_EQ(called, status == 299);
  }
}

TEST_F(AssetTest, FolderAtTheDestinationIsNeverRemoved) {
  hub.setFile("o/r", "lex.txt", "new");
  const auto destination = temp / "assets" / "lex.txt";
  // A folder holding a file stands where the asset should go.
  fs::create_directories(destination / "inner");
  std::ofstream(destination / "inner" / "keep.txt") << "mine";
  for (auto mode : {AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover()),
                    AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())}) {
    try {
      AssetDownloader::ensure(descriptor(false, mode), HttpSession(), AppLogger("Test"));
      ADD_FAILURE();
    } catch (const AssetDownloader::Error& e) {
      // Both modes refuse with the destinationIsDirectory kind and report the destination path,
      // and the folder's contents are left in place.
      EXPECT_EQ(e.kind(), AssetDownloader::Error::Kind::destinationIsDirectory);
      EXPECT_EQ(e.destination(), destination);
    }
    EXPECT_TRUE(fs::exists(destination / "inner" / "keep.txt"));
    // Nothing of the transfer is left beside the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp / "assets"), fs::directory_iterator{}), 1);
  }
}

TEST(ProgressEmitterTest, SessionLifecycle) {
  ProgressEmitter emitter;
  emitter.report(0.5);  // no session: nothing
  auto s = emitter.ensureSession();
  EXPECT_EQ(emitter.ensureSession(), s);
  emitter.report(1.7);
  emitter.report(-0.2);
  emitter.finishSession();
  emitter.finishSession();
  // The session starts at 0.0, and 1.7 and -0.2 are clamped to 1.0 and 0.0. The first finish adds
  // a final 1.0 and the second adds nothing, after which next() returns empty and the loop ends.
  std::vector<double> values;
  while (auto v = s->next()) values.push_back(*v);
  EXPECT_EQ(values, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));

  // A new session after the finished one. Failing it leaves the initial 0.0 to read, and then
  // next() rethrows the stored error.
  auto failed = emitter.ensureSession();
  emitter.failSession(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(failed->next(), 0.0);
  EXPECT_THROW(failed->next(), std::runtime_error);
}

TEST(PerformanceMetrics, SummaryAndJson) {
  // 0.1234 is printed with three decimals as 0.123s, 40 as 40.0x and 512 as 512.0 MB. The missing
  // GPU figure prints N/A as the last line and is left out of the JSON.
  ASRPerformanceMetrics m{0.1234, 0.2, 0.3, 0.6, 40, 512, std::nullopt};
  const auto s = m.summary();
  EXPECT_NE(s.find("- Preprocessor: 0.123s\n"), std::string::npos);
  EXPECT_NE(s.find("- RTFx: 40.0x real-time\n"), std::string::npos);
  EXPECT_NE(s.find("- Peak Memory: 512.0 MB\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("- GPU Utilization: N/A"));
  nlohmann::json j = m;
  EXPECT_FALSE(j.contains("gpuUtilization"));
  EXPECT_EQ(j.get<ASRPerformanceMetrics>(), m);
  // Decoding needs rtfx: without it, get throws instead of filling in a default.
  j.erase("rtfx");
  EXPECT_ANY_THROW(j.get<ASRPerformanceMetrics>());
}

}  // namespace
}  // namespace sonalith
