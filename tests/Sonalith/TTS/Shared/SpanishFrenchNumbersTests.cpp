// Spanish and French numbers as their speakers read them: money, agreement with the noun, whole
// millions, and the clock and decimal readings kept.
#include <gtest/gtest.h>

#include <string>

#include "Sonalith/TTS/Shared/SpanishFrenchNumbers.hpp"

namespace {

using sonalith::SpanishFrenchNumbers;
using Language = SpanishFrenchNumbers::Language;

struct Case {
  const char* input;
  const char* expected;
};

std::string spoken(const char* text, Language language) {
  return SpanishFrenchNumbers::spell(text, language).value_or(text);
}

TEST(SpanishFrenchNumbers, SpanishAmountsOfMoney) {
  const Case cases[] = {
      {"Cuesta 15,50 €.", "Cuesta quince euros con cincuenta."},
      {"cuesta 15,50€", "cuesta quince euros con cincuenta"},
      {"cuesta €15,50", "cuesta quince euros con cincuenta"},
      {"1 €", "un euro"},
      {"1,50 €", "un euro con cincuenta"},
      {"21 €", "veintiún euros"},
      {"15,5 €", "quince euros con cincuenta"},
      {"15,00 €", "quince euros"},
      {"0,50 €", "cincuenta céntimos"},
      {"0,01 €", "un céntimo"},
      {"1.250,75 €", "mil doscientos cincuenta euros con setenta y cinco"},
      {"1 000 000 €", "un millón de euros"},
      {"2 500 000 €", "dos millones quinientos mil euros"},
      {"$20", "veinte dólares"},
      {"$15.50", "quince dólares con cincuenta"},
      {"20 $", "veinte dólares"},
      {"0,25 $", "veinticinco centavos"},
      {"£1", "una libra"},
      {"21 £", "veintiuna libras"},
      {"£200", "doscientas libras"},
      {"3,99 £", "tres libras con noventa y nueve"},
      {"pagué 15,50 euros", "pagué quince coma cincuenta euros"},  // the word written out: a decimal
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

TEST(SpanishFrenchNumbers, FrenchAmountsOfMoney) {
  const Case cases[] = {
      {"Il coûte 15,50 €.", "Il coûte quinze euros cinquante."},
      {"15,50\u00A0€", "quinze euros cinquante"},
      {"1 €", "un euro"},
      {"1,50 €", "un euro cinquante"},
      {"0 €", "zéro euro"},
      {"0,50 €", "cinquante centimes"},
      {"21 €", "vingt-et-un euros"},
      {"1 000 000 €", "un million d'euros"},
      {"2 000 000 $", "deux millions de dollars"},
      {"$20", "vingt dollars"},
      {"£1", "une livre"},
      {"21 £", "vingt-et-une livres"},
      {"1,50 £", "une livre cinquante"},
      {"0,50 £", "cinquante pence"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
}

TEST(SpanishFrenchNumbers, SpanishNumbersAgreeWithTheirNoun) {
  const Case cases[] = {
      {"21 años", "veintiún años"},
      {"1 año", "un año"},
      {"1 casa", "una casa"},
      {"1 libro", "un libro"},
      {"21 casas", "veintiuna casas"},
      {"31 personas", "treinta y una personas"},
      {"200 personas", "doscientas personas"},
      {"500 000 personas", "quinientas mil personas"},
      {"1 200 horas", "mil doscientas horas"},
      {"21 días", "veintiún días"},
      {"1 problema", "un problema"},
      {"1 mano", "una mano"},
      {"21 veces", "veintiuna veces"},
      {"1 ciudad", "una ciudad"},
      {"2 canciones", "dos canciones"},
      {"101 noches", "ciento una noches"},
      {"1 000 000 libros", "un millón de libros"},
      {"1.000.000 casas", "un millón de casas"},
      {"21 000 000 casas", "veintiún millones de casas"},
      {"1 500 000 libros", "un millón quinientos mil libros"},
      // No noun after it: the number as it is said alone.
      {"el 1 de mayo", "el uno de mayo"},
      {"tengo 21.", "tengo veintiuno."},
      {"1 y 2", "uno y dos"},
      {"1 000 000 de libros", "un millón de libros"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

TEST(SpanishFrenchNumbers, FrenchNumbersAgreeWithTheirNoun) {
  const Case cases[] = {
      {"1 maison", "une maison"},
      {"1 heure", "une heure"},
      {"21 maisons", "vingt-et-une maisons"},
      {"1 livre", "un livre"},
      {"1 homme", "un homme"},
      {"1 fois", "une fois"},
      {"81 personnes", "quatre-vingt-une personnes"},
      {"1 semaine", "une semaine"},
      {"1 question", "une question"},
      {"1 année", "une année"},
      {"1 musée", "un musée"},
      {"1 000 000 de livres", "un million de livres"},
      {"1 000 000 livres", "un million de livres"},
      {"1 000 000 habitants", "un million d'habitants"},
      {"3 000 000 euros", "trois millions d'euros"},
      {"j'ai 21 ans", "j'ai vingt-et-un ans"},
      {"page 1.", "page un."},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
}

TEST(SpanishFrenchNumbers, GenderFromEndingsAndExceptions) {
  const std::pair<const char*, bool> spanish[] = {
      {"casa", true},     {"casas", true},   {"canción", true}, {"canciones", true}, {"ciudad", true},
      {"verdad", true},   {"costumbre", true}, {"vez", true},   {"luces", true},     {"mano", true},
      {"noche", true},    {"flores", true},  {"año", false},    {"día", false},      {"problema", false},
      {"camión", false},  {"millón", false}, {"pez", false},    {"libro", false},    {"coche", false},
  };
  for (const auto& [noun, feminine] : spanish) {
    EXPECT_EQ(SpanishFrenchNumbers::isFeminine(noun, Language::spanish), feminine) << noun;
  }
  const std::pair<const char*, bool> french[] = {
      {"maison", true},   {"nation", true}, {"liberté", true},  {"année", true},   {"heure", true},
      {"heures", true},   {"fois", true},   {"voiture", true},  {"semaine", true}, {"fleur", true},
      {"livre", false},   {"homme", false}, {"été", false},     {"musée", false},  {"silence", false},
      {"domaine", false}, {"chat", false},  {"génie", false},   {"moteur", false}, {"problème", false},
  };
  for (const auto& [noun, feminine] : french) {
    EXPECT_EQ(SpanishFrenchNumbers::isFeminine(noun, Language::french), feminine) << noun;
  }
}

TEST(SpanishFrenchNumbers, TimesDecimalsAndTextWithoutNumbers) {
  const Case spanish[] = {
      {"Son las 10:30.", "Son las diez y media."},
      {"Es la 1:15", "Es la una y cuarto"},
      {"cuesta 3,05", "cuesta tres coma cero cinco"},
      {"3.14", "3.14"},          // a point is no decimal mark of the language
      {"10h30", "10h30"},        // nor h a clock in Spanish
      {"A4 y B12", "A4 y B12"},  // digits inside a word
  };
  for (const Case& c : spanish) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
  const Case french[] = {
      {"à 10 h 30", "à dix heures trente"},
      {"à 1h01", "à une heure une"},
      {"à 8h", "à huit heures"},
      {"2,5 kilos", "deux virgule cinq kilos"},
      {"les 10 hommes", "les dix hommes"},
  };
  for (const Case& c : french) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
  EXPECT_EQ(SpanishFrenchNumbers::spell("sin números €", Language::spanish), std::nullopt);
  EXPECT_EQ(SpanishFrenchNumbers::spell("", Language::french), std::nullopt);
}

}  // namespace
