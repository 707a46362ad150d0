#pragma once

#include <filesystem>
#include <memory>

#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith::testing {

inline std::filesystem::path japaneseData() { return parlune::testing::testDataDir() / "japanese"; }

// The fixture dictionary, loaded once for the whole binary.
inline std::shared_ptr<const JapaneseMecabDictionary> smallDictionary() {
  static const auto dictionary = std::make_shared<const JapaneseMecabDictionary>(japaneseData() / "small");
  return dictionary;
}

}  // namespace sonalith::testing
