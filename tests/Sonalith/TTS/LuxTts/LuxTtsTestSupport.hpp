#pragma once

// The generated LuxTTS repository (tools/make_luxtts_models.py): copied into a cache root or
// served by the loopback hub, and the reading of what its vocoders write per generated frame.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

inline constexpr const char* luxHubRepo = "Corvanti/luxtts-coreml";

inline std::filesystem::path luxData() { return parlune::testing::testDataDir() / "luxtts"; }
inline std::filesystem::path luxPrompt(const std::string& name) { return luxData() / "prompts" / name; }

// Copies the generated repository to `root`/luxtts and returns that folder.
inline std::filesystem::path copyLuxRepository(const std::filesystem::path& root) {
  const auto target = root / "luxtts";
  std::filesystem::create_directories(root);
  std::filesystem::copy(luxData() / "hub", target, std::filesystem::copy_options::recursive);
  return target;
}

inline void serveLuxRepository(parlune::testing::TestHubServer& hub) {
  const auto root = luxData() / "hub";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    hub.setFile(luxHubRepo, std::filesystem::relative(entry.path(), root).generic_string(),
                parlune::testing::readFile(entry.path()));
  }
}

// Generated frame j as its 512 samples carry it (each value / 2048 after the engine's ×10), read
// at the given output gain; the clipped samples are kept as they are, times `clippedGain`.
struct LuxFrame {
  int id = 0, pad = 0, position = 0, guidance = 0, mask = 0;
  float clippedHigh = 0, clippedLow = 0;
  // The clipped samples pass through the level restoration, so they match to float precision.
  bool operator==(const LuxFrame& o) const {
    return id == o.id && pad == o.pad && position == o.position && guidance == o.guidance && mask == o.mask &&
           std::abs(clippedHigh - o.clippedHigh) < 1e-5f && std::abs(clippedLow - o.clippedLow) < 1e-5f;
  }
};

inline std::ostream& operator<<(std::ostream& out, const LuxFrame& f) {
  return out << "{id " << f.id << ", pad " << f.pad << ", position " << f.position << ", guidance " << f.guidance
             << ", mask " << f.mask << ", clipped " << f.clippedHigh << "/" << f.clippedLow << "}";
}

inline int luxValue(const std::vector<float>& samples, size_t frame, int offset, float gain) {
  return static_cast<int>(std::lround(samples[frame * 512 + size_t(offset)] / gain * 2048.0f));
}

inline std::vector<LuxFrame> decodeLuxFrames(const std::vector<float>& samples, float gain = 1.0f,
                                             float clippedGain = 1.0f) {
  std::vector<LuxFrame> frames;
  for (size_t j = 0; j < samples.size() / 512; ++j) {
    LuxFrame f;
    f.id = luxValue(samples, j, 0, gain);
    f.pad = luxValue(samples, j, 1, gain);
    f.position = luxValue(samples, j, 2, gain);
    f.guidance = luxValue(samples, j, 3, gain);
    f.mask = luxValue(samples, j, 4, gain);
    f.clippedHigh = samples[j * 512 + 100] * clippedGain;
    f.clippedLow = samples[j * 512 + 101] * clippedGain;
    frames.push_back(f);
  }
  return frames;
}

}  // namespace sonalith::testing
