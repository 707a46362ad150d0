/*
 * Reads digit strings aloud in hiragana, writes them as kanji numerals, and gives the
 * sound-changed readings of numbers before counters; digitsOfKanji() goes the other way, from
 * kanji numerals to digits. hiragana() drops commas and leading zeros. convert() then splits the
 * digits into groups of four from the right and reads each group with one(), two(), three() and
 * four() plus まん, おく or ちょう, joining the parts with spaces that are erased at the end. Fixed
 * readings, including irregular hundreds and thousands, come from table(); withCounter() and
 * decimal() reshape the finished reading's last kana.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

// Parts are joined with single spaces, which hiragana() removes at the end.
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string withoutCommas(std::string_view digits) {
  std::string s;
  for (const char c : digits) {
    if (c != ',') s += c;
  }
  return s;
}

// The last kana of いち, ろく, はち, じゅう or ひゃく clipped to a small tsu before a counter of the k,
// s, t or p rows (いっこ, ろっぽん, はってん, じゅっぷん, ひゃっかい); `endings` are those that clip
// before this counter. Nothing when the reading ends otherwise.
std::optional<std::string> clipped(const std::string& reading, std::initializer_list<std::string_view> endings) {
  for (const std::string_view ending : endings) {
    // Each ending's last kana is three UTF-8 bytes, so dropping three bytes removes exactly that
    // kana; ひゃく matches "ゃく" and becomes ひゃっ.
    if (reading.ends_with(ending)) return reading.substr(0, reading.size() - 3) + "っ";
  }
  return std::nullopt;
}

std::optional<std::string> replacedEnding(const std::string& reading, std::string_view from, std::string_view to) {
  // Swaps a suffix of the reading, e.g. よん to よ, or gives nothing when the suffix is absent.
  if (!reading.ends_with(from)) return std::nullopt;
  return reading.substr(0, reading.size() - from.size()) + std::string(to);
}

std::string entry(std::string_view key) {
  const auto& t = JapaneseNumberReader::table();
  const auto it = t.find(key);
  // A key missing from the table reads as the empty string.
  return it == t.end() ? std::string() : it->second;
}

std::string one(char c) { return entry(std::string_view(&c, 1)); }

std::string two(std::string_view d) {
  // A leading zero, as "05" inside a larger group, reads the last digit alone. 十 takes no いち, so
  // "15" is じゅう ご and "37" is さん じゅう なな.
  if (d[0] == '0') return one(d[1]);
  if (d == "10") return "じゅう";
  if (d[0] == '1') return join({"じゅう", one(d[1])});
  if (d[1] == '0') return join({one(d[0]), "じゅう"});
  return join({one(d[0]), "じゅう", one(d[1])});
}

std::string three(std::string_view d) {
  std::string hundreds;
  // The hundreds of 1, 3, 6 and 8 change sound (ひゃく, さんびゃく, ろっぴゃく, はっぴゃく) and come from the table.
  switch (d[0]) {
    case '1': hundreds = entry("100"); break;
    case '3': hundreds = entry("300"); break;
    case '6': hundreds = entry("600"); break;
    case '8': hundreds = entry("800"); break;
    default: hundreds = join({one(d[0]), "ひゃく"});
  }
  if (d.substr(1) == "00") return hundreds;
  // A zero tens digit reads only the units: "305" is さんびゃく ご.
  if (d[1] == '0') return join({hundreds, one(d[2])});
  return join({hundreds, two(d.substr(1))});
}

std::string four(std::string_view d, bool standalone) {
  if (d == "0000") return "";
  // A zero-padded group inside a longer number reads its remaining digits, so "0042" reads as
  // "42".
  if (d[0] == '0') {
    const auto rest = d.substr(std::min(d.find_first_not_of('0'), d.size()));
    if (rest.size() == 3) return three(rest);
    if (rest.size() == 2) return two(rest);
    return rest.empty() ? "" : one(rest[0]);
  }
  std::string thousands;
  switch (d[0]) {
    // A lone 1000 is せん, but a 1 in the thousands place of a group under 万 or higher is いっせん:
    // 11000000 reads いっせんひゃくまん.
    case '1': thousands = standalone ? "せん" : entry("01000"); break;
    case '3': thousands = entry("3000"); break;
    case '8': thousands = entry("8000"); break;
    default: thousands = join({one(d[0]), "せん"});
  }
  if (d.substr(1) == "000") return thousands;
  // A zero hundreds digit reads the last two digits through two(), as "1050" gives せん ご じゅう.
  if (d[1] == '0') return join({thousands, two(d.substr(2))});
  return join({thousands, three(d.substr(1))});
}

std::string upToFour(std::string_view d, bool standalone) {
  switch (d.size()) {
    case 1: return one(d[0]);
    case 2: return two(d);
    case 3: return three(d);
    default: return four(d, standalone);
  }
}

// Up to sixteen digits, in groups of four under 万, 億 and 兆.
std::string convert(std::string_view d) {
  // Four digits or fewer read as one standalone group.
  if (d.size() <= 4) return upToFour(d, true);
  static constexpr std::array<std::string_view, 4> units{"", "まん", "おく", "ちょう"};
  std::string out;
  // The leading group takes the leftover digits: nine digits give three groups of lengths 1, 4 and
  // 4, read under おく, まん and no unit.
  const std::size_t groups = (d.size() + 3) / 4;
  std::size_t start = 0;
  for (std::size_t g = groups; g-- > 0;) {
    const std::size_t length = d.size() - start - 4 * g;
    const std::string_view group = d.substr(start, length);
    start += length;
    std::string reading = length == 4 ? four(group, false) : upToFour(group, false);
    // An all-zero group adds neither a reading nor its unit, so 100000000 is いちおく with no まん.
    if (reading.empty()) continue;
    if (g == 3) reading = clipped(reading, {"いち", "はち", "じゅう"}).value_or(reading);  // いっちょう
    out = join({out, reading, std::string(units[g])});
  }
  return out;
}

constexpr std::array<std::string_view, 10> kKanjiDigits{"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// 1 to 9999; the 一 of 十, 百 and 千 is not written.
std::string kanjiGroup(std::string_view d) {
  static constexpr std::array<std::string_view, 4> places{"千", "百", "十", ""};
  std::string out;
  // Shorter groups align to the right, so "205" puts the 2 under 百 (二百五), and "1010" gives 千十.
  const std::size_t offset = 4 - d.size();
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int digit = d[i] - '0';
    if (digit == 0) continue;
    const std::string_view place = places[offset + i];
    if (digit != 1 || place.empty()) out += kKanjiDigits[static_cast<std::size_t>(digit)];
    out += place;
  }
  return out;
}

}  // namespace

std::string JapaneseNumberReader::kanji(std::string_view digits) {
  // Commas are dropped and leading zeros stripped down to one, so an all-zero input reads as
  // katakana ゼロ.
  const std::string s = withoutCommas(digits);
  if (s.empty()) return "";
  std::string_view d(s);
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  if (d == "0") return "ゼロ";
  // Past sixteen digits, beyond the groups of 兆, each digit of the comma-free input is written as
  // its kanji, leading zeros included.
  if (d.size() > 16) {
    std::string out;
    for (const char c : s) out += kKanjiDigits[static_cast<std::size_t>(c - '0')];
    return out;
  }
  static constexpr std::array<std::string_view, 4> units{"", "万", "億", "兆"};
  std::string out;
  const std::size_t groups = (d.size() + 3) / 4;
  std::size_t start = 0;
  for (std::size_t g = groups; g-- > 0;) {
    const std::size_t length = d.size() - start - 4 * g;
    const std::string group = kanjiGroup(d.substr(start, length));
    start += length;
    // Empty groups are skipped with their unit, so 100000001 is 一億一.
    if (group.empty()) continue;
    out += group;
    out += units[g];
  }
  return out;
}


std::string JapaneseNumberReader::decimal(std::string_view whole, std::string_view decimals) {
  const std::string number = hiragana(whole);
  // The whole part's final いち, はち or じゅう clips before てん, and the decimals read digit by digit:
  // 1.5 is いってんご and 8.25 is はってんにご.
  std::string out = clipped(number, {"いち", "はち", "じゅう"}).value_or(number) + "てん";
  for (const char c : decimals) out += one(c);
  return out;
}

std::optional<std::string> JapaneseNumberReader::withCounter(std::string_view digits, std::string_view counter,
                                                             bool inDate) {
  std::string s = withoutCommas(digits);
  const std::size_t first = s.find_first_not_of('0');
  // Leading zeros go, but an all-zero input keeps one "0"; an empty string stays empty and gives
  // nothing.
  s.erase(0, first == std::string::npos ? s.size() - std::min<std::size_t>(s.size(), 1) : first);
  if (s.empty() || s.size() > 16) return std::nullopt;
  const std::string n = hiragana(s);
  if (counter == "人") {
    // Only 1 and 2 are irregular. Numbers ending in 4 take よにん (14 is じゅうよにん), and all others give
    // nothing.
    if (s == "1") return "ひとり";
    if (s == "2") return "ふたり";
    if (auto four = replacedEnding(n, "よん", "よ")) return *four + "にん";
    return std::nullopt;
  }
  if (counter == "日") {
    static const std::map<std::string, std::string, std::less<>> days{
        {"2", "ふつか"}, {"3", "みっか"},  {"4", "よっか"},   {"5", "いつか"},        {"6", "むいか"},
        {"7", "なのか"}, {"8", "ようか"},  {"9", "ここのか"}, {"10", "とおか"},       {"14", "じゅうよっか"},
        {"20", "はつか"}, {"24", "にじゅうよっか"}};
    // 1 reads ついたち only in a date; 2 to 10, 14, 20 and 24 come from the map.
    if (s == "1") return inDate ? "ついたち" : "いちにち";
    if (const auto it = days.find(s); it != days.end()) return it->second;
    // After a ten, seven and nine are しち and く (じゅうしちにち, にじゅうくにち).
    for (const auto& [from, to] : {std::pair{"じゅうなな", "じゅうしち"}, std::pair{"じゅうきゅう", "じゅうく"}}) {
      // The ending test also covers 27 and 29 (にじゅうしちにち, にじゅうくにち); other days, such as 11, give
      // nothing.
      if (auto changed = replacedEnding(n, from, to)) return *changed + "にち";
    }
    return std::nullopt;
  }
  if (counter == "時") {
    // A last digit of 4, 7 or 9 gives よじ, しちじ or くじ, and 14 gives じゅうよじ; other hours give nothing.
    for (const auto& [from, to] : {std::pair{"よん", "よ"}, std::pair{"なな", "しち"}, std::pair{"きゅう", "く"}}) {
      if (auto changed = replacedEnding(n, from, to)) return *changed + "じ";
    }
    return std::nullopt;
  }
  if (counter == "年" || counter == "円") {
    // Only numbers ending in 4 change: 4 年 is よねん and 4 円 is よえん.
    if (auto four = replacedEnding(n, "よん", "よ")) return *four + (counter == "年" ? "ねん" : "えん");
    return std::nullopt;
  }
  // Checked before the clipping table, which also lists 歳.
  if (counter == "歳" && s == "20") return "はたち";
  // Counters of the h row: ほん after に, よん, ご; ぽん after a clipped numeral; ぼん after さん,
  // せん, まん; 分, 分間 and 泊 are ぷん, ぷんかん and ぱく after every ん.
  struct HRow {
    std::string_view counter, voiced, halfVoiced;
    bool halfVoicedAfterN;
  };
  static constexpr std::array<HRow, 6> hRow{HRow{"本", "ぼん", "ぽん", false},      HRow{"杯", "ばい", "ぱい", false},
                                            HRow{"匹", "びき", "ぴき", false},      HRow{"分", "ぷん", "ぷん", true},
                                            HRow{"分間", "ぷんかん", "ぷんかん", true}, HRow{"泊", "ぱく", "ぱく", true}};
  for (const HRow& row : hRow) {
    if (counter != row.counter) continue;
    // A clipped ending comes first: 1, 6, 8, 10 and hundreds ending in ゃく give いっぽん, ろっぽん, はっぽん,
    // じゅっぽん, ひゃっぽん.
    if (auto clip = clipped(n, {"いち", "ろく", "はち", "じゅう", "ゃく"})) return *clip + std::string(row.halfVoiced);
    // A reading not ending in ん, as 2 (に), gives nothing.
    if (!n.ends_with("ん")) return std::nullopt;
    if (row.halfVoicedAfterN) return n + std::string(row.halfVoiced);
    // 4 本 gives nothing while 3 本 gives さんぼん; 分, 分間 and 泊 already returned above, so 4 分 is よんぷん.
    if (n.ends_with("よん")) return std::nullopt;
    return n + std::string(row.voiced);
  }
  // Counters of the k, s and t rows keep their own reading after a clipped numeral; ろく and ひゃく
  // clip before the k row only (ろっかい, ろくさい). A few voice after ん, as 本 does (さんがい,
  // さんげん, さんぞく).
  struct Clipping {
    std::string_view counter, reading, voiced;
    bool kRow;
  };
  static constexpr std::array<Clipping, 16> clipping{
      Clipping{"個", "こ", "", true},        Clipping{"回", "かい", "", true},         Clipping{"階", "かい", "がい", true},
      Clipping{"軒", "けん", "げん", true},  Clipping{"ヶ月", "かげつ", "", true},     Clipping{"ケ月", "かげつ", "", true},
      Clipping{"カ月", "かげつ", "", true},  Clipping{"ヵ月", "かげつ", "", true},     Clipping{"か月", "かげつ", "", true},
      Clipping{"歳", "さい", "", false},     Clipping{"冊", "さつ", "", false},        Clipping{"着", "ちゃく", "", false},
      Clipping{"足", "そく", "ぞく", false}, Clipping{"週間", "しゅうかん", "", false}, Clipping{"点", "てん", "", false},
      Clipping{"パーセント", "ぱーせんと", "", false}};
  for (const Clipping& c : clipping) {
    if (counter != c.counter) continue;
    // k-row counters clip after all five endings and the others only after いち, はち and じゅう, so 6 回
    // is ろっかい while 6 歳 gives nothing.
    const auto clip = c.kRow ? clipped(n, {"いち", "ろく", "はち", "じゅう", "ゃく"}) : clipped(n, {"いち", "はち", "じゅう"});
    if (clip) return *clip + std::string(c.reading);
    // A voiced form follows ん but not よん: 3 階 is さんがい, while 4 階 gives nothing.
    if (!c.voiced.empty() && n.ends_with("ん") && !n.ends_with("よん")) return n + std::string(c.voiced);
    return std::nullopt;
  }
  // Counters that appear in no list give nothing.
  return std::nullopt;
}

std::optional<std::string> JapaneseNumberReader::digitsOfKanji(std::string_view kanji) {
  static constexpr std::u32string_view digitCharacters = U"〇一二三四五六七八九";
  const std::u32string text = scalars(kanji);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t none = 10;  // no digit pending
  // digit holds a pending 0–9, or 10 for none; lastPlace and lastUnit start above 千 and 兆, so the
  // first of each is accepted.
  std::uint64_t total = 0, section = 0, digit = none;
  std::uint64_t lastPlace = 10'000, lastUnit = 10'000'000'000'000'000;
  for (const char32_t c : text) {
    if (const auto at = digitCharacters.find(c); at != std::u32string_view::npos) {
      // Two digits in a row, as in 二〇二四, are not a place-value numeral and give nothing.
      if (digit != none) return std::nullopt;  // digit by digit
      digit = at;
      continue;
    }
    const std::uint64_t place = c == U'十' ? 10 : c == U'百' ? 100 : c == U'千' ? 1000 : 0;
    if (place != 0) {
      // Places must fall within a section (千 before 百 before 十), 〇 cannot multiply a place, and a
      // bare place counts once: 十 is 10.
      if (place >= lastPlace || digit == 0) return std::nullopt;
      section += (digit == none ? 1 : digit) * place;
      digit = none;
      lastPlace = place;
      continue;
    }
    const std::uint64_t unit = c == U'万' ? 10'000 : c == U'億' ? 100'000'000 : c == U'兆' ? 1'000'000'000'000 : 0;
    if (digit != none) section += digit;
    // Any other character arrives here with unit 0 and gives nothing. A unit needs a non-zero
    // section and must be smaller than the last one, so a bare 万 and 一万二億 give nothing.
    if (unit == 0 || unit >= lastUnit || section == 0) return std::nullopt;
    total += section * unit;
    section = 0;
    digit = none;
    // Each unit opens a new section in which places may start again from 千.
    lastPlace = 10'000;
    lastUnit = unit;
  }
  // Trace 三千二百万五: 3000 + 200 makes 3200, 万 moves 32000000 into the total, and the pending 5 is
  // added, giving "32000005".
  return std::to_string(total + section + (digit == none ? 0 : digit));
}

const std::map<std::string, std::string, std::less<>>& JapaneseNumberReader::table() {
  // Keys are digit strings; "01000" holds いっせん apart from the standalone "1000".
  static const std::map<std::string, std::string, std::less<>> t{
      {".", "てん"},  {"0", "ゼロ"},  {"1", "いち"},     {"2", "に"},         {"3", "さん"},      {"4", "よん"},
      {"5", "ご"},    {"6", "ろく"},  {"7", "なな"},     {"8", "はち"},       {"9", "きゅう"},    {"10", "じゅう"},
      {"100", "ひゃく"}, {"1000", "せん"}, {"10000", "まん"}, {"100000000", "おく"}, {"300", "さんびゃく"},
      {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"}, {"8000", "はっせん"}, {"01000", "いっせん"},
  };
  return t;
}

std::string JapaneseNumberReader::hiragana(std::string_view digits) {
  const std::string s = withoutCommas(digits);
  if (s.empty()) return "";
  std::string_view d(s);
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  // Past sixteen digits, each character of the comma-free input is read by one(), leading zeros
  // included; a lone "0" reaches one() through convert() and reads ゼロ.
  if (d.size() > 16) {
    std::string out;
    for (const char c : s) out += one(c);
    return out;
  }
  std::string out = convert(d);
  // Removes the spaces that convert() joined its parts with.
  std::erase(out, ' ');
  return out;
}

}  // namespace sonalith
