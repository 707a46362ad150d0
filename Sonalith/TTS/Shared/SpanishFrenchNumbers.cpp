#include "Sonalith/TTS/Shared/SpanishFrenchNumbers.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

namespace sonalith {
namespace {

using Language = SpanishFrenchNumbers::Language;

constexpr int64_t kMillion = 1'000'000;

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool isAsciiLetterOrDigit(char32_t c) { return isDigit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
// What may stand between the groups of three of a whole number, and between a number and its sign.
bool isGroupSpace(char32_t c) { return c == U' ' || c == U'\u00A0' || c == U'\u202F'; }

// A currency's words: the unit and its hundredth, singular and plural.
struct Currency {
  std::string_view one, many;
  bool feminine;
  std::string_view centOne, centMany;
};

const Currency* currencyOf(char32_t sign, Language language) {
  static constexpr std::array<Currency, 3> spanish{Currency{"euro", "euros", false, "céntimo", "céntimos"},
                                                   Currency{"dólar", "dólares", false, "centavo", "centavos"},
                                                   Currency{"libra", "libras", true, "penique", "peniques"}};
  static constexpr std::array<Currency, 3> french{Currency{"euro", "euros", false, "centime", "centimes"},
                                                  Currency{"dollar", "dollars", false, "cent", "cents"},
                                                  Currency{"livre", "livres", true, "penny", "pence"}};
  const auto& table = language == Language::spanish ? spanish : french;
  switch (sign) {
    case U'€': return &table[0];
    case U'$': return &table[1];
    case U'£': return &table[2];
    default: return nullptr;
  }
}

// Words after a number that are no noun it could agree with: the number keeps its own form (el 1
// de mayo: el uno de mayo).
bool isFunctionWord(const std::string& lower, Language language) {
  static const std::unordered_set<std::string> spanish{
      "de",   "del",  "y",     "e",     "o",     "u",      "a",    "al",    "en",    "con",   "por",
      "para", "que",  "es",    "son",   "era",   "fue",    "más",  "menos", "entre", "sobre", "sin",
      "hasta", "desde", "hacia", "contra", "según", "como", "cuando", "donde", "si",  "no",    "ni",
      "pero", "sino", "la",    "el",    "lo",    "los",    "las",  "le",    "les",   "se",    "me",
      "te",   "nos",  "os",    "un",    "una",   "unos",   "unas", "mi",    "tu",    "su",    "este",
      "esta", "ese",  "esa",   "ya",    "hay"};
  static const std::unordered_set<std::string> french{
      "de",  "d",    "du",   "des",   "et",   "ou",   "à",     "a",    "au",    "aux",  "en",   "sur",
      "sous", "pour", "par",  "avec",  "sans", "dans", "est",   "sont", "était", "plus", "moins", "que",
      "qui", "si",   "ne",   "pas",   "le",   "la",   "les",   "l",    "un",    "une",  "ce",   "cette",
      "mais", "ni",  "car",  "comme", "quand", "entre", "vers", "chez", "y",     "ont",  "on"};
  return (language == Language::spanish ? spanish : french).contains(lower);
}

bool endsWithAny(std::string_view word, std::initializer_list<std::string_view> endings) {
  for (const std::string_view e : endings) {
    if (word.ends_with(e)) return true;
  }
  return false;
}

// Spanish, on a word without accents: the exceptions first, then the endings of the feminine.
bool spanishFeminine(const std::string& word) {
  static const std::unordered_set<std::string> feminine{
      "mano",  "foto",   "moto",   "radio", "libido", "noche", "calle", "gente", "clase", "llave",  "leche",
      "carne", "fuente", "frase",  "muerte", "suerte", "torre", "parte", "tarde", "nube",  "mente",  "sangre",
      "nieve", "fiebre", "fe",     "base",  "sede",   "serie", "especie", "superficie", "madre", "imagen",
      "razon", "flor",   "labor",  "ley",   "vez",    "luz",   "voz",   "cruz",  "paz",   "nariz",  "raiz",
      "mujer", "piel",   "miel",   "carcel", "senal", "sal",   "red",   "pared", "sed",   "catedral", "tos",
      "crisis", "tesis", "hipotesis", "sintesis", "dosis", "llave", "col", "costumbre", "hambre"};
  static const std::unordered_set<std::string> masculine{
      "dia",     "mapa",    "problema", "sistema",  "tema",    "programa", "idioma",   "clima",   "poema",
      "drama",   "planeta", "cometa",   "diploma",  "dilema",  "esquema",  "enigma",   "panorama", "sintoma",
      "teorema", "lema",    "crucigrama", "diagrama", "telegrama", "pijama", "sofa",     "tranvia", "avion",
      "camion",  "millon",  "billon",   "gorrion",  "sarampion", "guion",  "pez",      "ajedrez", "jerez",
      "aroma",   "fantasma", "idiota",  "atleta"};
  std::vector<std::string> singulars{word};
  if (word.ends_with("ces")) singulars.push_back(word.substr(0, word.size() - 3) + "z");
  if (word.ends_with("es")) singulars.push_back(word.substr(0, word.size() - 2));
  if (word.ends_with("s")) singulars.push_back(word.substr(0, word.size() - 1));
  for (const auto& s : singulars) {
    if (feminine.contains(s)) return true;
    if (masculine.contains(s)) return false;
  }
  // The plural's -es goes after a consonant (ciudades, canciones, mujeres), its -s after a vowel.
  std::string singular = word;
  if (word.ends_with("ces")) {
    singular = singulars[1];
  } else if (word.ends_with("es") && word.size() > 3 &&
             std::string_view("rlndzjy").find(word[word.size() - 3]) != std::string_view::npos) {
    singular = word.substr(0, word.size() - 2);
  } else if (word.ends_with("s")) {
    singular = word.substr(0, word.size() - 1);
  }
  return endsWithAny(singular, {"a", "ion", "dad", "tad", "tud", "umbre", "ez", "triz"});
}

// French, on the word with its accents: the exceptions first, then the endings of the feminine.
bool frenchFeminine(const std::string& word) {
  static const std::unordered_set<std::string> feminine{
      "heure",  "fois",    "femme",   "personne", "minute", "seconde", "page",    "image",  "plage",   "cage",
      "ville",  "chose",   "place",   "table",    "porte",  "rue",     "langue",  "lettre", "ligne",   "fille",
      "famille", "classe", "chambre", "école",    "église", "étoile",  "forme",   "nuit",   "fin",     "mer",
      "main",   "part",    "dent",    "mort",     "paix",   "voix",    "loi",     "foi",    "croix",   "fleur",
      "couleur", "peur",   "valeur",  "erreur",   "douleur", "chaleur", "odeur",  "humeur", "largeur", "hauteur",
      "longueur", "profondeur", "vapeur", "saveur", "sœur", "mère",    "tonne",   "étape",  "route",   "carte",
      "photo",  "radio",   "moto",    "bouteille", "tasse", "pomme",   "bière",   "salle",  "histoire", "victoire",
      "gare",   "guerre",  "terre",   "boîte",    "île",    "eau",     "peau",    "affaire", "réponse", "leçon",
      "façon",  "chanson", "boisson", "noix",     "faim",   "soif",    "clé",     "vidéo",  "cause",   "base",
      "dose"};
  static const std::unordered_set<std::string> masculine{
      "silence", "été",     "côté",    "comité",  "pâté",    "traité",  "député",  "musée",   "lycée",
      "trophée", "apogée",  "génie",   "incendie", "parapluie", "stade", "grade",   "prélude", "murmure",
      "mercure", "magazine", "domaine", "capitaine", "cimetière", "derrière", "malaise", "poison",
      "livre"};  // counted, a book far more often than the pound, which has its sign
  std::vector<std::string> singulars{word};
  if (word.ends_with("s") || word.ends_with("x")) singulars.push_back(word.substr(0, word.size() - 1));
  for (const auto& s : singulars) {
    if (feminine.contains(s)) return true;
    if (masculine.contains(s)) return false;
  }
  const std::string& singular = singulars.back();
  return endsWithAny(singular, {"tion", "sion", "xion", "aison", "ette", "ence", "ance", "té", "ée", "ie", "ude",
                                "ure", "ade", "ise", "euse", "esse", "elle", "ine", "ière", "aine"});
}

// ICU's spell-out of one language, one per thread: ICU promises nothing for formatters shared
// between threads.
icu::RuleBasedNumberFormat* spellOut(Language language) {
  thread_local std::unique_ptr<icu::RuleBasedNumberFormat> spanish, french;
  auto& slot = language == Language::spanish ? spanish : french;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::RuleBasedNumberFormat>(
        icu::URBNF_SPELLOUT, icu::Locale(language == Language::spanish ? "es" : "fr"), status);
    if (U_FAILURE(status)) return nullptr;
    slot = std::move(made);
  }
  return slot.get();
}

class Speller {
 public:
  Speller(icu::RuleBasedNumberFormat& formatter, Language language) : formatter_(formatter), language_(language) {}

  bool spanish() const { return language_ == Language::spanish; }

  // The number on its own (veintiuno, vingt-et-un).
  std::string bare(int64_t n) const { return format(n, u"%spellout-numbering"); }

  // The number before a noun of that gender: veintiún años, veintiuna casas, doscientas mil
  // personas, un millón, vingt-et-une maisons.
  std::string beforeNoun(int64_t n, bool feminine) const {
    if (!feminine) return format(n, u"%spellout-cardinal-masculine");
    if (!spanish()) return format(n, u"%spellout-cardinal-feminine");
    // The millions agree with millón; the thousands and the units with the noun.
    std::string out;
    const auto add = [&](const std::string& words) { out += (out.empty() ? "" : " ") + words; };
    if (n >= kMillion) add(format(n / kMillion * kMillion, u"%spellout-cardinal-masculine"));
    const int64_t thousands = n % kMillion / 1000, units = n % 1000;
    if (thousands == 1) add("mil");
    if (thousands > 1) add(format(thousands, u"%spellout-cardinal-feminine") + " mil");
    if (units > 0 || n == 0) add(format(units, u"%spellout-cardinal-feminine"));
    return out;
  }

  // The noun's words after the number: "de" after whole millions (un millón de libros, un million
  // d'euros), the elided form before a vowel or an h in French.
  std::string joinedToNoun(int64_t n, std::string_view noun) const {
    if (n < kMillion || n % kMillion != 0) return " ";
    if (!spanish()) {
      const std::string first = graphemeClusters(foldDiacritics(lowercased(noun))).front();
      if (std::string_view("aeiouyh").find(first) != std::string_view::npos) return " d'";
    }
    return " de ";
  }

  // "15,50" is fifteen point fifty; leading zeros of the decimals are read one by one.
  std::string decimal(int64_t whole, std::string_view digits) const {
    std::string out = bare(whole) + (spanish() ? " coma " : " virgule ");
    std::size_t zeros = 0;
    while (zeros + 1 < digits.size() && digits[zeros] == '0') ++zeros;
    for (std::size_t i = 0; i < zeros; ++i) out += bare(0) + " ";
    return out + bare(SayAsInterpreter::parseInteger(digits.substr(zeros)).value_or(0));
  }

  // Spanish "las 10:30" is "las diez y media"; French "10h30" is "dix heures trente".
  std::string time(int64_t hour, int64_t minute) const {
    if (spanish()) {
      std::string out = beforeNoun(hour, true);
      if (minute == 15) return out + " y cuarto";
      if (minute == 30) return out + " y media";
      if (minute > 0) out += " y " + bare(minute);
      return out;
    }
    std::string out = beforeNoun(hour, true) + (hour > 1 ? " heures" : " heure");
    if (minute > 0) out += " " + beforeNoun(minute, true);
    return out;
  }

  // An amount: the whole units, then the hundredths (quince euros con cincuenta, quinze euros
  // cinquante); hundredths alone name their coin (cincuenta céntimos). Decimals of another length
  // are read as a decimal number.
  std::string money(int64_t whole, std::string_view decimals, const Currency& currency) const {
    if (decimals.size() > 2) return decimal(whole, decimals) + " " + std::string(currency.many);
    const int64_t cents = decimals.empty() ? 0 : SayAsInterpreter::parseInteger(decimals).value_or(0) * (decimals.size() == 1 ? 10 : 1);
    if (whole == 0 && cents > 0) {
      return beforeNoun(cents, false) + " " + std::string(cents == 1 ? currency.centOne : currency.centMany);
    }
    std::string out;
    if (whole == 0) {
      // cero euros, zéro euro
      out = bare(0) + " " + std::string(spanish() ? currency.many : currency.one);
    } else {
      const std::string_view noun = whole == 1 ? currency.one : currency.many;
      out = beforeNoun(whole, currency.feminine) + joinedToNoun(whole, noun) + std::string(noun);
    }
    if (cents > 0) out += (spanish() ? " con " : " ") + bare(cents);
    return out;
  }

 private:
  std::string format(int64_t n, const char16_t* ruleSet) const {
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    icu::FieldPosition position;
    formatter_.format(n, icu::UnicodeString(ruleSet), out, position, status);
    if (U_FAILURE(status)) {
      out.remove();
      formatter_.format(n, out);
    }
    out.findAndReplace(icu::UnicodeString(u"\u00AD"), icu::UnicodeString());  // ICU's soft hyphens
    std::string text;
    out.toUTF8String(text);
    return text;
  }

  icu::RuleBasedNumberFormat& formatter_;
  Language language_;
};

// Reads the numbers of one text, left to right.
class Reader {
 public:
  Reader(std::u32string text, const Speller& speller) : t_(std::move(text)), speller_(speller) {}

  std::optional<std::string> run() {
    bool changed = false;
    for (std::size_t i = 0; i < t_.size();) {
      if (auto read = readAt(i)) {
        out_ += read->words;
        i = read->end;
        changed = true;
        continue;
      }
      // No number starts here, nor inside the digits that follow.
      std::size_t end = i + 1;
      if (isDigit(t_[i])) {
        while (end < t_.size() && isDigit(t_[end])) ++end;
      }
      out_ += fromScalars(std::u32string_view(t_).substr(i, end - i));
      i = end;
    }
    if (!changed) return std::nullopt;
    return std::move(out_);
  }

 private:
  struct Read {
    std::string words;
    std::size_t end;
  };

  char32_t at(std::size_t i) const { return i < t_.size() ? t_[i] : U'\0'; }

  // A number starts after anything but a letter, a digit or . , : (the middle of 1.000 or 10:30).
  bool mayStartAt(std::size_t i) const {
    if (i == 0) return true;
    const char32_t before = t_[i - 1];
    return !isAsciiLetterOrDigit(before) && before != U'.' && before != U',' && before != U':';
  }

  // Nothing that would make the number part of a longer word or number follows.
  bool endsAt(std::size_t i) const {
    const char32_t next = at(i);
    if (isAsciiLetterOrDigit(next)) return false;
    return !((next == U'.' || next == U',' || next == U':') && isDigit(at(i + 1)));
  }

  std::size_t digitsFrom(std::size_t i) const {
    while (i < t_.size() && isDigit(t_[i])) ++i;
    return i;
  }

  // A whole number from i: groups of three after "." or a space (1.000, 2 500 000), else the digits.
  // Each candidate end, longest first, with its digits.
  std::vector<std::pair<std::size_t, std::string>> wholeNumbers(std::size_t i) const {
    const std::size_t first = digitsFrom(i);
    std::string digits = fromScalars(std::u32string_view(t_).substr(i, first - i));
    std::vector<std::pair<std::size_t, std::string>> ends{{first, digits}};
    if (first - i > 3) return ends;
    for (std::size_t p = first; p < t_.size() && (t_[p] == U'.' || isGroupSpace(t_[p]));) {
      const std::size_t group = digitsFrom(p + 1);
      if (group - (p + 1) != 3) break;
      digits += fromScalars(std::u32string_view(t_).substr(p + 1, 3));
      ends.insert(ends.begin(), {group, digits});
      p = group;
    }
    return ends;
  }

  std::optional<Read> readAt(std::size_t i) {
    if (const Currency* currency = currencyOf(t_[i], language()); currency && mayStartCurrency(i)) {
      std::size_t j = i + 1;
      if (isGroupSpace(at(j))) ++j;
      if (isDigit(at(j))) {
        if (auto amount = readAmount(j, currency)) return amount;
      }
      return std::nullopt;
    }
    if (!isDigit(t_[i]) || !mayStartAt(i)) return std::nullopt;
    if (auto time = readTime(i)) return time;
    return readAmount(i, nullptr);
  }

  Language language() const { return speller_.spanish() ? Language::spanish : Language::french; }

  bool mayStartCurrency(std::size_t i) const { return i == 0 || !isAsciiLetterOrDigit(t_[i - 1]); }

  // 10:30, and in French 10h30, 10 h 30 and 10h.
  std::optional<Read> readTime(std::size_t i) const {
    const std::size_t run = digitsFrom(i);
    std::size_t hourEnd = i + 1;
    if (run - i >= 2 && ((t_[i] == U'0' || t_[i] == U'1') || (t_[i] == U'2' && t_[i + 1] <= U'3'))) hourEnd = i + 2;
    if (hourEnd != run) return std::nullopt;
    std::size_t j = hourEnd;
    bool colon = false;
    if (at(j) == U':') {
      colon = true;
      ++j;
    } else {
      if (isWhiteSpaceScalar(at(j))) ++j;
      if (at(j) != U'h' && at(j) != U'H') return std::nullopt;
      ++j;
    }
    std::size_t minutesAt = j;
    if (!colon && isWhiteSpaceScalar(at(j))) ++minutesAt;
    const bool minutes = at(minutesAt) >= U'0' && at(minutesAt) <= U'5' && isDigit(at(minutesAt + 1)) &&
                         endsAt(minutesAt + 2);
    const std::size_t end = minutes ? minutesAt + 2 : j;
    if (!minutes && !endsAt(end)) return std::nullopt;
    // "10h" is a time in French; a bare "10:" is not one anywhere, nor "10h30" in Spanish.
    if (!minutes && (colon || speller_.spanish())) return std::nullopt;
    if (!colon && speller_.spanish()) return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t to) {
      return SayAsInterpreter::parseInteger(fromScalars(std::u32string_view(t_).substr(from, to - from))).value_or(0);
    };
    return Read{speller_.time(number(i, hourEnd), minutes ? number(minutesAt, minutesAt + 2) : 0), end};
  }

  // A whole or decimal number, with a currency sign before it (`currency`) or after it.
  std::optional<Read> readAmount(std::size_t i, const Currency* before) const {
    for (const auto& [wholeEnd, digits] : wholeNumbers(i)) {
      const auto whole = SayAsInterpreter::parseInteger(digits);
      if (!whole) continue;
      // Decimals: after a comma, or after a point in an amount of two decimals ($15.50).
      std::size_t end = wholeEnd;
      std::string decimals;
      bool pointDecimals = false;
      if ((at(end) == U',' || at(end) == U'.') && isDigit(at(end + 1))) {
        const std::size_t decimalsEnd = digitsFrom(end + 1);
        pointDecimals = at(end) == U'.';
        if (!pointDecimals || decimalsEnd - end == 3) {
          decimals = fromScalars(std::u32string_view(t_).substr(end + 1, decimalsEnd - end - 1));
          end = decimalsEnd;
        }
      }
      const Currency* currency = before;
      std::size_t afterSign = end;
      if (!currency) {
        std::size_t s = end;
        if (isGroupSpace(at(s))) ++s;
        if ((currency = currencyOf(at(s), language()))) afterSign = s + 1;
      }
      if (pointDecimals && !decimals.empty() && !currency) {
        // 1.50 without a sign is no number of these languages.
        end = wholeEnd;
        decimals.clear();
      }
      if (currency) {
        if (!endsAt(afterSign) || isLetterCharacter(fromScalars(std::u32string_view(t_).substr(afterSign, 1)))) continue;
        return Read{speller_.money(*whole, decimals, *currency), afterSign};
      }
      if (!endsAt(end)) continue;
      if (!decimals.empty()) return Read{speller_.decimal(*whole, decimals), end};
      return agreeing(*whole, end);
    }
    return std::nullopt;
  }

  // A whole number and the noun after it: the noun's gender, "de" after whole millions.
  Read agreeing(int64_t n, std::size_t end) const {
    std::size_t w = end;
    while (w < t_.size() && isWhiteSpaceScalar(t_[w])) ++w;
    std::size_t wordEnd = w;
    while (wordEnd < t_.size() && u_isalpha(static_cast<UChar32>(t_[wordEnd]))) ++wordEnd;
    const std::string word = fromScalars(std::u32string_view(t_).substr(w, wordEnd - w));
    const std::string lower = lowercased(word);
    if (word.empty() || isFunctionWord(lower, language())) return {speller_.bare(n), end};
    const bool feminine = SpanishFrenchNumbers::isFeminine(lower, language());
    const std::string joint = speller_.joinedToNoun(n, word);
    if (joint == " ") return {speller_.beforeNoun(n, feminine), end};
    // The noun follows the joining word directly: the white space before it is taken.
    return {speller_.beforeNoun(n, false) + joint, w};
  }

  std::u32string t_;
  const Speller& speller_;
  std::string out_;
};

}  // namespace

bool SpanishFrenchNumbers::isFeminine(std::string_view noun, Language language) {
  const std::string lower = nfc(lowercased(noun));
  if (language == Language::spanish) return spanishFeminine(foldDiacritics(lower));
  return frenchFeminine(lower);
}

std::optional<std::string> SpanishFrenchNumbers::spell(std::string_view text, Language language) {
  icu::RuleBasedNumberFormat* formatter = spellOut(language);
  if (formatter == nullptr) return std::nullopt;
  const Speller speller(*formatter, language);
  return Reader(scalars(text), speller).run();
}

}  // namespace sonalith
