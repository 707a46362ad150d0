/*
 * Turns Japanese text into a spaced phoneme string. normalized folds the text and rewrites written
 * numbers as kanji numerals, keeping the byte span of each. The tokenizer splits that same text,
 * numbersRead merges number words and their counters into single words with hiragana readings, and
 * romajiTokens groups runs found in the word list and maps each group through the kana table and
 * singleMapping while placing spaces. phonemize then collapses spaces, swaps parentheses for
 * guillemets and tidies spaces around the glottal stop. The only shared state is the set of
 * function-local static tables, built on first use.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

namespace sonalith {

namespace {

// Keys are one hiragana scalar or a base kana followed by a small one; punctuation maps to Latin
// marks, and the combining voicing marks map to nothing. The function-local static is built once,
// on the first call.
const std::unordered_map<std::u32string, std::string>& kanaTable() {
  static const std::unordered_map<std::u32string, std::string> table{
      {U"ぁ", "a"},
      {U"あ", "a"},
      {U"ぃ", "i"},
      {U"い", "i"},
      {U"ぅ", "ɯ"},
      {U"う", "ɯ"},
      {U"ぇ", "e"},
      {U"え", "e"},
      {U"ぉ", "o"},
      {U"お", "o"},
      {U"か", "ka"},
      {U"が", "ɡa"},
      {U"き", "kʲi"},
      {U"ぎ", "ɡʲi"},
      {U"く", "kɯ"},
      {U"ぐ", "ɡɯ"},
      {U"け", "ke"},
      {U"げ", "ɡe"},
      {U"こ", "ko"},
      {U"ご", "ɡo"},
      {U"さ", "sa"},
      {U"ざ", "ʣa"},
      {U"し", "ɕi"},
      {U"じ", "ʥi"},
      {U"す", "sɨ"},
      {U"ず", "zɨ"},
      {U"せ", "se"},
      {U"ぜ", "ʣe"},
      {U"そ", "so"},
      {U"ぞ", "ʣo"},
      {U"た", "ta"},
      {U"だ", "da"},
      {U"ち", "ʨi"},
      {U"ぢ", "ʥi"},
      {U"つ", "ʦɨ"},
      {U"づ", "zɨ"},
      {U"て", "te"},
      {U"で", "de"},
      {U"と", "to"},
      {U"ど", "do"},
      {U"な", "na"},
      {U"に", "ɲi"},
      {U"ぬ", "nɯ"},
      {U"ね", "ne"},
      {U"の", "no"},
      {U"は", "ha"},
      {U"ば", "ba"},
      {U"ぱ", "pa"},
      {U"ひ", "çi"},
      {U"び", "bʲi"},
      {U"ぴ", "pʲi"},
      {U"ふ", "ɸɯ"},
      {U"ぶ", "bɯ"},
      {U"ぷ", "pɯ"},
      {U"へ", "he"},
      {U"べ", "be"},
      {U"ぺ", "pe"},
      {U"ほ", "ho"},
      {U"ぼ", "bo"},
      {U"ぽ", "po"},
      {U"ま", "ma"},
      {U"み", "mʲi"},
      {U"む", "mɯ"},
      {U"め", "me"},
      {U"も", "mo"},
      {U"ゃ", "ja"},
      {U"や", "ja"},
      {U"ゅ", "jɯ"},
      {U"ゆ", "jɯ"},
      {U"ょ", "jo"},
      {U"よ", "jo"},
      {U"ら", "ɾa"},
      {U"り", "ɾʲi"},
      {U"る", "ɾɯ"},
      {U"れ", "ɾe"},
      {U"ろ", "ɾo"},
      {U"ゎ", "βa"},
      {U"わ", "βa"},
      {U"ゐ", "i"},
      {U"ゑ", "e"},
      {U"を", "o"},
      {U"ゔ", "vɯ"},
      {U"ゕ", "ka"},
      {U"ゖ", "ke"},
      {U"ヷ", "va"},
      {U"ヸ", "vʲi"},
      {U"ヹ", "ve"},
      {U"ヺ", "vo"},
      {U"いぇ", "je"},
      {U"うぃ", "βi"},
      {U"うぇ", "βe"},
      {U"うぉ", "βo"},
      {U"きぇ", "kʲe"},
      {U"きゃ", "kʲa"},
      {U"きゅ", "kʲɨ"},
      {U"きょ", "kʲo"},
      {U"ぎゃ", "ɡʲa"},
      {U"ぎゅ", "ɡʲɨ"},
      {U"ぎょ", "ɡʲo"},
      {U"くぁ", "kᵝa"},
      {U"くぃ", "kᵝi"},
      {U"くぇ", "kᵝe"},
      {U"くぉ", "kᵝo"},
      {U"ぐぁ", "ɡᵝa"},
      {U"ぐぃ", "ɡᵝi"},
      {U"ぐぇ", "ɡᵝe"},
      {U"ぐぉ", "ɡᵝo"},
      {U"しぇ", "ɕe"},
      {U"しゃ", "ɕa"},
      {U"しゅ", "ɕɨ"},
      {U"しょ", "ɕo"},
      {U"じぇ", "ʥe"},
      {U"じゃ", "ʥa"},
      {U"じゅ", "ʥɨ"},
      {U"じょ", "ʥo"},
      {U"ちぇ", "ʨe"},
      {U"ちゃ", "ʨa"},
      {U"ちゅ", "ʨɨ"},
      {U"ちょ", "ʨo"},
      {U"ぢゃ", "ʥa"},
      {U"ぢゅ", "ʥɨ"},
      {U"ぢょ", "ʥo"},
      {U"つぁ", "ʦa"},
      {U"つぃ", "ʦʲi"},
      {U"つぇ", "ʦe"},
      {U"つぉ", "ʦo"},
      {U"てぃ", "tʲi"},
      {U"てゅ", "tʲɨ"},
      {U"でぃ", "dʲi"},
      {U"でゅ", "dʲɨ"},
      {U"とぅ", "tɯ"},
      {U"どぅ", "dɯ"},
      {U"にぇ", "ɲe"},
      {U"にゃ", "ɲa"},
      {U"にゅ", "ɲɨ"},
      {U"にょ", "ɲo"},
      {U"ひぇ", "çe"},
      {U"ひゃ", "ça"},
      {U"ひゅ", "çɨ"},
      {U"ひょ", "ço"},
      {U"びゃ", "bʲa"},
      {U"びゅ", "bʲɨ"},
      {U"びょ", "bʲo"},
      {U"ぴゃ", "pʲa"},
      {U"ぴゅ", "pʲɨ"},
      {U"ぴょ", "pʲo"},
      {U"ふぁ", "ɸa"},
      {U"ふぃ", "ɸʲi"},
      {U"ふぇ", "ɸe"},
      {U"ふぉ", "ɸo"},
      {U"ふゅ", "ɸʲɨ"},
      {U"ふょ", "ɸʲo"},
      {U"みゃ", "mʲa"},
      {U"みゅ", "mʲɨ"},
      {U"みょ", "mʲo"},
      {U"りゃ", "ɾʲa"},
      {U"りゅ", "ɾʲɨ"},
      {U"りょ", "ɾʲo"},
      {U"ゔぁ", "va"},
      {U"ゔぃ", "vʲi"},
      {U"ゔぇ", "ve"},
      {U"ゔぉ", "vo"},
      {U"ゔゅ", "bʲɨ"},
      {U"ゔょ", "bʲo"},
      {U"。", "."},
      {U"、", ","},
      {U"？", "?"},
      {U"！", "!"},
      {U"「", "“"},
      {U"」", "”"},
      {U"『", "“"},
      {U"』", "”"},
      {U"：", ":"},
      {U"；", ";"},
      {U"（", "("},
      {U"）", ")"},
      {U"《", "("},
      {U"》", ")"},
      {U"【", "["},
      {U"】", "]"},
      {U"・", " "},
      {U"，", ","},
      {U"～", "—"},
      {U"〜", "—"},
      {U"—", "—"},
      {U"«", "“"},
      {U"»", "”"},
      {U"\u309A", ""},
      {U"\u3099", ""}
};
  return table;
}

// Returns a pointer into the static table, so it stays valid for the whole run; nullptr when the
// key is absent. Each call builds a temporary key string.
const std::string* kanaEntry(std::u32string_view key) {
  const auto& table = kanaTable();
  const auto it = table.find(std::u32string(key));
  return it == table.end() ? nullptr : &it->second;
}

const std::string* kanaEntry(char32_t c) { return kanaEntry(std::u32string_view(&c, 1)); }

// Looks up a two-scalar key, for example き followed by ゃ gives "kʲa".
const std::string* kanaPair(char32_t a, char32_t b) {
  const char32_t pair[2] = {a, b};
  return kanaEntry(std::u32string_view(pair, 2));
}

// Only small ya, yu, yo and the small vowels count here; small っ and ゎ do not.
bool isSutegana(char32_t c) {
  return c == U'ゃ' || c == U'ゅ' || c == U'ょ' || c == U'ぁ' || c == U'ぃ' || c == U'ぅ' || c == U'ぇ' || c == U'ぉ';
}

// The two strings are parallel by index, so か at index 0 gives が. Kana outside the k, s, t and h
// rows give nullopt.
std::optional<char32_t> addDakuten(char32_t c) {
  static constexpr std::u32string_view plain = U"かきくけこさしすせそたちつてとはひふへほ";
  static constexpr std::u32string_view voiced = U"がぎぐげござじずぜぞだぢづでどばびぶべぼ";
  const auto at = plain.find(c);
  if (at == std::u32string_view::npos) return std::nullopt;
  return voiced[at];
}

// The last scalar of an entry is dropped before a following sutegana's entry ("み"+"ぇ" gives "mʲe").
std::string withoutLastScalar(const std::string& s) {
  auto u = scalars(s);
  if (!u.empty()) u.pop_back();
  return fromScalars(u);
}

// The order of the checks matters. For "きゃ", き sees that it pairs with the next scalar and emits
// nothing, then ゃ pairs with its previous scalar and emits "kʲa". For "みぇ", which has no pair
// entry, み drops its last scalar and appends ぇ's reading ("mʲ" + "e"), and ぇ then emits nothing
// because it is a lone sutegana.
std::string singleMapping(std::optional<char32_t> previous, char32_t current, std::optional<char32_t> next) {
  switch (current) {
    // Gives back the previous kana scalar as text, not its reading.
    case U'ゝ':
    case U'ヽ': return previous ? fromScalars(std::u32string(1, *previous)) : std::string();
    // Gives the reading of the voiced form of the previous kana, for example "ɡa" after か; a
    // previous kana that has no voiced form gives nothing.
    case U'ゞ':
    case U'ヾ': {
      if (!previous) return "";
      const auto voicedForm = addDakuten(*previous);
      const std::string* e = voicedForm ? kanaEntry(*voicedForm) : nullptr;
      return e ? *e : std::string();
    }
    case U'〃':
    case U'々': return "";
    default: break;
  }
  // A pair with the previous scalar comes first, since the first half of the pair emitted nothing.
  if (previous) {
    if (const auto* e = kanaPair(*previous, current)) return *e;
  }
  if (next) {
    if (kanaPair(current, *next)) return "";
    if (isSutegana(*next)) {
      // A っ before a small kana emits nothing, and the small kana then supplies the sound.
      if (current == U'っ') return "";
      const auto* here = kanaEntry(current);
      const auto* after = kanaEntry(*next);
      return (here ? withoutLastScalar(*here) : std::string()) + (after ? *after : std::string());
    }
  }
  // A small kana reaches this point only when it is not the second half of a known pair, and its
  // sound was already added by the scalar before it.
  if (isSutegana(current)) return "";
  if (current == U'ー') return "\u02D0";
  if (current == U'っ') return "\u0294";
  // Assimilates to the first scalar of the next kana's own entry: "m" before "ma", "ŋ" before
  // "ka", "ɲ" before "ʨi", "n" before "ta". Before a vowel, s, h or at the end of the word it
  // gives ɴ.
  if (current == U'ん') {
    const std::string* e = next ? kanaEntry(*next) : nullptr;
    if (e && !e->empty()) {
      const char32_t f = scalars(*e).front();
      if (f == U'm' || f == U'p' || f == U'b') return "m";
      if (f == U'k' || f == U'ɡ') return "ŋ";
      if (f == U'ɲ' || f == U'ʨ' || f == U'ʥ') return "ɲ";
      if (f == U'n' || f == U't' || f == U'd' || f == U'ɾ' || f == U'z') return "n";
    }
    return "\u0274";
  }
  const auto* e = kanaEntry(current);
  return e ? *e : std::string();
}

// Katakana U+30A1–U+30F6 lie 0x60 above their hiragana. ヷ–ヺ, ー and the iteration marks fall
// outside that range and stay as they are, which is why the table and singleMapping list them in
// katakana.
std::u32string katakanaToHiragana(std::string_view text) {
  auto u = scalars(text);
  for (auto& c : u) {
    if (c >= 0x30A1 && c <= 0x30F6) c -= 0x60;
  }
  return u;
}

bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A number the text wrote in digits, at [begin, end) of the normalized text, where it now stands in
// kanji numerals.
struct WrittenNumber {
  // Byte offsets into NormalizedText::text. The span covers 点 and any decimal digits but not a
  // following パーセント.
  std::size_t begin = 0, end = 0;
  // whole holds the digits with grouping commas removed, and decimals holds the digits after the
  // point.
  std::string whole, decimals;
  bool hasDecimals = false;
};

struct NormalizedText {
  std::string text;
  // Entries are appended as the text is written, so they are ordered by begin; numbersRead walks
  // them with a single forward iterator.
  std::vector<WrittenNumber> numbers;
};

NormalizedText normalized(std::string_view text) {
  // Small katakana extension letters become the full-size letter at the same index, ahead of NFKC.
  static const std::u32string_view extensions = U"ㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿ";
  static const std::u32string_view ordinary = U"クシストヌハヒフヘホムラリルレロ";
  const auto in = scalars(text);
  std::u32string mapped;
  mapped.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    // A wave dash before a digit is a range, so "5〜10" is read 5から10. isDecimalDigit accepts
    // full-width digits, which NFKC has not folded yet.
    if ((c == U'〜' || c == U'～') && i + 1 < in.size() && JapaneseCutlet::isDecimalDigit(in[i + 1])) {
      mapped += U"から";
    } else if (const auto at = extensions.find(c); at != std::u32string_view::npos) {
      mapped.push_back(ordinary[at]);
    } else {
      mapped.push_back(c);
    }
  }
  // NFKC folds full-width digits and signs to ASCII, so the digit scan below only has to deal with
  // '0'–'9'.
  const std::string composed = nfkc(fromScalars(mapped));
  // Digits become kanji numerals, so that the tokenizer reads the counters after them as counters
  // (年, 月, 日, 円 …); "1,000" is one number, "3.14" a number with its decimals read one by one.
  // The signs are said as words: a minus before a number (not between two, as in 5-10) is
  // マイナス, a percent after one パーセント, and a clock time 3:30 is 三時三十分.
  const auto isDigit = [&](std::size_t i) { return i < composed.size() && composed[i] >= '0' && composed[i] <= '9'; };
  // Casting to unsigned char keeps std::isalnum defined for the lead bytes of UTF-8 sequences,
  // which fail the < 0x80 test anyway.
  const auto isAsciiAlnum = [&](std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(composed[i]);
    return c < 0x80 && std::isalnum(c);
  };
  NormalizedText result;
  std::string& out = result.text;
  // Reserved as an estimate, since each kanji numeral is three bytes in UTF-8.
  out.reserve(composed.size() * 3);
  // Writes the kanji for a digit string and records its byte span, so the tokenizer's words can
  // later be matched back to the digits.
  const auto writeWhole = [&](std::string_view digits) {
    WrittenNumber number;
    number.begin = out.size();
    number.whole = digits;
    out += JapaneseNumberReader::kanji(number.whole);
    number.end = out.size();
    result.numbers.push_back(std::move(number));
  };
  static constexpr std::string_view minus = "\u2212";
  for (std::size_t i = 0; i < composed.size();) {
    if (!isDigit(i)) {
      // A hyphen is one byte and U+2212 is its UTF-8 length; any other byte gives 0.
      const std::size_t signLength = composed[i] == '-'                                  ? 1
                                     : composed.compare(i, minus.size(), minus) == 0 ? minus.size()
                                                                                     : 0;
      // "-5" becomes マイナス五, but in "5-10" the hyphen follows a digit and is copied unchanged.
      if (signLength > 0 && isDigit(i + signLength) && (i == 0 || !isAsciiAlnum(i - 1))) {
        out += "マイナス";
        i += signLength;
        continue;
      }
      // A non-digit byte is copied on its own, so multi-byte characters pass through one byte at a
      // time.
      out += composed[i++];
      continue;
    }
    if (i == 0 || !isAsciiAlnum(i - 1)) {
      // h:mm or h:mm:ss, within a day.
      std::size_t hourEnd = i;
      while (isDigit(hourEnd) && hourEnd - i < 3) ++hourEnd;
      // Accepts a colon followed by two digits whose first is below 6, that is 00–59.
      const auto twoDigits = [&](std::size_t at) {
        return at < composed.size() && composed[at] == ':' && isDigit(at + 1) && isDigit(at + 2) &&
               composed[at + 1] < '6';
      };
      // For "3:30": hourEnd is 1, the hour is 3 and there are no seconds, so end is 4 and the text
      // becomes 三時三十分. "12:00" gives just 十二時.
      if (hourEnd - i <= 2 && twoDigits(hourEnd) && std::stoi(composed.substr(i, hourEnd - i)) <= 24) {
        const bool seconds = twoDigits(hourEnd + 3);
        const std::size_t end = hourEnd + (seconds ? 6 : 3);
        // A digit or a further colon after the match, as in "1:23:4", rejects the time, and the
        // digits are read as ordinary numbers.
        if (!isDigit(end) && !(end < composed.size() && composed[end] == ':')) {
          writeWhole(composed.substr(i, hourEnd - i));
          out += "時";
          const std::string minutes = composed.substr(hourEnd + 1, 2);
          if (minutes != "00" || seconds) {
            writeWhole(minutes);
            out += "分";
          }
          if (seconds) {
            writeWhole(composed.substr(hourEnd + 4, 2));
            out += "秒";
          }
          i = end;
          continue;
        }
      }
    }
    std::string whole;
    // A comma joins only when exactly three digits follow it: "1,000" gives whole "1000", while
    // "1,00" stops at the comma.
    while (isDigit(i) || (composed[i] == ',' && isDigit(i + 1) && isDigit(i + 2) && isDigit(i + 3) && !isDigit(i + 4))) {
      if (composed[i] != ',') whole += composed[i];
      ++i;
    }
    writeWhole(whole);
    WrittenNumber& number = result.numbers.back();
    // "3.14" becomes 三点一四, with decimals "14" and hasDecimals set; the span is then extended over
    // the decimal digits.
    if (i + 1 < composed.size() && composed[i] == '.' && isDigit(i + 1)) {
      out += "点";
      number.hasDecimals = true;
      static constexpr std::array<std::string_view, 10> digits{"〇", "一", "二", "三", "四",
                                                               "五", "六", "七", "八", "九"};
      for (++i; isDigit(i); ++i) {
        out += digits[static_cast<std::size_t>(composed[i] - '0')];
        number.decimals += composed[i];
      }
    }
    number.end = out.size();
    // A percent sign after a number becomes パーセント, outside the recorded span.
    if (i < composed.size() && composed[i] == '%') {
      out += "パーセント";
      ++i;
    }
  }
  return result;
}

// The readings a dictionary gives each kanji numeral on its own or with a sound change; 〇 also
// as the symbol it is.
bool readsAsNumerals(std::u32string_view surface, std::u32string_view reading) {
  // Consumes one kanji per step and backtracks through its listed readings. 三百 with サンビャク matches
  // サン, then ビャク, leaving both empty, so it is true. 一 with ヒトツ matches no option, so it is false.
  if (surface.empty()) return reading.empty();
  static const std::unordered_map<char32_t, std::vector<std::u32string_view>> readings{
      {U'〇', {U"レイ", U"ゼロ", U"マル", U"〇"}}, {U'一', {U"イチ", U"イッ"}}, {U'二', {U"ニ"}},
      {U'三', {U"サン"}}, {U'四', {U"ヨン", U"ヨ", U"シ"}}, {U'五', {U"ゴ"}}, {U'六', {U"ロク", U"ロッ"}},
      {U'七', {U"ナナ", U"シチ"}}, {U'八', {U"ハチ", U"ハッ"}}, {U'九', {U"キュウ", U"キュー", U"ク"}},
      {U'十', {U"ジュウ", U"ジュー", U"ジュッ", U"ジッ"}}, {U'百', {U"ヒャク", U"ビャク", U"ピャク", U"ヒャッ", U"ピャッ"}},
      {U'千', {U"セン", U"ゼン"}}, {U'万', {U"マン"}}, {U'億', {U"オク"}}, {U'兆', {U"チョウ", U"チョー"}}};
  const auto it = readings.find(surface.front());
  if (it == readings.end()) return false;
  for (const std::u32string_view option : it->second) {
    if (reading.starts_with(option) && readsAsNumerals(surface.substr(1), reading.substr(option.size()))) return true;
  }
  return false;
}

// A word of kanji numerals that the dictionary reads as numerals (not the ヒト of 一つ).
bool isNumeralWord(const JapaneseTokenizer::Word& w) {
  // Tries the pronunciation first, then the kana reading.
  if (w.isUnknown) return false;
  const auto surface = scalars(w.surface);
  return readsAsNumerals(surface, scalars(w.pron)) || readsAsNumerals(surface, scalars(w.kana));
}

// The reading falls back from pron to kana to the surface. Only unknown words whose charType is
// not 7 keep their charType; every other word gets 6, which romajiWord reads through the kana
// table.
JapaneseCutlet::Word plainWord(const JapaneseTokenizer::Word& w) {
  const std::string& reading = !w.pron.empty() ? w.pron : !w.kana.empty() ? w.kana : w.surface;
  const int charType = w.isUnknown && w.charType != 7 ? w.charType : 6;
  return {w.surface, fromScalars(katakanaToHiragana(reading)), charType};
}

// A number's kana as the dictionary writes pronunciations: the う that lengthens an o or a u is ー
// (じゅう as じゅー, ちょう as ちょー). An お stays: in ごおく it begins a word of its own.
std::string pronounced(std::string_view kana) {
  static constexpr std::u32string_view lengthened = U"うくぐすずつづぬふぶぷむゆゅるおこごそぞとどのほぼぽもよょろを";
  auto u = scalars(kana);
  // Starts at 1, so a leading う stays, and it tests the previous scalar after any earlier
  // replacement.
  for (std::size_t i = 1; i < u.size(); ++i) {
    if (u[i] == U'う' && lengthened.find(u[i - 1]) != std::u32string_view::npos) u[i] = U'ー';
  }
  return fromScalars(u);
}

// The tokenizer's words, with each number read as one word with the sound changes of its place
// words, and together with the counter after it where the two change each other (さんびゃく,
// いっぽん, ひとり). The dictionary reads kanji numerals one by one, so it knows none of these. A
// number the dictionary took into a longer word (四月, 一月) keeps the dictionary's reading.
std::vector<JapaneseCutlet::Word> numbersRead(const std::vector<JapaneseTokenizer::Word>& words, const NormalizedText& input) {
  // Where each word starts: the tokenizer skips white space only.
  std::vector<std::size_t> starts;
  starts.reserve(words.size());
  for (std::size_t cursor = 0; const auto& w : words) {
    // std::min clamps npos to the text size, so a word that is not found is placed at the end.
    cursor = std::min(input.text.find(w.surface, cursor), input.text.size());
    starts.push_back(cursor);
    cursor += w.surface.size();
  }
  const auto endOf = [&](std::size_t i) { return starts[i] + words[i].surface.size(); };

  std::vector<JapaneseCutlet::Word> out;
  out.reserve(words.size());
  auto written = input.numbers.begin();
  for (std::size_t i = 0; i < words.size();) {
    while (written != input.numbers.end() && written->end <= starts[i]) ++written;
    const bool inWritten = written != input.numbers.end() && written->begin < endOf(i);
    // The words [i, k) of one number and its digits.
    std::size_t k = i;
    std::string whole, decimals;
    bool hasDecimals = false, fromDigits = false;
    if (inWritten) {
      // A number that starts inside a word leaves k at i, and the word is read as a plain word.
      if (written->begin == starts[i]) {
        while (k < words.size() && endOf(k) < written->end) ++k;
        // A word of numerals that runs past the digits is still the number: 1000万 is not the
        // dictionary's adverb 千万 (せんばん).
        std::string spanned;
        for (std::size_t m = i; m <= k && m < words.size(); ++m) spanned += words[m].surface;
        // When word k runs past the digits, the whole joined surface is reread with digitsOfKanji;
        // if that fails, the branch below that needs an exact end is also skipped.
        const auto pastDigits = k < words.size() && endOf(k) > written->end && !written->hasDecimals
                                    ? JapaneseNumberReader::digitsOfKanji(spanned)
                                    : std::nullopt;
        if (pastDigits) {
          ++k;
          whole = *pastDigits;
          fromDigits = true;
        } else if (k < words.size() && endOf(k) == written->end) {
          ++k;
          whole = written->whole;
          decimals = written->decimals;
          hasDecimals = written->hasDecimals;
          fromDigits = true;
          // Digits with kanji place words after them (3万, 1億5000万) are one number.
          std::string surface;
          for (std::size_t m = i; m < k; ++m) surface += words[m].surface;
          const auto next = std::next(written);
          // k moves forward only when the longer surface still parses as a number, so in 3万 the 万
          // joins, while a numeral word that would break the number is left for the next pass.
          for (std::size_t j = k; !hasDecimals && j < words.size() && starts[j] == endOf(j - 1); ++j) {
            // The next written number (the 5000 of 1億5000万) is read as a word of its own.
            if ((next != input.numbers.end() && next->begin < endOf(j)) || !isNumeralWord(words[j])) break;
            surface += words[j].surface;
            if (const auto digits = JapaneseNumberReader::digitsOfKanji(surface)) {
              whole = *digits;
              k = j + 1;
            }
          }
        } else {
          k = i;
        }
      }
    } else {
      // Runs of adjacent dictionary numerals are joined, stopping before any written number's span
      // so that digits are handled by the branch above.
      std::string surface;
      while (k < words.size() && isNumeralWord(words[k]) && (k == i || starts[k] == endOf(k - 1)) &&
             !(written != input.numbers.end() && written->begin < endOf(k))) {
        surface += words[k++].surface;
      }
      if (const auto digits = k > i ? JapaneseNumberReader::digitsOfKanji(surface) : std::nullopt) {
        whole = *digits;
      } else {
        k = i;
      }
    }
    if (k == i) {
      out.push_back(plainWord(words[i++]));
      continue;
    }
    std::string surface;
    for (std::size_t m = i; m < k; ++m) surface += words[m].surface;
    std::optional<std::string> reading;
    // A counter directly after the number is tried only for whole numbers. The word before it
    // ending in 月 marks a date, and on success the counter is taken into the word.
    if (!hasDecimals && k < words.size() && starts[k] == endOf(k - 1)) {
      const bool inDate = i > 0 && words[i - 1].surface.ends_with("月");
      if ((reading = JapaneseNumberReader::withCounter(whole, words[k].surface, inDate))) surface += words[k++].surface;
    }
    // Digits are always reread, but a single dictionary numeral word with no counter keeps its own
    // reading.
    if (!reading && !fromDigits && k == i + 1) {
      // A kanji numeral alone keeps the dictionary's reading.
      out.push_back(plainWord(words[i++]));
      continue;
    }
    // Either reading is converted to hiragana, which leaves hiragana unchanged, and then its う
    // lengthenings become ー.
    if (!reading) reading = hasDecimals ? JapaneseNumberReader::decimal(whole, decimals) : JapaneseNumberReader::hiragana(whole);
    out.push_back({std::move(surface), pronounced(fromScalars(katakanaToHiragana(*reading))), 6});
    i = k;
  }
  return out;
}

}  // namespace

// The Unicode decimal-digit category also covers full-width and other script digits.
bool JapaneseCutlet::isDecimalDigit(char32_t scalar) {
  return isInGeneralCategory(scalar, GeneralCategory::decimalDigit);
}

// Drops the number spans and keeps only the rewritten text.
std::string JapaneseCutlet::normalize(std::string_view text) { return normalized(text).text; }

// Half-width forms U+FF61–U+FF9F are gathered into runs and NFKC'd together, so a half-width
// voicing mark joins its kana, as ｶﾞ becomes ガ. All other text is copied without normalization.
std::string JapaneseCutlet::foldingHalfWidthForms(std::string_view text) {
  const auto in = scalars(text);
  std::u32string pending;
  std::string out;
  const auto flush = [&] {
    if (pending.empty()) return;
    out += nfkc(fromScalars(pending));
    pending.clear();
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c >= 0xFF61 && c <= 0xFF9F) {
      pending.push_back(c);
    } else if (c == U'～' && i + 1 < in.size() && isDecimalDigit(in[i + 1])) {
      flush();
      out += "〜";
    } else {
      flush();
      out += fromScalars(std::u32string_view(&c, 1));
    }
  }
  flush();
  return out;
}

// ASCII surfaces pass through unchanged. charType 3 maps each scalar through the table alone, with
// no pair or ん rules, and keeps unknown scalars as they are. Any charType other than 3 and 6 gives
// an empty string.
std::string JapaneseCutlet::romajiWord(const Word& word) {
  if (isAscii(word.surface)) return word.surface;
  std::string out;
  if (word.charType == 3) {
    for (const char32_t c : scalars(word.surface)) {
      const auto* e = kanaEntry(c);
      out += e ? *e : fromScalars(std::u32string_view(&c, 1));
    }
    return out;
  }
  if (word.charType != 6) return "";
  const auto hira = scalars(word.hira);
  for (std::size_t i = 0; i < hira.size(); ++i) {
    out += singleMapping(i > 0 ? std::optional<char32_t>(hira[i - 1]) : std::nullopt, hira[i],
                         i + 1 < hira.size() ? std::optional<char32_t>(hira[i + 1]) : std::nullopt);
  }
  return out;
}

std::vector<JapaneseCutlet::Token> JapaneseCutlet::romajiTokens(const std::vector<Word>& words,
                                                                 const std::unordered_set<std::string>& dictionaryWords) {
  // No joined text longer than the longest list entry can match, so a long run of words of one
  // type is widened only that far, and never looked at past that.
  std::size_t longestEntry = 0;
  // Lengths are in bytes. With an empty list the limit is 0, so every word stays on its own.
  for (const auto& entry : dictionaryWords) longestEntry = std::max(longestEntry, entry.size());
  std::vector<Word> groups;
  for (std::size_t i = 0; i < words.size();) {
    // The longest run of words from i, within its type, that the word list holds; else i alone.
    std::size_t k = i + 1;
    std::string joined = words[i].surface;
    // Runs stay within the first word's charType. k grows only on a match, so if "ab" is missing
    // but "abc" is listed, all three words still join.
    for (std::size_t m = i + 1; m < words.size() && words[m].charType == words[i].charType; ++m) {
      joined += words[m].surface;
      if (joined.size() > longestEntry) break;
      if (dictionaryWords.contains(joined)) k = m + 1;
    }
    // The group keeps the first word's charType and concatenates the surfaces and hiragana.
    Word group = words[i];
    for (std::size_t m = i + 1; m < k; ++m) {
      group.surface += words[m].surface;
      group.hira += words[m].hira;
    }
    groups.push_back(std::move(group));
    i = k;
  }

  std::vector<Token> tokens;
  tokens.reserve(groups.size());
  for (const auto& word : groups) {
    Token token{romajiWord(word), false};
    const auto& s = word.surface;
    const auto& roma = token.surface;
    // Opening brackets force a space before them and none after. Closing brackets and sentence
    // punctuation attach to the previous token and take a space after. Other tokens take a space
    // unless their text is the single space that ・ maps to. Empty tokens still take a space, which
    // phonemize collapses.
    if (s == "「" || s == "『" || s == "«" || roma == "(" || roma == "[") {
      if (!tokens.empty()) tokens.back().space = true;
    } else if (s == "」" || s == "』" || s == "»" || roma == "]" || roma == ")" || roma == "." || roma == "," ||
               roma == "?" || roma == "!" || roma == ":") {
      if (!tokens.empty()) tokens.back().space = false;
      token.space = true;
    } else {
      token.space = roma != " ";
    }
    tokens.push_back(std::move(token));
  }
  for (auto& t : tokens) {
    // A っ left as itself, for example from the scalar-by-scalar path where the table has no entry
    // for it, is erased.
    for (std::size_t at; (at = t.surface.find("っ")) != std::string::npos;) t.surface.erase(at, std::string("っ").size());
  }
  return tokens;
}

// For "ka ʔ te" the first space goes because "a" is not listed, and the second goes because "t" is
// not an opening quote, giving "kaʔte". A space before ʔ stays at the start or after closing
// punctuation, and a space after it stays only before an opening quote.
std::string JapaneseCutlet::removingSpacesAroundGlottalStop(std::string_view text) {
  static constexpr std::u32string_view beforeStop = U"!\",.:;?»—…”";
  static constexpr std::u32string_view afterStop = U"\"«“";
  const auto u = scalars(text);
  std::u32string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] != U' ') {
      out.push_back(u[i]);
      continue;
    }
    const std::optional<char32_t> prev = i > 0 ? std::optional<char32_t>(u[i - 1]) : std::nullopt;
    const std::optional<char32_t> next = i + 1 < u.size() ? std::optional<char32_t>(u[i + 1]) : std::nullopt;
    bool keep = true;
    if (next == U'ʔ') {
      keep = !(prev && beforeStop.find(*prev) == std::u32string_view::npos);
    } else if (prev == U'ʔ') {
      keep = next && afterStop.find(*next) != std::u32string_view::npos;
    }
    if (keep) out.push_back(U' ');
  }
  return fromScalars(out);
}

std::string JapaneseCutlet::phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                      const std::unordered_set<std::string>& words) {
  if (text.empty()) return "";
  const NormalizedText input = normalized(text);
  // The tokenizer must get the normalized text itself, since the number spans are byte offsets
  // into it.
  const std::vector<Word> mapped = numbersRead(tokenizer.tokenize(input.text), input);
  std::string joined;
  for (const auto& t : romajiTokens(mapped, words)) {
    joined += t.surface;
    if (t.space) joined += ' ';
  }
  std::string spaced;
  // Splits on spaces and rejoins the non-empty pieces with single spaces, which trims the ends and
  // removes the doubles left by empty tokens.
  for (std::size_t i = 0; i < joined.size();) {
    const auto next = joined.find(' ', i);
    const auto piece = std::string_view(joined).substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (!piece.empty()) {
      if (!spaced.empty()) spaced += ' ';
      spaced += piece;
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  std::string bracketed;
  bracketed.reserve(spaced.size());
  // Parentheses become guillemets before the glottal-stop pass, which treats » as closing
  // punctuation.
  for (const char c : spaced) {
    if (c == '(') bracketed += "«";
    else if (c == ')') bracketed += "»";
    else bracketed += c;
  }
  return removingSpacesAroundGlottalStop(bracketed);
}

}  // namespace sonalith
