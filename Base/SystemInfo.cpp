/*
 * Builds the one-line host description from kernel and system files under a root folder, and reads
 * this process's resident memory. readSetting and keyedValue do the file reading and line parsing
 * that the other readers share. System calls serve as fallbacks only when the root is "/".
 * SystemInfoReporter holds the single atomic flag that keeps the host line to one log entry per
 * process.
 */
#include "Base/SystemInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Base/AsciiText.hpp"
#include "Base/TextUnits.hpp"

namespace sonalith {
namespace SystemInfo {
namespace {

// A setting read from a kernel or system file: up to the first NUL, invalid UTF-8 repaired,
// trailing blanks and line feeds removed. Nothing when the file is missing or empty.
std::optional<std::string> readSetting(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // The round trip through ICU's UTF-16 replaces ill-formed bytes with replacement characters.
  text = fromUtf16(toUtf16(text));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  // A file that holds only blanks counts as missing.
  if (text.empty()) return std::nullopt;
  return text;
}

// Value of the first "key : value" line whose key is one of `keys`.
std::optional<std::string> keyedValue(std::string_view text, std::initializer_list<std::string_view> keys) {
  // The first line matching any of the keys wins, whatever the order of the keys. A line whose
  // value is empty is skipped. "model name\t: Foo CPU" gives "Foo CPU".
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = std::string(ascii::trimmed(std::string_view(line).substr(0, colon), " \t\r\n"));
    for (auto k : keys) {
      if (key == k) {
        std::string value = std::string(ascii::trimmed(std::string_view(line).substr(colon + 1), " \t\r\n"));
        if (!value.empty()) return value;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> prettyName(const std::filesystem::path& root) {
  auto text = readSetting(root / "etc/os-release");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // A prefix test: rfind anchored at position 0. The 12 below is the length of "PRETTY_NAME=".
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // Strips one pair of matching quotes, so PRETTY_NAME="Some OS" gives Some OS. A lone quote
    // character stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Chosen at compile time, so it names the build target, not the running kernel.
constexpr std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

}  // namespace

HostFacts readHostFacts(const std::filesystem::path& root) {
  HostFacts facts;
  // Only the literal root "/" may fall back to system calls. A test tree gets its values from its
  // files alone.
  const bool thisMachine = root == "/";

  std::optional<std::string> release = readSetting(root / "proc/sys/kernel/osrelease");
  if (!release && thisMachine) {
    utsname names{};
    if (::uname(&names) == 0) release = std::string(names.release);
  }
  facts.osVersion = release.value_or("unknown");
  if (auto pretty = prettyName(root)) facts.osVersion += " (" + *pretty + ")";

  facts.architecture = std::string(buildArchitecture());

  if (auto cpuinfo = readSetting(root / "proc/cpuinfo")) {
    facts.cpuBrand = keyedValue(*cpuinfo, {"model name"});
    // Asked only when there is no model name line. The first Hardware or Model line then names the
    // machine.
    if (!facts.cpuBrand) facts.hardwareModel = keyedValue(*cpuinfo, {"Hardware", "Model"});
  }
  // With neither found, the device-tree model is tried before the DMI product name.
  if (!facts.cpuBrand && !facts.hardwareModel) {
    facts.hardwareModel = readSetting(root / "sys/firmware/devicetree/base/model");
    if (!facts.hardwareModel) facts.hardwareModel = readSetting(root / "sys/devices/virtual/dmi/id/product_name");
  }

  // For other roots, both counts stay 0 and print as "0/0".
  if (thisMachine) {
    facts.activeProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = ::sysconf(_SC_NPROCESSORS_CONF);
  }

  if (auto meminfo = readSetting(root / "proc/meminfo")) {
    // MemTotal is given in kB, so 16384 kB becomes 16777216 bytes.
    if (auto total = statusFieldBytes(*meminfo, "MemTotal")) facts.physicalMemoryBytes = *total;
  }
  // Also used when MemTotal is missing or reads as zero.
  if (facts.physicalMemoryBytes == 0 && thisMachine) {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * pageSize;
  }
  return facts;
}

std::string formatMemory(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  static constexpr int decimals[] = {0, 1, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Divides until the value is below 1024 or the unit is PB. For example, 1572864 bytes is 1536
  // KB, which becomes 1.5 MB.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals[unit], value);
  std::string text(buffer);
  // Zeros are trimmed only after a decimal point, so "10" stays "10". With two decimals, "1.50"
  // becomes "1.5" and "2.00" becomes "2".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[unit];
}

std::string summary(const HostFacts& facts) {
  std::string line = "Linux " + facts.osVersion;
  line += ", arch=" + facts.architecture;
  // Uses the processor name first, then the machine model, then a fixed placeholder.
  line += ", chip=" + (facts.cpuBrand ? *facts.cpuBrand : facts.hardwareModel ? *facts.hardwareModel : "UnknownChip");
  line += ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.processors);
  line += ", mem=" + formatMemory(facts.physicalMemoryBytes);
  // readHostFacts never sets translated, so this part prints false unless a caller fills it in.
  line += std::string(", rosetta=") + (facts.translated ? "true" : "false");
  // A kernel text could carry a line feed; the host line stays one line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string summary() { return summary(readHostFacts()); }

// Forwards to the shared reporter, so every caller uses the same flag.
void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::optional<std::uint64_t> statusFieldBytes(std::string_view statusText, std::string_view field) {
  auto value = keyedValue(statusText, {field});
  if (!value) return std::nullopt;
  std::uint64_t number = 0;
  std::size_t i = 0;
  // Reads leading digits only. "12345 kB" gives 12345 here and 12641280 bytes below. A bare number
  // is taken as bytes, and any other unit or no digits gives none.
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    number = number * 10 + static_cast<std::uint64_t>((*value)[i] - '0');
  }
  if (i == 0) return std::nullopt;
  const std::string unit = std::string(ascii::trimmed(std::string_view(*value).substr(i), " \t\r\n"));
  if (unit == "kB") return number * 1024;
  if (unit.empty()) return number;
  return std::nullopt;
}

namespace {
std::optional<std::uint64_t> ownStatusField(std::string_view field) {
  // Always reads this process's own file, whatever root readHostFacts was given.
  auto status = readSetting("/proc/self/status");
  if (!status) return std::nullopt;
  return statusFieldBytes(*status, field);
}
}  // namespace

std::optional<std::uint64_t> currentResidentMemoryBytes() { return ownStatusField("VmRSS"); }
std::optional<std::uint64_t> peakResidentMemoryBytes() { return ownStatusField("VmHWM"); }

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
  // A function-local static, built once on first use even when callers arrive together.
  static SystemInfoReporter reporter;
  return reporter;
}

bool SystemInfoReporter::logOnce(const AppLogger& logger) {
  // Claimed before the line is built, so loads that start together log it once.
  if (didLog_.exchange(true)) return false;
  logger.info("Host environment: " + SystemInfo::summary());
  return true;
}

}  // namespace sonalith
