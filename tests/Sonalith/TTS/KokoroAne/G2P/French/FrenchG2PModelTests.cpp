// The French front end with the fallback the Kokoro engine builds: the generated multilingual
// G2P pair through ONNX Runtime (it answers a word's ASCII letters upper-cased), asked once per
// word the lexicon lacks.
#include <gtest/gtest.h>

#include <atomic>

#include "Base/Environment.hpp"
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/French/FrenchTestSupport.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"

namespace {

using sonalith::FrenchG2P;
using sonalith::MultilingualG2PLanguage;
using sonalith::MultilingualG2PModel;

TEST(FrenchG2PModelTest, UnknownWordsGoThroughTheNeuralModelOnce) {
  sonalith::Environment::ScopedOverride noCI{{}};
  sonalith::testing::TestCache cache{"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"};
  MultilingualG2PModel model(cache.root());
  std::atomic<int> calls{0};
  FrenchG2P g2p(sonalith::testing::smallFrenchLexicon(), [&](const std::string& word) -> std::optional<std::string> {
    ++calls;
    const auto symbols = model.phonemize(word, MultilingualG2PLanguage::french);
    if (!symbols) return std::nullopt;
    std::string joined;
    for (const auto& s : *symbols) joined += s;
    return joined;
  });
  EXPECT_EQ(g2p.phonemize("Bonjour, le chat !"), "bɔ̃ʒˈuʁ, lə CHAT !");
  EXPECT_EQ(calls.load(), 1);
  // é passes the model unchanged and is no vowel of the rules, so no stress mark.
  EXPECT_EQ(g2p.phonemize("le chat bébé"), "lə CHAT BéBé");
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
