/*
 * Tests the host description. readHostFacts reads the kernel release, OS name, CPU model and total
 * memory from files under a root folder, so a temporary tree can be used in place of the real
 * root, and summary formats those facts as one line. Other tests cover memory formatting,
 * status-field parsing and resident memory. The last test checks that the reporter logs the host
 * once even when callers arrive together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "Base/SystemInfo.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using parlune::testing::writeFile;

TEST(SystemInfoTest, HostLineFromAFolderTree) {
  parlune::testing::TempDir root;
  writeFile(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  writeFile(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  writeFile(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU @ 3.00GHz\n\nprocessor\t: 1\n");
  writeFile(root / "proc/meminfo", "MemTotal:       16252928 kB\nMemFree:         1000 kB\n");
  SystemInfo::HostFacts facts = SystemInfo::readHostFacts(root.path());
  // The release loses its newline and is followed by PRETTY_NAME in parentheses; NAME is not used.
  EXPECT_EQ(facts.osVersion, "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))");
  // The brand comes from the model name line.
  EXPECT_EQ(facts.cpuBrand, "Example CPU @ 3.00GHz");
  // MemTotal is given in kB and converted at 1024 bytes each.
  EXPECT_EQ(facts.physicalMemoryBytes, 16252928ull * 1024);
  facts.activeProcessors = 6;
  facts.processors = 8;
  facts.architecture = "x86_64";
  // cores shows active/total. 16252928 kB divided by 1048576 is exactly 15.5, shown as GB in
  // 1024-based units.
  EXPECT_EQ(SystemInfo::summary(facts),
            "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm)), arch=x86_64, chip=Example CPU @ 3.00GHz, "
            "cores=6/8, mem=15.5 GB, rosetta=false");
}

TEST(SystemInfoTest, ChipFallsBackToHardwareModelThenUnknown) {
  parlune::testing::TempDir root;
  writeFile(root / "proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  // The model file ends in a zero byte, which must be dropped.
  writeFile(root / "sys/firmware/devicetree/base/model", std::string("Example Board Rev 1.2\0", 22));
  auto facts = SystemInfo::readHostFacts(root.path());
  // Without a model name line there is no brand, so the summary uses the hardware model.
  EXPECT_EQ(facts.cpuBrand, std::nullopt);
  EXPECT_EQ(facts.hardwareModel, "Example Board Rev 1.2");
  EXPECT_NE(SystemInfo::summary(facts).find(", chip=Example Board Rev 1.2, "), std::string::npos);

  parlune::testing::TempDir empty;
  auto bare = SystemInfo::readHostFacts(empty.path());
  const std::string line = SystemInfo::summary(bare);
  // With neither brand nor model the chip is UnknownChip, and rosetta is false here as well.
  EXPECT_NE(line.find(", chip=UnknownChip, "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(", rosetta=false")) << line;
}

TEST(SystemInfoTest, ThisMachinesLineIsOneLine) {
  const std::string line = SystemInfo::summary();
  EXPECT_TRUE(line.starts_with("Linux ")) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  for (const char* field : {", arch=", ", chip=", ", cores=", ", mem=", ", rosetta=false"}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
}

// Values below 1024 are bytes, with the singular for 1. Above that, each unit is 1024 times the
// last, with one decimal that is dropped when it is zero: 1536 KiB gives 1.5 MB, and 16 GiB plus
// 512 MiB gives 16.5 GB.
TEST(SystemInfoTest, MemoryFormatting) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1, "1 byte"},
               {1023, "1023 bytes"},    {1024, "1 KB"},
               {1536 * 1024, "1.5 MB"}, {16ull << 30, "16 GB"},
               {(16ull << 30) + (1ull << 29), "16.5 GB"}};
  for (const Case& c : cases) EXPECT_EQ(SystemInfo::formatMemory(c.bytes), c.text) << c.bytes;
}

TEST(SystemInfoTest, ResidentMemory) {
  // Only the named field counts, and 1000 kB gives 1024000 bytes. An empty value, a unit other
  // than kB, or an absent field gives nullopt.
  EXPECT_EQ(SystemInfo::statusFieldBytes("Name:\tx\nVmHWM:\t    2096 kB\nVmRSS:\t  1000 kB\n", "VmRSS"), 1000u * 1024);
  EXPECT_EQ(SystemInfo::statusFieldBytes("VmRSS:\t\n", "VmRSS"), std::nullopt);
  EXPECT_EQ(SystemInfo::statusFieldBytes("VmRSS: 5 MB\n", "VmRSS"), std::nullopt);
  EXPECT_EQ(SystemInfo::statusFieldBytes("", "VmRSS"), std::nullopt);

  const auto current = SystemInfo::currentResidentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current);
  ASSERT_TRUE(peak);
  EXPECT_GT(*current, 0u);
  EXPECT_GE(*peak, *current);  // read after, and the peak never falls
}

TEST(SystemInfoTest, LoadsStartingTogetherLogTheHostOnce) {
  SystemInfoReporter reporter;
  const AppLogger logger("SystemInfoTest");
  std::atomic<int> logged{0};
  {
    // jthreads join when the block ends, so all eight calls finish before the count is read.
    std::vector<std::jthread> loads;
    for (int i = 0; i < 8; ++i) {
      loads.emplace_back([&] {
        if (reporter.logOnce(logger)) ++logged;
      });
    }
  }
  // Exactly one of eight calls made together reports logging, and any later call returns false.
  EXPECT_EQ(logged.load(), 1);
  EXPECT_FALSE(reporter.logOnce(logger));
}

}  // namespace
}  // namespace sonalith
