// Text to clauses and the one phoneme string; the clause phonemizer and unlisted words.
#include <unicode/uchar.h>

#include <algorithm>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"

namespace sonalith {
namespace {

// The vowel symbols isVowel tests. They choose vowel-before forms and set where
// letterNameWithStress puts its stress mark.
constexpr std::u32string_view kVowels = U"aeiou\u00E6\u0251\u0250\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u0289\u0252\u025A\u1D7B";
constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';
// The fixed pronunciation written for a "." that touches a token on both sides.
const std::string kDot = "d\u02C8\u0251\u02D0t";
// The fixed pronunciation written for a "!" that touches a token on both sides.
const std::string kExclamation = "\u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n";

bool isVowel(char32_t c) { return kVowels.find(c) != std::u32string_view::npos; }
bool isLetterOrMark(char32_t c) { return isInGeneralCategory(c, GeneralCategory::letter | GeneralCategory::mark); }
bool isLetter(char32_t c) { return isInGeneralCategory(c, GeneralCategory::letter); }
bool isDigit(char32_t c) { return isInGeneralCategory(c, GeneralCategory::decimalDigit); }
bool isUpper(char32_t c) { return u_isUUppercase(UChar32(c)); }
bool isLower(char32_t c) { return u_isULowercase(UChar32(c)); }
// Only letters at or below 127 start a multi-scalar word run in rawTokens. Any other letter
// becomes a token of its own.
bool isAsciiLetter(char32_t c) { return c <= 127 && isLetter(c); }

// Returns 0 for an empty string. 0 is neither a letter nor a digit, so an empty token is classed
// as punctuation.
char32_t firstScalar(std::string_view s) {
  auto u = scalars(s);
  return u.empty() ? 0 : u[0];
}
std::string scalarText(char32_t c) { return fromScalars(std::u32string_view(&c, 1)); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// U+2019 takes three bytes in UTF-8, so each match replaces three bytes with one ASCII apostrophe.
// This lets "can’t" match the contraction rules and the lexicon forms written with "'".
std::string replaceCurly(std::string s) {
  for (size_t pos = 0; (pos = s.find("\u2019", pos)) != std::string::npos;) s.replace(pos, 3, "'");
  return s;
}

// Skips stress marks so the caller sees the first real sound. Gives nullopt for an empty string or
// one made only of marks.
std::optional<char32_t> firstPhone(std::string_view s) {
  for (char32_t c : scalars(s))
    if (c != kPrimary && c != kSecondary) return c;
  return std::nullopt;
}

// Each field counts down how many more words should be read as that word class. homographKey
// checks them in this order: verb, then verbS (only for tokens ending in "s"), then past, then
// noun.
struct Counters {
  int verb = 0, verbS = 0, noun = 0, past = 0;
  std::optional<std::string> homographKey(const std::string& token) const {
    if (verb > 0) return "verb";
    if (verbS > 0 && endsWith(lowercased(token), "s")) return "verb";
    if (past > 0) return "past";
    if (noun > 0) return "noun";
    return std::nullopt;
  }
};

}  // namespace

std::string LuxTtsG2p::phonemize(std::string_view text) const {
  return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text));
}

// Token start and end are scalar indices, with end exclusive. Adjacency is later tested as end ==
// start, meaning no whitespace in between. For example, "don't-stop" gives "don't" [0,5), "-"
// [5,6) and "stop" [6,10). Digits group into runs, and every other non-space scalar is its own
// token.
std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
  const std::u32string s = scalars(text);
  std::vector<RawToken> tokens;
  for (size_t i = 0; i < s.size();) {
    char32_t c = s[i];
    if (isWhiteSpaceScalar(c)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (isAsciiLetter(c)) {
      while (j < s.size() && (isAsciiLetter(s[j]) || s[j] == U'\'')) ++j;
    } else if (isDigit(c)) {
      while (j < s.size() && isDigit(s[j])) ++j;
    }
    tokens.push_back({fromScalars(std::u32string_view(s).substr(i, j - i)), i, j});
    i = j;
  }
  return tokens;
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
  struct Element {
    std::optional<Item> item;
    std::string punct;
    size_t start, end;
  };
  const auto tokens = rawTokens(text);
  auto startsWithLetter = [](const RawToken& t) { return isLetterOrMark(firstScalar(t.text)); };
  std::vector<Element> elements;
  for (size_t i = 0; i < tokens.size();) {
    const RawToken& t = tokens[i];
    // A hyphen compound needs a letter token, "-", and another letter token with no gaps between
    // them. "well-known" becomes one hyph item with parts {well, known}. "well - known" stays two
    // words, and the lone "-" is later ignored.
    if (startsWithLetter(t) && i + 2 < tokens.size() && tokens[i + 1].text == "-" &&
        tokens[i + 1].start == t.end && tokens[i + 2].start == tokens[i + 1].end && startsWithLetter(tokens[i + 2])) {
      Item item{Item::Kind::hyph, {}, {t.text, tokens[i + 2].text}};
      size_t last = i + 2;
      // Extends the chain: "mother-in-law" yields the parts {mother, in, law}.
      while (last + 2 < tokens.size() && tokens[last + 1].text == "-" && tokens[last + 1].start == tokens[last].end &&
             tokens[last + 2].start == tokens[last + 1].end && startsWithLetter(tokens[last + 2])) {
        item.parts.push_back(tokens[last + 2].text);
        last += 2;
      }
      elements.push_back({std::move(item), {}, t.start, tokens[last].end});
      i = last + 1;
      continue;
    }
    // Tokens starting with a letter, mark or digit become words. Everything else is kept as
    // punctuation text.
    if (startsWithLetter(t) || isDigit(firstScalar(t.text)))
      elements.push_back({Item{Item::Kind::word, t.text, {}}, {}, t.start, t.end});
    else
      elements.push_back({std::nullopt, t.text, t.start, t.end});
    ++i;
  }

  std::string output;
  std::vector<Item> items;
  std::vector<bool> breaks;
  // Set by a quote or bracket seen since the last word. It is recorded as a break before the next
  // word, which stops phrases from spanning it and resets the pause count.
  bool pending = false;
  // Each clause is phonemized as clause-initial, and its non-empty pieces are joined by single
  // spaces. The clause state is then cleared, including a pending quote break.
  auto endClause = [&] {
    if (!items.empty()) {
      std::string joined;
      for (const auto& s : phonemizeClause(items, true, breaks)) {
        if (s.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += s;
      }
      output += joined;
    }
    items.clear();
    breaks.clear();
    pending = false;
  };
  static const std::vector<std::string> kClauseMarks = {",", ".", "!", "?", ";", ":"};
  static const std::vector<std::string> kQuotes = {"\"", "'", "(", ")", "[", "]", "\u00AB", "\u00BB"};
  auto in = [](const std::vector<std::string>& set, const std::string& s) {
    return std::find(set.begin(), set.end(), s) != set.end();
  };
  for (size_t e = 0; e < elements.size(); ++e) {
    const Element& el = elements[e];
    if (el.item) {
      items.push_back(*el.item);
      breaks.push_back(pending);
      pending = false;
      continue;
    }
    std::string p = el.punct;
    // Em and en dashes act as ";": they end the clause and write "; ".
    if (p == "\u2014" || p == "\u2013") p = ";";
    // True only when both neighbours touch this mark without whitespace, as in "3.5". The first
    // and last elements are never attached.
    bool attached = e > 0 && e + 1 < elements.size() && elements[e - 1].end == el.start && el.end == elements[e + 1].start;
    if (in(kClauseMarks, p) || p == "\u2026") {
      if (attached && p == ".") {
        items.push_back({Item::Kind::literal, kDot, {}});
        breaks.push_back(false);
      } else if (attached && p == "!") {
        items.push_back({Item::Kind::literal, kExclamation, {}});
        breaks.push_back(false);
      } else if (attached && p == ",") {
      } else if (attached && p == "?") {
        // An attached "?" ends the clause but writes no mark.
        endClause();
      } else {
        // Any other clause mark ends the clause and writes itself. Only ",", ";" and ":" get a
        // following space, and an ellipsis writes nothing.
        endClause();
        if (p != "\u2026") {
          output += p;
          if (p == "," || p == ";" || p == ":") output += ' ';
        }
      }
    } else if (in(kQuotes, p) && !items.empty()) {
      pending = true;
    }
  }
  endClause();

  // Collapses runs of spaces, then trims spaces and tabs. Output that is all blank returns "".
  for (size_t pos; (pos = output.find("  ")) != std::string::npos;) output.replace(pos, 2, " ");
  size_t b = output.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t last = output.find_last_not_of(" \t");
  return output.substr(b, last - b + 1);
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                                    const std::vector<bool>& breakBefore) const {
  enum class UnitKind { phrase, word, hyph, literal };
  struct Unit {
    UnitKind kind;
    size_t start, length;
    const PhraseEntry* entry = nullptr;
    std::optional<std::string> key;
    bool pause = false;
  };
  const size_t count = items.size();
  // Indexes past the end of breakBefore count as no break, so a shorter vector is accepted.
  auto breakAt = [&](size_t i) { return i < breakBefore.size() && breakBefore[i]; };

  std::vector<Unit> units;
  for (size_t i = 0; i < count;) {
    if (items[i].kind != Item::Kind::word) {
      units.push_back({items[i].kind == Item::Kind::hyph ? UnitKind::hyph : UnitKind::literal, i, 1, nullptr, {}, false});
      ++i;
      continue;
    }
    bool formed = false;
    // Greedy longest match: n runs from min(maxPhraseLength_, remaining) down to 2. The key is the
    // lowercased words joined by single spaces. A phrase may not include non-word items or a break
    // after its first word.
    for (size_t n = std::min(maxPhraseLength_, count - i); n >= 2 && !formed; --n) {
      std::string key;
      bool ok = true;
      for (size_t k = 0; k < n && ok; ++k) {
        const Item& it = items[i + k];
        if (it.kind != Item::Kind::word || (k > 0 && breakAt(i + k))) ok = false;
        else key += (k ? " " : "") + lowercased(it.text);
      }
      if (!ok) continue;
      const PhraseEntry* e = phrase(key);
      if (!e) continue;
      bool atEnd = i + n == count, initial = clauseInitial && i == 0;
      // An entry with mid is always usable. Otherwise it needs a form that fits this position.
      // Entries marked atEndOnly that are not at the clause end can be accepted only through
      // midcap, vowel or rvar, never through final or start forms.
      bool accepted = e->mid.has_value();
      if (!accepted) {
        bool h = e->midcap || e->vowel || e->rvar;
        if (e->atEndOnly && !atEnd)
          accepted = h;
        else
          accepted = h || (atEnd && e->final) || (initial && (e->start || e->startcap));
      }
      if (accepted) {
        units.push_back({UnitKind::phrase, i, n, e, {}, false});
        i += n;
        formed = true;
      }
    }
    if (!formed) {
      units.push_back({UnitKind::word, i, 1, nullptr, {}, false});
      ++i;
    }
  }

  // Expectations, homograph keys and pauses, left to right.
  Counters counters;
  // c counts items since the last pause or break. A pause word marks a pause only after at least
  // two counted items, and never as the clause's last item; the pause word itself is not counted.
  int c = 0;
  for (auto& u : units) {
    if (breakAt(u.start)) c = 0;
    if (u.kind == UnitKind::word) {
      const std::string& w = items[u.start].text;
      // The key is taken before this unit's own words update the counters, so it reflects only the
      // words to its left.
      u.key = counters.homographKey(w);
      if (pauseWords_.count(lowercased(w)) && c >= 2 && u.start + 1 != count) {
        u.pause = true;
        c = 0;
      }
    }
    for (size_t k = 0; k < u.length; ++k) {
      const Item& it = items[u.start + k];
      if (it.kind == Item::Kind::word) {
        std::string norm = replaceCurly(lowercased(it.text));
        bool extend = false;
        // A lowercase "i" (not "I") neither sets nor extends the counters, but still counts them
        // down.
        if (!(norm == "i" && it.text != "I")) {
          std::string base;
          // Contractions map to their base verb, so "won't" is checked as "will", "isn't" as "is",
          // and any "'s" as "is".
          if (norm == "won't") base = "will";
          else if (norm == "can't") base = "can";
          else if (norm == "shan't") base = "shall";
          else if (endsWith(norm, "n't")) base = norm.substr(0, norm.size() - 3);
          else if (endsWith(norm, "'ll")) base = "will";
          else if (endsWith(norm, "'ve")) base = "have";
          else if (endsWith(norm, "'s")) base = "is";
          else base = norm;
          // Priority is past, then verb, then verbS, then noun. The word that sets a count also
          // counts it down at once. A pastf_ word sets past to 3 and ends at 2, so the next two
          // words get the key "past". A verbf_ word sets verb to 2 and ends at 1, so it covers
          // only the next word.
          if (pastf_.count(base)) {
            counters.noun = 0, counters.verb = 0, counters.past = 3;
          } else if (verbf_.count(base)) {
            counters.noun = 0, counters.verbS = 0, counters.verb = 2;
          } else if (verbsf_.count(base)) {
            counters.past = 0, counters.noun = 0, counters.verb = 0, counters.verbS = 2;
          } else if (nounf_.count(base)) {
            counters.past = 0, counters.noun = 2, counters.verbS = 0, counters.verb = 0;
          }
          // verbextend_ words skip the countdown, so an expectation passes through them to a later
          // word.
          extend = verbextend_.count(base) > 0;
        }
        if (!extend) {
          if (counters.verb > 0) --counters.verb;
          if (counters.verbS > 0) --counters.verbS;
          if (counters.noun > 0) --counters.noun;
          // past drops from 1 straight to 0, unlike the other counters, which fall by one to a
          // floor of 0.
          counters.past = counters.past > 1 ? counters.past - 1 : 0;
        }
      }
      if (!u.pause) ++c;
    }
  }

  // Forms, right to left: each choice depends on what follows.
  std::vector<std::string> results(units.size());
  // Scanning right to left, next is the first sound of the following unit. breakFollows says
  // whether that unit is a pause word or has a break before it. stressedAfter and stressPending
  // become true once a primary stress has been produced to the right.
  std::optional<char32_t> next;
  bool breakFollows = false, stressedAfter = false, stressPending = false;
  for (size_t ui = units.size(); ui-- > 0;) {
    const Unit& u = units[ui];
    bool atEnd = u.start + u.length == count, initial = clauseInitial && u.start == 0;
    bool nextVowel = next && isVowel(*next);
    std::string s;
    if (u.kind == UnitKind::phrase) {
      const PhraseEntry& e = *u.entry;
      bool firstUpper = isUpper(firstScalar(items[u.start].text));
      std::optional<std::string> chosen;
      // Phrase forms are tried in this order: start (startcap when the first letter is upper) at
      // clause start; final at clause end; rvar before U+0279 or vowel before a vowel, only
      // mid-clause with no break; then midcap or mid, but not at the end. If none applies, the
      // phrase is read word by word.
      if (initial) chosen = (firstUpper && e.startcap) ? e.startcap : e.start;
      if (!chosen && atEnd && e.final) chosen = e.final;
      if (!chosen && next && !atEnd && !breakFollows) {
        if (*next == U'\u0279' && e.rvar) chosen = e.rvar;
        else if (nextVowel && e.vowel) chosen = e.vowel;
      }
      if (!chosen && !atEnd) chosen = (firstUpper && e.midcap) ? e.midcap : e.mid;
      if (chosen) {
        s = *chosen;
      } else {
        // Each word takes its lexicon mid form, except the clause-final word, which takes final
        // when present. Unlisted words go through oovPron.
        for (size_t k = 0; k < u.length; ++k) {
          const std::string& w = items[u.start + k].text;
          std::string piece;
          if (const Row* row = lookup(w))
            piece = (atEnd && k + 1 == u.length) ? row->final.value_or(row->mid) : row->mid;
          else
            piece = oovPron(w);
          s += (k ? " " : "") + piece;
        }
      }
    } else if (u.kind == UnitKind::word) {
      // Passes stressPending, so a word may take its unstressed form only if no primary stress is
      // pending to its right.
      Chosen r = selectWord(items[u.start].text, u.key, atEnd, initial, next, breakFollows, stressPending);
      s = r.text;
      if (r.unstressed) stressPending = false;
    } else if (u.kind == UnitKind::hyph) {
      // After a compound, stressPending returns to the stressedAfter value from before it. It is
      // raised again below only if the compound's own text has a primary stress.
      bool before = stressedAfter;
      s = selectHyph(items[u.start].parts, atEnd, initial, next, breakFollows, stressedAfter);
      stressPending = before;
    } else {
      s = items[u.start].text;
    }
    if (s.find("\u02C8") != std::string::npos) stressedAfter = stressPending = true;
    next = firstPhone(s);
    breakFollows = u.pause || breakAt(u.start);
    results[ui] = std::move(s);
  }
  return results;
}

// True for two or more scalars that are all letters and unchanged by uppercasing, unless the word
// is listed in allcapsWords_. For example, "NASA" is spelled unless listed, while a single "A" is
// not.
bool LuxTtsG2p::spelledAsCapitals(const std::string& w) const {
  auto u = scalars(w);
  if (u.size() < 2 || uppercased(w) != w) return false;
  if (!std::all_of(u.begin(), u.end(), isLetter)) return false;
  return !allcapsWords_.count(lowercased(w));
}

// Forms are chosen in this order: at the end, final (else mid); then the unstressed form, when
// there is one, with no stress to the right and no break next; then pause before a break, rvar
// before U+0279, vowel before a vowel, start at clause start when useStart is set, and otherwise
// mid.
LuxTtsG2p::Chosen LuxTtsG2p::fromRow(const Row& row, bool atEnd, bool atStart, std::optional<char32_t> next,
                                     bool nextIsBreak, bool stressedAfter, bool useStart) const {
  bool nextVowel = next && isVowel(*next);
  if (atEnd) return {std::string(row.final.value_or(row.mid))};
  if (row.unstr && !stressedAfter && !nextIsBreak) {
    const std::string unstr(*row.unstr);
    // Builds a linked unstressed form from how the vowel form differs from mid. If vowel is mid +
    // U+0279 and unstr ends in mid's last symbol, U+0279 is appended: mid "ab", vowel "abɹ", unstr
    // "cb" gives "cbɹ". If vowel is mid with its last symbol replaced by U+027E, unstr's last
    // symbol is replaced the same way: mid "at", vowel "aɾ", unstr "ət" gives "əɾ".
    if (row.vowel && nextVowel && !row.mid.empty()) {
      std::u32string mid = scalars(row.mid), un = scalars(unstr), vowel = scalars(*row.vowel);
      char32_t last = mid.back();
      bool unEndsWithLast = !un.empty() && un.back() == last;
      if (mid + U'\u0279' == vowel && unEndsWithLast) return {unstr + "\u0279", true};
      if (mid.substr(0, mid.size() - 1) + U'\u027E' == vowel && unEndsWithLast)
        return {fromScalars(un.substr(0, un.size() - 1)) + "\u027E", true};
    }
    return {unstr, true};
  }
  if (nextIsBreak) return {std::string(row.pause.value_or(row.mid))};
  if (next && *next == U'\u0279' && row.rvar) return {std::string(*row.rvar)};
  if (nextVowel && row.vowel) return {std::string(*row.vowel)};
  if (useStart && atStart && row.start) return {std::string(*row.start)};
  return {std::string(row.mid)};
}

// Tries, in order: spelling of capitals, the homograph form for the flag, the lexicon row, then
// oovPron.
LuxTtsG2p::Chosen LuxTtsG2p::selectWord(const std::string& w, const std::optional<std::string>& flag, bool atEnd,
                                        bool atStart, std::optional<char32_t> nextFirstPhone, bool nextIsBreak,
                                        bool stressedAfter) const {
  if (spelledAsCapitals(w)) return {spellLetters(w)};
  if (flag) {
    if (auto it = homographs_.find(lowercased(w)); it != homographs_.end())
      if (auto form = it->second.find(*flag); form != it->second.end()) return {form->second};
  }
  const Row* row = lookup(w);
  if (!row) return {oovPron(w)};
  return fromRow(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter, true);
}

// The joined compound is looked up whole first. Otherwise the parts are concatenated with no
// separator. Non-final parts take mid (or oovPron), and only the last part follows the position
// rules, never with its start form.
std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, bool atEnd, bool atStart,
                                  std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool stressedAfter) const {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "-" : "") + parts[i];
  if (const Row* row = lookup(joined))
    return fromRow(*row, atEnd, atStart, nextFirstPhone, nextIsBreak, stressedAfter, true).text;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (i + 1 < parts.size()) {
      const Row* row = lookup(part);
      out += row ? std::string(row->mid) : oovPron(part);
    } else if (spelledAsCapitals(part)) {
      out += spellLetters(part);
    } else if (const Row* row = lookup(part)) {
      out += fromRow(*row, atEnd, false, nextFirstPhone, nextIsBreak, stressedAfter, false).text;
    } else {
      out += oovPron(part);
    }
  }
  return out;
}

// Sibilant endings add "ɪz", other voiceless endings add "s", and everything else adds "z". "s"
// and "ʃ" are in both sets, but the sibilant test runs first. An empty pronunciation returns
// empty.
std::string LuxTtsG2p::suffixS(std::string_view pron) {
  if (pron.empty()) return std::string(pron);
  char32_t last = scalars(pron).back();
  static constexpr std::u32string_view sibilant = U"sz\u0283\u0292";
  static constexpr std::u32string_view voiceless = U"ptkf\u03B8s\u0283";
  if (sibilant.find(last) != std::u32string_view::npos) return std::string(pron) + "\u026Az";
  if (voiceless.find(last) != std::u32string_view::npos) return std::string(pron) + "s";
  return std::string(pron) + "z";
}

// Strips any existing stress marks, then inserts mark before the first vowel symbol, or at the
// start if there is none. For example, name "bi" with "ˈ" gives "bˈi".
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
  std::u32string out;
  for (char32_t c : scalars(name))
    if (c != kPrimary && c != kSecondary) out += c;
  std::u32string m = scalars(mark);
  auto vowel = std::find_if(out.begin(), out.end(), isVowel);
  out.insert(vowel == out.end() ? 0 : size_t(vowel - out.begin()), m);
  return fromScalars(out);
}

// Keeps only the letters of the lowercased word. Each letter name gets secondary stress except the
// last, which gets primary, so "TV" gives t secondary and v primary. A letter missing from
// letters_ contributes only its mark.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
  std::u32string kept;
  for (char32_t c : scalars(lowercased(word)))
    if (isLetter(c)) kept += c;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    auto it = letters_.find(scalarText(kept[i]));
    out += letterNameWithStress(it == letters_.end() ? "" : it->second, i + 1 == kept.size() ? "\u02C8" : "\u02CC");
  }
  return out;
}

// Splits at case changes. An upper run followed by lowercase leaves its last capital to start the
// next part, so "XMLHttp" gives {"XML", "Http"}. "iPhone" gives {"i", "Phone"}, and "fooBAR" gives
// {"foo", "BAR"}. A scalar that is neither upper nor lower starts a part with the lowercase that
// follows it, so "a1b" gives {"a", "1b"}.
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
  const std::u32string s = scalars(word);
  std::vector<std::string> parts;
  auto lowerOrApostrophe = [](char32_t c) { return isLower(c) || c == U'\''; };
  for (size_t i = 0; i < s.size();) {
    size_t begin = i;
    if (isUpper(s[i])) {
      size_t j = i;
      while (j < s.size() && isUpper(s[j])) ++j;
      if (j < s.size() && lowerOrApostrophe(s[j])) {
        if (j - i > 1) parts.push_back(fromScalars(std::u32string_view(s).substr(i, j - 1 - i)));
        begin = j - 1;
      } else {
        parts.push_back(fromScalars(std::u32string_view(s).substr(i, j - i)));
        i = j;
        continue;
      }
    }
    size_t end = begin + 1;
    while (end < s.size() && lowerOrApostrophe(s[end])) ++end;
    parts.push_back(fromScalars(std::u32string_view(s).substr(begin, end - begin)));
    i = end;
  }
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return parts;
}

// Possessive and plural endings are stripped first, and if the stem is in the lexicon, its mid
// form gets suffixS. The stripping works on the lowercased text with curly apostrophes replaced,
// while the all-caps and camel-case tests use the word as given.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
  const std::string w = replaceCurly(lowercased(word));
  for (std::string_view ending : {"'s", "s'"}) {
    if (endsWith(w, ending))
      if (const Row* row = lookup(w.substr(0, w.size() - 2))) return suffixS(row->mid);
  }
  if (endsWith(w, "s"))
    if (const Row* row = lookup(w.substr(0, w.size() - 1))) return suffixS(row->mid);
  const std::string original(word);
  // A word of two or more scalars in all capitals with no apostrophe is spelled out.
  if (scalars(original).size() > 1 && uppercased(original) == original && original.find('\'') == std::string::npos)
    return spellLetters(original);
  const auto parts = camelParts(original);
  // A word that camelParts does not split into at least two parts is spelled letter by letter.
  if (parts.size() < 2) return spellLetters(original);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    auto u = scalars(part);
    std::string piece;
    // A one-letter part is read as its letter name with primary stress. Longer parts use the
    // lexicon mid form or recurse into oovPron.
    if (u.size() == 1 && isLetter(u[0])) {
      auto it = letters_.find(lowercased(part));
      piece = letterNameWithStress(it == letters_.end() ? "" : it->second, "\u02C8");
    } else if (const Row* row = lookup(part)) {
      piece = std::string(row->mid);
    } else {
      piece = oovPron(part);
    }
    out += (i ? " " : "") + piece;
  }
  return out;
}

}  // namespace sonalith
