// The Kokoro English phonemizer over a small lexicon: punctuation, apostrophes, initialisms,
// possessives and compounds, with a recording fallback (which keys it got, in order) and with the
// generated neural G2P through ONNX Runtime.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Environment.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"

namespace {

using namespace sonalith;
using Pieces = std::vector<std::string>;

// Each call builds a fresh phonemizer, so no case sees state left by another. Keys in
// wordToPhonemes are lower case, and "ice-cream" is listed both whole and as its two parts.
KokoroAneEnglishPhonemizer phonemizer() {
  KokoroAneEnglishPhonemizer p;
  // "empty" maps to no phonemes; the "empty entry counts as none" case shows this is treated as a
  // missing entry and sent to the fallback.
  p.wordToPhonemes = {{"cat", {"k", "æ", "t"}},     {"dog", {"d", "ɔ", "ɡ"}},  {"boss", {"b", "ɔ", "s"}},
                      {"hello", {"h", "ə", "l", "oʊ"}}, {"world", {"w", "ɜ", "l", "d"}}, {"don't", {"d", "oʊ", "n", "t"}},
                      {"'twas", {"t", "w", "ʌ", "z"}}, {"ai", {"aɪ"}},            {"us", {"ʌ", "s"}},
                      {"nasa", {"n", "æ", "s", "ə"}}, {"empty", {}},              {"ice-cream", {"aɪ", "s", "k", "r", "i", "m"}},
                      {"ice", {"aɪ", "s"}},          {"cream", {"k", "r", "i", "m"}}};
  // Single capitals used when a word is spelled out, e.g. "ABC" becomes "eɪ bi si" from A, B and
  // C. "N", "A" and "S" also let "NAS" be spelled.
  p.caseSensitiveWordToPhonemes = {{"A", {"eɪ"}}, {"I", {"aɪ"}}, {"S", {"ɛ", "s"}}, {"U", {"j", "u"}},
                                   {"B", {"b", "i"}}, {"C", {"s", "i"}}, {"N", {"ɛ", "n"}}, {"X", {"ɛ", "k", "s"}}};
  // Only these marks survive. ";" is not listed, so "cat; dog" loses it and ";;" alone yields
  // nothing.
  p.allowedPunctuation = {",", "!", "(", ")", "'"};
  return p;
}

// The lambda captures this, so the Recorder must outlive the fallback it hands out; each use keeps
// both in one scope. It answers only "zork" and "mystery's" and returns nullopt for everything
// else.
struct Recorder {
  std::vector<std::string> keys;
  KokoroAneEnglishPhonemizer::Fallback fallback() {
    return [this](const std::string& key) -> std::optional<Pieces> {
      keys.push_back(key);
      if (key == "zork") return Pieces{"z", "ɔ", "r", "k"};
      if (key == "mystery's") return Pieces{"m", "ɪ", "s", "t", "r", "i", "z"};
      return std::nullopt;
    };
  }
};

TEST(KokoroAneEnglishPhonemizerTest, LexiconRulesAndFallbackKeys) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
    std::vector<std::string> keys;  // what the fallback was asked, in order
  } cases[] = {
      {"punctuation glues to the word before", "Hello, world!", "həloʊ, wɜld!", {}},
      {"leading punctuation is its own element", "(cat)", "( kæt)", {}},
      {"unknown punctuation is dropped", "cat; dog", "kæt dɔɡ", {}},
      {"curly apostrophe as ASCII", "don\u2019t", "doʊnt", {}},
      {"'Twas stays one token", "'Twas", "twʌz", {}},
      {"other leading apostrophe is separate", "'cat", "' kæt", {}},
      {"AI and US spelled even when listed", "AI US", "eɪ aɪ ju ɛs", {}},
      {"four capitals use the lexicon entry", "NASA", "næsə", {}},
      {"unlisted capitals are spelled", "ABC", "eɪ bi si", {}},
      {"six capitals never spelled", "ABCABC", "", {"abcabc"}},
      {"possessive of voiceless, voiced, sibilant", "cat's dog's boss's", "kæts dɔɡz bɔsᵻz", {}},
      {"plural possessive keeps the apostrophe", "dogs' cat", "' kæt", {"dogs"}},
      {"unknown possessive sends the whole key once", "mystery's", "mɪstriz", {"mystery's"}},
      {"listed compound splits into parts", "cat-dog", "kæt dɔɡ", {}},
      {"listed whole compound possessive", "ice-cream's", "aɪskrimz", {}},
      {"compound part via fallback", "cat-zork", "kæt zɔrk", {"zork"}},
      {"unresolved part sends the whole key", "cat-blorp", "", {"blorp", "catblorp"}},
      {"two hyphens make no call", "-- cat", "kæt", {}},
      {"empty entry counts as none", "empty", "", {"empty"}},
  };
  // A new Recorder per case keeps keys limited to that case's calls.
  for (const Case& c : cases) {
    Recorder recorder;
    std::string got;
    // Cases expecting "" are the ones where phonemize throws because nothing was produced, so got
    // stays empty. The keys asked before the throw are still compared; e.g. "ABCABC" asks
    // "abcabc", gets nullopt and throws.
    try {
      got = phonemizer().phonemize(c.text, recorder.fallback());
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), ZureriZizIduru::Kind::inputProcessingFailed) << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(recorder.keys, c.keys) << c.name;
  }
}

// "Cat" matches the "cat" entry despite its case, and "AI" takes its custom string instead of
// being spelled as it is in the first test.
TEST(KokoroAneEnglishPhonemizerTest, CustomLexiconWinsOverEverything) {
  KokoroAneEnglishPhonemizer p = phonemizer();
  p.customLexicon = {{"AI", "ˈeɪˈaɪ"}, {"cat", "KAT"}};
  Recorder recorder;
  EXPECT_EQ(p.phonemize("AI Cat", recorder.fallback()), "ˈeɪˈaɪ KAT");
}

// Warnings give only a word's length, never the word: "secretword" has 10 characters and
// "privateword" 11.
TEST(KokoroAneEnglishPhonemizerTest, FailuresNameTheInputAndLogNoWords) {
  sonalith::testing::LogCapture log("KokoroAneEnglishPhonemizer");
  Recorder recorder;
  auto message = [&](const char* text, const KokoroAneEnglishPhonemizer::Fallback& fallback) {
    try {
      phonemizer().phonemize(text, fallback);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(" \n\t ", recorder.fallback()), "KokoroAne input processing failed: (empty input)");
  EXPECT_EQ(message(";;", recorder.fallback()), "KokoroAne input processing failed: produced no phonemes for input ';;'");
  // Allowed punctuation alone is valid output, so ",!" returns itself while ";;" fails.
  EXPECT_EQ(phonemizer().phonemize(",!", recorder.fallback()), ",!");
  EXPECT_EQ(message("secretword", recorder.fallback()),
            "KokoroAne input processing failed: produced no phonemes for input 'secretword'");
  // A throwing fallback ends the call with its own exception unchanged. "cat" resolves from the
  // lexicon first, so only "privateword" reaches it.
  auto failing = [](const std::string&) -> std::optional<Pieces> { throw std::runtime_error("model broke"); };
  EXPECT_EQ(message("cat privateword", failing), "model broke");
  std::vector<std::string> warnings = log.warnings();
  // Exactly two warnings: the nil answer for "secretword" and the throw for "privateword".
  // Whitespace and ";;" fail without logging.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "G2P returned nil for a word of 10 characters \u2014 skipping");
  EXPECT_EQ(warnings[1], "G2P failed on a word of 11 characters: model broke");
}

TEST(KokoroAneEnglishPhonemizerTest, KeysAndTokens) {
  // The key is lower-cased, the hyphen and trailing period go and "'s" stays. A trailing curly
  // apostrophe is dropped while "é" is kept.
  EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey("Ice-Cream's."), "icecream's");
  EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey("Café\u2019"), "café");
  // "dogs'" splits into "dogs" and "'"; "'tis" stays whole; "'Tisk" splits into "'" and "Tisk".
  EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords("don't stop, dogs' 'tis 'Tisk"),
            (std::vector<std::string>{"don't", "stop", ",", "dogs", "'", "'tis", "'", "Tisk"}));
}

TEST(KokoroAneEnglishPhonemizerTest, GeneratedNeuralG2PAsFallback) {
  Environment::ScopedOverride noCI{{}};
  sonalith::testing::TestCache cache{"g2p_vocab.json", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"};
  G2PModel model(cache.root());
  KokoroAneEnglishPhonemizer p;
  p.caseSensitiveWordToPhonemes = {{"A", {"eɪ"}}};
  p.wordToPhonemes = {{"dog", {"d", "ɔ", "ɡ"}}};
  auto fallback = [&](const std::string& key) { return model.phonemize(key); };
  // Only "dog" is in the lexicon, so "box" and "cat" come from the model. The comma is dropped
  // because allowedPunctuation is empty here.
  EXPECT_EQ(p.phonemize("Dog box, cat", fallback), "dɔɡ bɒks kæt");
}

}  // namespace
