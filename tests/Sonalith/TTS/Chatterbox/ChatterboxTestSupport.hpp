#pragma once

// The generated Chatterbox repository (tools/make_chatterbox_models.py): served by the loopback
// hub or copied into a models root, and the reading of what its models echo into the samples.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace sonalith::testing {

inline constexpr const char* chatterboxHubRepo = "Corvanti/chatterbox-multilingual-coreml";

inline std::filesystem::path chatterboxHub() { return parlune::testing::testDataDir() / "chatterbox" / "hub"; }

inline void serveChatterbox(parlune::testing::TestHubServer& hub) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(chatterboxHub())) {
    if (!entry.is_regular_file()) continue;
    hub.setFile(chatterboxHubRepo, std::filesystem::relative(entry.path(), chatterboxHub()).generic_string(),
                parlune::testing::readFile(entry.path()));
  }
}

// The engine folder under `root`, as a completed download leaves it.
inline std::filesystem::path copyChatterbox(const std::filesystem::path& root) {
  const auto target = root / "chatterbox-multilingual";
  std::filesystem::create_directories(root);
  std::filesystem::copy(chatterboxHub(), target, std::filesystem::copy_options::recursive);
  return target;
}

// The speech tokens the vocoder wrote, one per two frames: the last sample of each token's
// second frame (the first frame of the first token is silenced, its second faded in to 1).
inline std::vector<int> echoedTokens(const std::vector<float>& samples) {
  std::vector<int> tokens;
  for (size_t k = 0; (2 * k + 2) * 480 <= samples.size(); ++k) {
    tokens.push_back(static_cast<int>(std::lround(samples[(2 * k + 1) * 480 + 479] * 8192.0)));
  }
  return tokens;
}

// What the generated models speak for the text ids (start and stop included): at step s the
// token (7 × id + s) mod 6561 of the id at position min(s / 2, N − 1), for s = 1 … 2N − 1.
inline std::vector<int> expectedTokens(const std::vector<int64_t>& textIds, int offset = 0) {
  std::vector<int> out;
  const int n = static_cast<int>(textIds.size());
  for (int s = 1; s <= 2 * n - 1; ++s) {
    const auto id = textIds[static_cast<size_t>(std::min(s / 2, n - 1))];
    out.push_back(static_cast<int>((7 * id + s) % 6561) + offset);
  }
  return out;
}

}  // namespace sonalith::testing
