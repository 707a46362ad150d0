#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

#include <algorithm>
#include <array>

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

std::string entry(std::string_view key) {
  const auto& t = JapaneseNumberReader::table();
  const auto it = t.find(key);
  return it == t.end() ? std::string() : it->second;
}

std::string one(char c) { return entry(std::string_view(&c, 1)); }

std::string two(std::string_view d) {
  if (d[0] == '0') return one(d[1]);
  if (d == "10") return "じゅう";
  if (d[0] == '1') return join({"じゅう", one(d[1])});
  if (d[1] == '0') return join({one(d[0]), "じゅう"});
  return join({one(d[0]), "じゅう", one(d[1])});
}

std::string three(std::string_view d) {
  std::string hundreds;
  switch (d[0]) {
    case '1': hundreds = entry("100"); break;
    case '3': hundreds = entry("300"); break;
    case '6': hundreds = entry("600"); break;
    case '8': hundreds = entry("800"); break;
    default: hundreds = join({one(d[0]), "ひゃく"});
  }
  if (d.substr(1) == "00") return hundreds;
  if (d[1] == '0') return join({hundreds, one(d[2])});
  return join({hundreds, two(d.substr(1))});
}

std::string four(std::string_view d, bool standalone) {
  if (d == "0000") return "";
  if (d[0] == '0') {
    const auto rest = d.substr(std::min(d.find_first_not_of('0'), d.size()));
    if (rest.size() == 3) return three(rest);
    if (rest.size() == 2) return two(rest);
    return rest.empty() ? "" : one(rest[0]);
  }
  std::string thousands;
  switch (d[0]) {
    case '1': thousands = standalone ? "せん" : entry("01000"); break;
    case '3': thousands = entry("3000"); break;
    case '8': thousands = entry("8000"); break;
    default: thousands = join({one(d[0]), "せん"});
  }
  if (d.substr(1) == "000") return thousands;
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

std::string longNumber(std::string_view d) {
  const auto head = d.substr(0, d.size() - 4), tail = d.substr(d.size() - 4);
  if (head.size() <= 4) return join({upToFour(head, false), entry("10000"), four(tail, false)});
  const auto middle = head.substr(1);
  if (middle == "0000") return join({one(head[0]), entry("100000000"), four(middle, false), four(tail, false)});
  return join({one(head[0]), entry("100000000"), four(middle, false), entry("10000"), four(tail, false)});
}

std::string convert(std::string_view d) { return d.size() <= 4 ? upToFour(d, true) : longNumber(d); }

constexpr std::array<std::string_view, 10> kKanjiDigits{"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

// 1 to 9999; the 一 of 十, 百 and 千 is not written.
std::string kanjiGroup(std::string_view d) {
  static constexpr std::array<std::string_view, 4> places{"千", "百", "十", ""};
  std::string out;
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
  std::string s;
  for (const char c : digits) {
    if (c != ',') s += c;
  }
  if (s.empty()) return "";
  std::string_view d(s);
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  if (d == "0") return "ゼロ";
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
    if (group.empty()) continue;
    out += group;
    out += units[g];
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& JapaneseNumberReader::table() {
  static const std::map<std::string, std::string, std::less<>> t{
      {".", "てん"},  {"0", "ゼロ"},  {"1", "いち"},     {"2", "に"},         {"3", "さん"},      {"4", "よん"},
      {"5", "ご"},    {"6", "ろく"},  {"7", "なな"},     {"8", "はち"},       {"9", "きゅう"},    {"10", "じゅう"},
      {"100", "ひゃく"}, {"1000", "せん"}, {"10000", "まん"}, {"100000000", "おく"}, {"300", "さんびゃく"},
      {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"}, {"8000", "はっせん"}, {"01000", "いっせん"},
  };
  return t;
}

std::string JapaneseNumberReader::hiragana(std::string_view digits) {
  std::string s;
  for (const char c : digits) {
    if (c != ',') s += c;
  }
  if (s.empty()) return "";
  if (s.size() > 9) {
    std::string out;
    for (const char c : s) out += one(c);
    return out;
  }
  std::string_view d(s);
  while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
  std::string out = convert(d);
  std::erase(out, ' ');
  return out;
}

}  // namespace sonalith
