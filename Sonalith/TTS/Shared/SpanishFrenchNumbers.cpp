#include "Sonalith/TTS/Shared/SpanishFrenchNumbers.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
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
bool isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool isDash(char32_t c) { return c == U'-' || c == U'\u2013'; }
bool isMinus(char32_t c) { return c == U'-' || c == U'\u2212'; }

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

// The currency a word after an amount names ("15,50 euros"), as its sign would; with or without
// its accents (dolares).
const Currency* currencyNamed(const std::string& lower, Language language) {
  const std::string folded = foldDiacritics(lower);
  for (const char32_t sign : {U'€', U'$', U'£'}) {
    const Currency* currency = currencyOf(sign, language);
    if (folded == foldDiacritics(currency->one) || folded == foldDiacritics(currency->many)) return currency;
  }
  return nullptr;
}

// A unit written after a number, and its name.
struct Unit {
  std::u32string_view symbol;
  std::string_view one, many;
  bool feminine;
};

std::span<const Unit> unitsOf(Language language) {
  static constexpr std::array spanish{
      Unit{U"km/h", "kilómetro por hora", "kilómetros por hora", false},
      Unit{U"m/s", "metro por segundo", "metros por segundo", false},
      Unit{U"km²", "kilómetro cuadrado", "kilómetros cuadrados", false},
      Unit{U"m²", "metro cuadrado", "metros cuadrados", false},
      Unit{U"m³", "metro cúbico", "metros cúbicos", false},
      Unit{U"km", "kilómetro", "kilómetros", false},
      Unit{U"m", "metro", "metros", false},
      Unit{U"cm", "centímetro", "centímetros", false},
      Unit{U"mm", "milímetro", "milímetros", false},
      Unit{U"kg", "kilogramo", "kilogramos", false},
      Unit{U"g", "gramo", "gramos", false},
      Unit{U"mg", "miligramo", "miligramos", false},
      Unit{U"l", "litro", "litros", false},
      Unit{U"L", "litro", "litros", false},
      Unit{U"ml", "mililitro", "mililitros", false},
      Unit{U"mL", "mililitro", "mililitros", false},
      Unit{U"cl", "centilitro", "centilitros", false},
      Unit{U"°C", "grado Celsius", "grados Celsius", false},
      Unit{U"°F", "grado Fahrenheit", "grados Fahrenheit", false},
      Unit{U"°", "grado", "grados", false},
      Unit{U"h", "hora", "horas", true},
      Unit{U"min", "minuto", "minutos", false},
      Unit{U"s", "segundo", "segundos", false},
  };
  // "h" is the clock's: "14 h" is a time.
  static constexpr std::array french{
      Unit{U"km/h", "kilomètre par heure", "kilomètres par heure", false},
      Unit{U"m/s", "mètre par seconde", "mètres par seconde", false},
      Unit{U"km²", "kilomètre carré", "kilomètres carrés", false},
      Unit{U"m²", "mètre carré", "mètres carrés", false},
      Unit{U"m³", "mètre cube", "mètres cubes", false},
      Unit{U"km", "kilomètre", "kilomètres", false},
      Unit{U"m", "mètre", "mètres", false},
      Unit{U"cm", "centimètre", "centimètres", false},
      Unit{U"mm", "millimètre", "millimètres", false},
      Unit{U"kg", "kilogramme", "kilogrammes", false},
      Unit{U"g", "gramme", "grammes", false},
      Unit{U"mg", "milligramme", "milligrammes", false},
      Unit{U"l", "litre", "litres", false},
      Unit{U"L", "litre", "litres", false},
      Unit{U"ml", "millilitre", "millilitres", false},
      Unit{U"mL", "millilitre", "millilitres", false},
      Unit{U"cl", "centilitre", "centilitres", false},
      Unit{U"°C", "degré Celsius", "degrés Celsius", false},
      Unit{U"°F", "degré Fahrenheit", "degrés Fahrenheit", false},
      Unit{U"°", "degré", "degrés", false},
      Unit{U"min", "minute", "minutes", true},
      Unit{U"s", "seconde", "secondes", true},
  };
  if (language == Language::spanish) return spanish;
  return french;
}

constexpr std::array<std::string_view, 12> kSpanishMonths{"enero",  "febrero", "marzo",      "abril",   "mayo",
                                                          "junio",  "julio",   "agosto",     "septiembre",
                                                          "octubre", "noviembre", "diciembre"};
constexpr std::array<std::string_view, 12> kFrenchMonths{"janvier", "février", "mars",      "avril",   "mai",
                                                         "juin",    "juillet", "août",      "septembre",
                                                         "octobre", "novembre", "décembre"};

// A number before one of these in French is the house's, said as it is written: au 21 rue de la
// Paix (vingt-et-un rue), 1 bis avenue Foch.
bool isFrenchStreetWord(const std::string& lower) {
  static const std::unordered_set<std::string> words{"rue",    "avenue", "boulevard", "bd",      "place",
                                                     "allée",  "impasse", "chemin",   "route",   "quai",
                                                     "cours",  "square", "passage",   "bis",     "ter"};
  return words.contains(lower);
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
      "crisis", "tesis", "hipotesis", "sintesis", "dosis", "llave", "col", "costumbre", "hambre", "piramide",
      "sarten"};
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
      "dose",   "équipe",  "orange",  "glace",    "tomate", "banane",  "lampe",   "crêpe",  "rencontre"};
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

  // An ordinal of one of ICU's ordinal rule sets: primero, primera, primer (before its noun),
  // premier, première, vingt-et-unième.
  std::string ordinal(int64_t n, const char16_t* ruleSet) const { return format(n, ruleSet); }

  // A date written with its day first: doce de octubre de mil novecientos noventa y dos,
  // quatorze juillet mille neuf cent quatre-vingt-neuf, premier mai.
  std::string date(int64_t day, int64_t month, int64_t year) const {
    if (spanish()) return bare(day) + " de " + std::string(kSpanishMonths[month - 1]) + " de " + bare(year);
    const std::string dayWords = day == 1 ? ordinal(1, u"%spellout-ordinal-masculine") : bare(day);
    return dayWords + " " + std::string(kFrenchMonths[month - 1]) + " " + bare(year);
  }

  std::string minus() const { return spanish() ? "menos " : "moins "; }
  std::string percent() const { return spanish() ? " por ciento" : " pour cent"; }
  std::string rangeJoint() const { return spanish() ? " a " : " à "; }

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

  // The word after a number: where it starts and ends, and its letters in lower case.
  struct Word {
    std::size_t start, end;
    std::string lower;
  };

  char32_t at(std::size_t i) const { return i < t_.size() ? t_[i] : U'\0'; }

  std::string text(std::size_t from, std::size_t to) const {
    return fromScalars(std::u32string_view(t_).substr(from, to - from));
  }

  int64_t number(std::size_t from, std::size_t to) const {
    return SayAsInterpreter::parseInteger(text(from, to)).value_or(0);
  }

  // A number starts after anything but a letter, a digit or . , : (the middle of 1.000 or 10:30).
  bool mayStartAt(std::size_t i) const {
    if (i == 0) return true;
    const char32_t before = t_[i - 1];
    return !isLetter(before) && !isDigit(before) && before != U'.' && before != U',' && before != U':';
  }

  // A minus sign stands where a number could start, not after one ("5-3") nor inside a word.
  bool mayStartSign(std::size_t i) const {
    if (i == 0) return true;
    const char32_t before = t_[i - 1];
    return !isLetter(before) && !isDigit(before) && std::u32string_view(U".,:)]-/%\u2212").find(before) == std::u32string_view::npos;
  }

  // Nothing that would make the number part of a longer word or number follows.
  bool endsAt(std::size_t i) const {
    const char32_t next = at(i);
    if (isDigit(next) || isLetter(next)) return false;
    return !((next == U'.' || next == U',' || next == U':') && isDigit(at(i + 1)));
  }

  std::size_t digitsFrom(std::size_t i) const {
    while (i < t_.size() && isDigit(t_[i])) ++i;
    return i;
  }

  Word wordAfter(std::size_t end) const {
    std::size_t w = end;
    while (w < t_.size() && isWhiteSpaceScalar(t_[w])) ++w;
    std::size_t wordEnd = w;
    while (wordEnd < t_.size() && isLetter(t_[wordEnd])) ++wordEnd;
    return {w, wordEnd, lowercased(text(w, wordEnd))};
  }

  // Whether a number before this word keeps its own form: the word is no noun it agrees with.
  bool keepsOwnForm(const Word& word) const {
    return word.lower.empty() || isFunctionWord(word.lower, language()) ||
           (!speller_.spanish() && isFrenchStreetWord(word.lower));
  }

  // A whole number from i: groups of three after "." or a space (1.000, 2 500 000), else the digits.
  // Each candidate end, longest first, with its digits.
  std::vector<std::pair<std::size_t, std::string>> wholeNumbers(std::size_t i) const {
    const std::size_t first = digitsFrom(i);
    std::string digits = text(i, first);
    std::vector<std::pair<std::size_t, std::string>> ends{{first, digits}};
    if (first - i > 3) return ends;
    for (std::size_t p = first; p < t_.size() && (t_[p] == U'.' || isGroupSpace(t_[p]));) {
      const std::size_t group = digitsFrom(p + 1);
      if (group - (p + 1) != 3) break;
      digits += text(p + 1, group);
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
    // -5 grados: menos cinco grados, moins cinq degrés.
    if (isMinus(t_[i]) && mayStartSign(i) && (isDigit(at(i + 1)) || currencyOf(at(i + 1), language()))) {
      if (auto read = readAt(i + 1)) return Read{speller_.minus() + read->words, read->end};
      return std::nullopt;
    }
    if (!isDigit(t_[i]) || !mayStartAt(i)) return std::nullopt;
    if (auto date = readDate(i)) return date;
    if (auto time = readTime(i)) return time;
    if (auto ordinal = readOrdinal(i)) return ordinal;
    if (auto range = readRange(i)) return range;
    if (auto zeros = readLeadingZeros(i)) return zeros;
    return readAmount(i, nullptr);
  }

  Language language() const { return speller_.spanish() ? Language::spanish : Language::french; }

  bool mayStartCurrency(std::size_t i) const { return i == 0 || !isAsciiLetterOrDigit(t_[i - 1]); }

  // 12/10/1992, 14-07-1989, 1.5.2020: the day first, then the month, then a year of four digits.
  std::optional<Read> readDate(std::size_t i) const {
    const std::size_t dayEnd = digitsFrom(i);
    const char32_t separator = at(dayEnd);
    if (dayEnd - i > 2 || (separator != U'/' && separator != U'-' && separator != U'.')) return std::nullopt;
    const std::size_t monthEnd = digitsFrom(dayEnd + 1);
    if (monthEnd == dayEnd + 1 || monthEnd - dayEnd > 3 || at(monthEnd) != separator) return std::nullopt;
    const std::size_t yearEnd = digitsFrom(monthEnd + 1);
    if (yearEnd - monthEnd != 5 || !endsAt(yearEnd) || (at(yearEnd) == separator && isDigit(at(yearEnd + 1))))
      return std::nullopt;
    static constexpr std::array<int64_t, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t day = number(i, dayEnd), month = number(dayEnd + 1, monthEnd);
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
    return Read{speller_.date(day, month, number(monthEnd + 1, yearEnd)), yearEnd};
  }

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
    // The h of a time stands alone or before its minutes: "2 hôtels" is no time.
    if (!minutes && !endsAt(end)) return std::nullopt;
    // "10h" is a time in French; a bare "10:" is not one anywhere, nor "10h30" in Spanish.
    if (!minutes && (colon || speller_.spanish())) return std::nullopt;
    if (!colon && speller_.spanish()) return std::nullopt;
    return Read{speller_.time(number(i, hourEnd), minutes ? number(minutesAt, minutesAt + 2) : 0), end};
  }

  // 1.º, 3.ª, 1.er in Spanish; 1er, 1re, 2e, 2nd, 21e (and their plurals) in French.
  std::optional<Read> readOrdinal(std::size_t i) const {
    const std::size_t run = digitsFrom(i);
    if (run - i > 9) return std::nullopt;
    std::size_t j = run;
    if (speller_.spanish() && at(j) == U'.' && isLetter(at(j + 1))) ++j;
    std::size_t end = j;
    std::u32string suffix;
    for (; end < t_.size() && isLetter(t_[end]); ++end) {
      // The superscript letters of "1ᵉʳ" and "2ᵉ" are the letters themselves.
      static constexpr std::u32string_view superscripts = U"\u1D49\u02B3\u02E2\u1D48\u207F", plain = U"ersdn";
      const std::size_t k = superscripts.find(t_[end]);
      suffix += k == std::u32string_view::npos ? t_[end] : plain[k];
    }
    if (end == j || !endsAt(end)) return std::nullopt;
    const int64_t n = number(i, run);
    if (n < 1) return std::nullopt;
    if (speller_.spanish()) {
      // The masculine before its noun is apocopated: el 1.er piso, el 1.º piso (primer piso).
      if (suffix == U"ª") return Read{speller_.ordinal(n, u"%spellout-ordinal-feminine"), end};
      if (suffix != U"º" && suffix != U"er") return std::nullopt;
      const bool beforeNoun = suffix == U"er" || !keepsOwnForm(wordAfter(end));
      return Read{speller_.ordinal(n, beforeNoun ? u"%spellout-ordinal-masculine-adjective" : u"%spellout-ordinal-masculine"), end};
    }
    const bool plural = suffix.size() > 1 && suffix.back() == U's';
    if (plural) suffix.pop_back();
    std::string words;
    if (n == 1 && suffix == U"er") words = speller_.ordinal(1, u"%spellout-ordinal-masculine");
    else if (n == 1 && (suffix == U"re" || suffix == U"ère")) words = speller_.ordinal(1, u"%spellout-ordinal-feminine");
    else if (n == 2 && (suffix == U"nd" || suffix == U"nde")) words = suffix == U"nd" ? "second" : "seconde";
    else if (suffix == U"e" || suffix == U"è" || suffix == U"ème" || suffix == U"eme")
      words = speller_.ordinal(n, u"%spellout-ordinal-masculine");
    else return std::nullopt;
    return Read{words + (plural ? "s" : ""), end};
  }

  // 5-10 and 5–10: cinco a diez, cinq à dix; the first number agrees with the noun of the second.
  std::optional<Read> readRange(std::size_t i) const {
    const std::size_t firstEnd = digitsFrom(i);
    // A number before it makes a telephone number or a code of it (1-2-3).
    if ((t_[i] == U'0' && firstEnd - i > 1) || (i >= 2 && isDash(t_[i - 1]) && isDigit(t_[i - 2])))
      return std::nullopt;
    std::size_t j = firstEnd;
    if (at(j) == U'-') {
      ++j;
    } else {
      if (isGroupSpace(at(j))) ++j;
      if (at(j) != U'\u2013') return std::nullopt;
      ++j;
      if (isGroupSpace(at(j))) ++j;
    }
    if (!isDigit(at(j)) || (t_[j] == U'0' && isDigit(at(j + 1)))) return std::nullopt;
    auto second = readAmount(j, nullptr);
    if (!second || (isDash(at(second->end)) && isDigit(at(second->end + 1)))) return std::nullopt;
    return Read{formBefore(number(i, firstEnd), j) + speller_.rangeJoint() + second->words, second->end};
  }

  // The form of a number standing before the number at `i` and whatever that one counts.
  std::string formBefore(int64_t n, std::size_t i) const {
    std::size_t p = wholeNumbers(i).front().first;
    if ((at(p) == U',' || at(p) == U'.') && isDigit(at(p + 1))) p = digitsFrom(p + 1);
    std::size_t s = p;
    if (isGroupSpace(at(s))) ++s;
    if (const Currency* currency = currencyOf(at(s), language())) return speller_.beforeNoun(n, currency->feminine);
    if (const auto unit = unitAt(p)) return speller_.beforeNoun(n, unit->first->feminine);
    const Word word = wordAfter(p);
    if (keepsOwnForm(word)) return speller_.bare(n);
    if (const Currency* currency = currencyNamed(word.lower, language()))
      return speller_.beforeNoun(n, currency->feminine);
    return speller_.beforeNoun(n, SpanishFrenchNumbers::isFeminine(word.lower, language()));
  }

  // 007, 01: each leading zero is read; a French telephone number written in one piece by pairs.
  std::optional<Read> readLeadingZeros(std::size_t i) const {
    if (t_[i] != U'0' || !isDigit(at(i + 1))) return std::nullopt;
    const std::size_t run = digitsFrom(i);
    if (!endsAt(run)) return std::nullopt;
    const std::string digits = text(i, run);
    std::string words;
    const auto add = [&](const std::string& w) { words += (words.empty() ? "" : " ") + w; };
    const auto readZerosThenNumber = [&](std::string_view d) {
      std::size_t zeros = 0;
      while (zeros < d.size() && d[zeros] == '0') {
        add(speller_.bare(0));
        ++zeros;
      }
      if (zeros < d.size()) add(speller_.bare(SayAsInterpreter::parseInteger(d.substr(zeros)).value_or(0)));
    };
    if (digits.size() <= 3) {
      readZerosThenNumber(digits);
    } else if (!speller_.spanish() && digits.size() % 2 == 0) {
      for (std::size_t k = 0; k < digits.size(); k += 2) readZerosThenNumber(std::string_view(digits).substr(k, 2));
    } else {
      for (const char d : digits) add(speller_.bare(d - '0'));
    }
    return Read{words, run};
  }

  // The unit glued to a number or after one space, the longest that ends there, and its end.
  std::optional<std::pair<const Unit*, std::size_t>> unitAt(std::size_t end) const {
    std::size_t s = end;
    if (isGroupSpace(at(s))) ++s;
    std::optional<std::pair<const Unit*, std::size_t>> found;
    for (const Unit& unit : unitsOf(language())) {
      const std::size_t unitEnd = s + unit.symbol.size();
      if (std::u32string_view(t_).substr(s, unit.symbol.size()) != unit.symbol) continue;
      if (isLetter(at(unitEnd)) || isDigit(at(unitEnd)) || at(unitEnd) == U'\'' || at(unitEnd) == U'\u2019') continue;
      if (!found || unitEnd > found->second) found = std::pair{&unit, unitEnd};
    }
    return found;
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
          decimals = text(end + 1, decimalsEnd);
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
        if (!endsAt(afterSign)) continue;
        return Read{speller_.money(*whole, decimals, *currency), afterSign};
      }
      const std::string amount = decimals.empty() ? speller_.bare(*whole) : speller_.decimal(*whole, decimals);
      std::size_t sign = end;
      if (isGroupSpace(at(sign))) ++sign;
      if (at(sign) == U'%') return Read{amount + speller_.percent(), sign + 1};
      if (const auto unit = unitAt(end)) return Read{withUnit(*whole, decimals, *unit->first), unit->second};
      if (!endsAt(end)) continue;
      if (!decimals.empty()) {
        // 15,50 euros reads as 15,50 € does.
        const Word word = wordAfter(end);
        if (const Currency* named = currencyNamed(word.lower, language()); named && !isLetter(at(word.end)))
          return Read{speller_.money(*whole, decimals, *named), word.end};
        return Read{amount, end};
      }
      return agreeing(*whole, end);
    }
    return std::nullopt;
  }

  // 12 kg: doce kilogramos, douze kilogrammes. French keeps the singular below two (1,5 kilomètre).
  std::string withUnit(int64_t whole, const std::string& decimals, const Unit& unit) const {
    const bool one = speller_.spanish() ? whole == 1 && decimals.empty() : whole < 2;
    const std::string name(one ? unit.one : unit.many);
    if (!decimals.empty()) return speller_.decimal(whole, decimals) + " " + name;
    const std::string joint = speller_.joinedToNoun(whole, name);
    return speller_.beforeNoun(whole, unit.feminine && joint == " ") + joint + name;
  }

  // A whole number and the noun after it: the noun's gender, "de" after whole millions.
  Read agreeing(int64_t n, std::size_t end) const {
    const Word word = wordAfter(end);
    if (keepsOwnForm(word)) return {speller_.bare(n), end};
    const bool feminine = SpanishFrenchNumbers::isFeminine(word.lower, language());
    const std::string joint = speller_.joinedToNoun(n, word.lower);
    if (joint == " ") return {speller_.beforeNoun(n, feminine), end};
    // The noun follows the joining word directly: the white space before it is taken.
    return {speller_.beforeNoun(n, false) + joint, word.start};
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
