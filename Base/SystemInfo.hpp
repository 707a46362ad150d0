#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Base/AppLogger.hpp"

namespace sonalith {

// One line describing the host for the logs, and the process's resident memory.
namespace SystemInfo {

// What the host line is made of.
struct HostFacts {
  std::string osVersion;                     // kernel release, with the distribution's name when known
  std::string architecture;                  // what this build runs on
  std::optional<std::string> cpuBrand;       // processor model name
  std::optional<std::string> hardwareModel;  // machine model, when the processor has no name
  long activeProcessors = 0;
  long processors = 0;
  std::uint64_t physicalMemoryBytes = 0;
  bool translated = false;  // never on Linux: there is no binary translation layer to ask
};

// Reads the facts below `root` ("/" for this machine; tests pass a folder tree of their own).
HostFacts readHostFacts(const std::filesystem::path& root = "/");

// "Linux <version>, arch=<arch>, chip=<chip>, cores=<active>/<all>, mem=<memory>, rosetta=<bool>".
std::string summary(const HostFacts& facts);
std::string summary();

// Byte count in binary units: "512 bytes", "3 KB", "1.5 MB", "15.52 GB".
std::string formatMemory(std::uint64_t bytes);

// Logs "Host environment: " and the host line once per process.
void logOnce(const AppLogger& logger);

std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// A "Name:   <n> kB" field of a /proc status text, in bytes.
std::optional<std::uint64_t> statusFieldBytes(std::string_view statusText, std::string_view field);

}  // namespace SystemInfo

// Remembers whether the host line was logged; `shared()` is the process's one instance.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  // Logs the line unless this reporter already did; true when it logged.
  bool logOnce(const AppLogger& logger);

 private:
  std::atomic<bool> didLog_{false};
};

}  // namespace sonalith
