#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The StyleTTS2 symbol table: pad, punctuation, Latin letters and IPA, 177 symbols whose position
// is the token id the text models take. A symbol is one character (grapheme cluster) compared
// canonically, so a decomposed "ç" finds the precomposed one. Built once; safe from any thread.
struct StyleTTS2TextCleaner {
  static constexpr std::string_view padSymbol = "$";
  static constexpr std::string_view punctuation = ";:,.!?¡¿—…\"«»“” ";
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view ipaLetters =
      "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
      "'\u0329'\u1D7B";

  // padSymbol, then the characters of punctuation, letters and ipaLetters in order.
  static const std::vector<std::string>& symbols();
  // Each symbol (NFC) to its id.
  static const std::unordered_map<std::string, int32_t>& dictionary();
  static int32_t vocabularySize();

  // The id of every character the table holds, in order, after the pad id 0 when asked; other
  // characters are dropped without a trace.
  static std::vector<int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace sonalith
