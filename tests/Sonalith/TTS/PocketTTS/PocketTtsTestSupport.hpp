#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "tests/support/Files.hpp"

namespace pocket_tts_testing {

inline std::filesystem::path testdata() { return std::filesystem::path(PARLUNE_TESTDATA_DIR) / "pocket-tts"; }

inline std::vector<uint8_t> modelBytes(const std::string& name) {
  const std::string bytes = parlune::testing::readFile(testdata() / "tokenizer" / name);
  return {bytes.begin(), bytes.end()};
}

// full.model: <unk>, <s>, </s>, the 256 byte pieces, U+2581 and every printable ASCII character at
// -1 each, "▁hello" -1.5, "▁the" -1.2, "▁dup" twice, "zzzz" -25.5.
inline sonalith::SentencePieceTokenizer tokenizer(const std::string& name = "full.model") {
  return sonalith::SentencePieceTokenizer(modelBytes(name));
}

inline constexpr int kBoundaryId = 259;
inline int byteId(uint8_t byte) { return 3 + byte; }
inline int characterId(char c) { return 260 + (c - 0x21); }

}  // namespace pocket_tts_testing
