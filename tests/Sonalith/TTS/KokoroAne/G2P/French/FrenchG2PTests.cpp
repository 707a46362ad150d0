// The French front end with a recording fallback: who is asked, how often, what an error leaves
// behind, and the bounded cache.
#include <gtest/gtest.h>

#include <thread>

#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/French/FrenchTestSupport.hpp"

namespace {

using sonalith::FrenchG2P;
using sonalith::KokoroAneLexicon;
using sonalith::testing::RecordingFallback;
using sonalith::testing::smallFrenchLexicon;
using Words = std::vector<std::string>;

FrenchG2P::Fallback through(RecordingFallback& recording) {
  return [&recording](const std::string& word) { return recording(word); };
}

TEST(FrenchG2PTest, LettersOnlyWordsReachTheFallbackOncePerWord) {
  RecordingFallback fallback({{"chat", "ʃa"}, {"aujourd", "oʒuʁ"}, {"hui", "ɥi"}, {"homme", "ɔm"}});
  FrenchG2P g2p(KokoroAneLexicon::empty(), through(fallback));
  struct Step {
    const char* text;
    const char* expected;
    Words asked;
  } steps[] = {
      {"", "", {}},
      {"le chat, chat", "ʃˈa, ʃˈa", {"le", "chat"}},  // "le" unknown to an empty lexicon: asked, nothing
      {"chat le", "ʃˈa", {}},                          // both cached, the empty answer too
      {"xyz xyz", "", {"xyz"}},
      {"xyz", "", {}},
      // the whole word with its apostrophe is never asked; its parts are
      {"aujourd'hui", "oʒuʁyˈi", {"aujourd", "hui"}},
      // elision: only the word after the prefix
      {"l'homme", "lˈɔm", {"homme"}},
      {"d'arbres", "d", {"arbres"}},  // the prefix stays when the rest is unknown
      {"2024 _", "", {}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(g2p.phonemize(s.text), s.expected) << s.text;
    EXPECT_EQ(fallback.takeAsked(), s.asked) << s.text;
  }
}

TEST(FrenchG2PTest, LexiconWordsAreNotAsked) {
  RecordingFallback fallback({{"chat", "ʃa"}});
  FrenchG2P g2p(smallFrenchLexicon(), through(fallback));
  EXPECT_EQ(g2p.phonemize("Bonjour, les amis ! Le chat"), "bɔ̃ʒˈuʁ, lez amˈi ! lə ʃˈa");
  EXPECT_EQ(fallback.takeAsked(), (Words{"chat"}));
}

TEST(FrenchG2PTest, AFallbackErrorEndsTheCallAndKeepsEarlierAnswers) {
  RecordingFallback fallback({{"chat", "ʃa"}});
  FrenchG2P g2p(smallFrenchLexicon(), through(fallback));
  EXPECT_THROW(g2p.phonemize("chat boom chien"), std::runtime_error);
  EXPECT_EQ(fallback.takeAsked(), (Words{"chat", "boom"}));
  EXPECT_EQ(g2p.phonemize("le chat"), "lə ʃˈa");
  EXPECT_EQ(fallback.takeAsked(), Words{});
  EXPECT_EQ(g2p.cachedWordCount(), 1u);
}

TEST(FrenchG2PTest, TheCacheForgetsTheLeastRecentlyUsedWords) {
  RecordingFallback fallback;
  FrenchG2P g2p(smallFrenchLexicon(), through(fallback), 2);
  g2p.phonemize("aa bb");
  g2p.phonemize("aa");  // aa now the most recent
  g2p.phonemize("cc");  // bb goes
  EXPECT_EQ(fallback.takeAsked(), (Words{"aa", "bb", "cc"}));
  EXPECT_EQ(g2p.cachedWordCount(), 2u);
  g2p.phonemize("aa cc bb");
  EXPECT_EQ(fallback.takeAsked(), (Words{"bb"}));
  // One text with more unknown words than the cache holds still gets every answer.
  RecordingFallback answering({{"un", "œ̃"}, {"xa", "ksa"}, {"xb", "ksb"}, {"xc", "ksc"}});
  FrenchG2P small(KokoroAneLexicon::empty(), through(answering), 1);
  EXPECT_EQ(small.phonemize("xa xb xc"), "ksˈa ksb ksc");
}

TEST(FrenchG2PTest, OverlappingCallsEachGetTheirAnswers) {
  RecordingFallback fallback({{"chat", "ʃa"}, {"chien", "ʃjɛ̃"}});
  FrenchG2P g2p(smallFrenchLexicon(), through(fallback));
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = g2p.phonemize(i % 2 ? "le chat" : "le chien"); });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? "lə ʃˈa" : "lə ʃjˈɛ̃");
  const auto asked = fallback.takeAsked();
  EXPECT_GE(asked.size(), 2u);
  EXPECT_EQ(g2p.cachedWordCount(), 2u);
}

}  // namespace
