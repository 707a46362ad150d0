// Spanish and French numbers as their speakers read them: money, agreement with the noun, whole
// millions, signs, ranges, percentages, ordinals, dates, units, telephone numbers and house
// numbers, and the clock and decimal readings kept.
#include <gtest/gtest.h>

#include <string>

#include "Sonalith/TTS/Shared/SpanishFrenchNumbers.hpp"

namespace {

using sonalith::SpanishFrenchNumbers;
using Language = SpanishFrenchNumbers::Language;

// An input text and its expected spoken form, shared by every table below.
struct Case {
  const char* input;
  const char* expected;
};

// spell yields nullopt when it has nothing to rewrite. Substituting the input lets unchanged cases
// compare equal to themselves, while the time and decimal test checks the nullopt directly.
std::string spoken(const char* text, Language language) {
  return SpanishFrenchNumbers::spell(text, language).value_or(text);
}

// In Spanish money, "con" joins units and cents, and one decimal digit counts as tens of cents
// (15,5). Zero cents are dropped, and amounts under one read only the cents. Whole millions take
// "de", and the pound agrees as feminine (una libra, veintiuna, doscientas).
TEST(SpanishFrenchNumbers, SpanishAmountsOfMoney) {
  // The sign may come before or after the number, with or without a space. "$15.50" takes a point
  // as its decimal mark, while the euro cases use a comma.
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
      {"pagué 15,50 euros", "pagué quince euros con cincuenta"},  // the word written out reads as the sign
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

// French money reads units and cents with no joining word and elides "de" to "d'" before euros. It
// uses "pence" for pound cents and une or vingt-et-une before livre. The second case separates
// number and sign with a no-break space.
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

// Before a masculine noun, 1 and 21 shorten to un and veintiún; before a feminine noun they become
// una and veintiuna. Hundreds agree too (doscientas, quinientas mil, ciento una), and millón takes
// "de" only when the million is whole, not in 1 500 000.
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
  // In the last table case a "de" already written after the million is kept once, not doubled.
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

// In French, une comes before feminine nouns, compound numbers included (vingt-et-une,
// quatre-vingt-une). A whole million takes d' before habitants and euros but de before livres, and
// "page 1." with no noun after it stays un.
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

// isFeminine is checked on its own. Each list pairs nouns that follow a typical ending with nouns
// that break it, such as problema, día, camión and millón in Spanish and été, musée and silence in
// French.
TEST(SpanishFrenchNumbers, GenderFromEndingsAndExceptions) {
  const std::pair<const char*, bool> spanish[] = {
      {"casa", true},     {"casas", true},   {"canción", true}, {"canciones", true}, {"ciudad", true},
      {"verdad", true},   {"costumbre", true}, {"vez", true},   {"luces", true},     {"mano", true},
      {"noche", true},    {"flores", true},  {"año", false},    {"día", false},      {"problema", false},
      {"camión", false},  {"millón", false}, {"pez", false},    {"libro", false},    {"coche", false},
  };
  // Plurals such as casas, canciones, luces and flores must get the same answer as their singular
  // forms.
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

// Only each language's own decimal mark and clock are read. In Spanish, 3.14 and 10h30 stay as
// written and A4 keeps its digits, while French reads 1h01 with a feminine minute, une.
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
  // A currency sign with no digits gives nullopt, as does empty text.
  EXPECT_EQ(SpanishFrenchNumbers::spell("sin números €", Language::spanish), std::nullopt);
  EXPECT_EQ(SpanishFrenchNumbers::spell("", Language::french), std::nullopt);
}

// A number and a noun that starts with h: the h of a time stands alone or before its minutes.
TEST(SpanishFrenchNumbers, FrenchNounsWithHAfterANumberAreNoTimes) {
  // An h starting a word after a number (hôtels, héros, hélicoptère, hommes) belongs to a noun,
  // not the hour. 14 h standing alone or before a comma is a time.
  const Case cases[] = {
      {"Il y a 2 hôtels.", "Il y a deux hôtels."},
      {"1 hélicoptère", "un hélicoptère"},
      {"3 héros", "trois héros"},
      {"2 hommes", "deux hommes"},
      {"à 14 h", "à quatorze heures"},
      {"à 14 h, puis", "à quatorze heures, puis"},
      {"à 14h30", "à quatorze heures trente"},
      {"à 9 h 05", "à neuf heures cinq"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
}

// Spanish cases: percent with or without a space, and both the hyphen and U+2212 as minus. Dash
// ranges read with "a" and agree with a feminine noun (una a dos semanas), while three joined
// numbers keep their hyphens. Also ordinals by suffix (.º, .ª, .er), day-month-year dates, unit
// abbreviations in singular or plural, and 007 digit by digit.
TEST(SpanishFrenchNumbers, SpanishSignsRangesOrdinalsDatesAndUnits) {
  const Case cases[] = {
      {"Subió un 50 %.", "Subió un cincuenta por ciento."},
      {"el 50% de la gente", "el cincuenta por ciento de la gente"},
      {"un 2,5 % más", "un dos coma cinco por ciento más"},
      {"Hace -5 grados.", "Hace menos cinco grados."},
      {"a −3 °C", "a menos tres grados Celsius"},
      {"bajó a -1,5", "bajó a menos uno coma cinco"},
      {"de 5-10 años", "de cinco a diez años"},
      {"de 1–2 semanas", "de una a dos semanas"},
      {"ganó 3-2", "ganó tres a dos"},
      {"el código 1-2-3", "el código uno-dos-tres"},  // no range
      {"el 1.º de mayo", "el primero de mayo"},
      {"llegó 1.º", "llegó primero"},
      {"el 1.er piso", "el primer piso"},
      {"el 3.º piso", "el tercer piso"},
      {"la 3.ª edición", "la tercera edición"},
      {"el 21.º siglo", "el vigésimo primer siglo"},
      {"pagué 15,50 euros", "pagué quince euros con cincuenta"},
      {"1,99 dólares", "un dólar con noventa y nueve"},
      {"3,50 dolares", "tres dólares con cincuenta"},
      {"0,50 euros", "cincuenta céntimos"},
      {"Nació el 12/10/1992.", "Nació el doce de octubre de mil novecientos noventa y dos."},
      {"el 1-5-2020", "el uno de mayo de dos mil veinte"},
      {"el 31/02/2020", "el treinta y uno/cero dos/dos mil veinte"},  // no day of February
      {"Pesa 12 kg.", "Pesa doce kilogramos."},
      {"a 5 km", "a cinco kilómetros"},
      {"1 km", "un kilómetro"},
      {"21 km", "veintiún kilómetros"},
      {"2,5 l de agua", "dos coma cinco litros de agua"},
      {"a 100 km/h", "a cien kilómetros por hora"},
      {"30 min", "treinta minutos"},
      {"500g", "quinientos gramos"},
      {"1 h", "una hora"},
      {"agente 007", "agente cero cero siete"},
      {"1 pirámide", "una pirámide"},
      {"21 pirámides", "veintiuna pirámides"},
      {"1 sartén", "una sartén"},
  };
  // The rejected February date is read piece by piece with its slashes kept, its 02 becoming cero
  // dos.
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

// French cases: the ordinal suffixes er, re, ère, e, es and nde and the superscript ᵉʳ, and dates
// read without "de". Ten-digit telephone numbers are read in pairs starting from zéro, and a house
// number before rue stays masculine. Units go plural except 1,5 km, which keeps kilomètre.
TEST(SpanishFrenchNumbers, FrenchSignsRangesOrdinalsDatesAndUnits) {
  const Case cases[] = {
      {"Il fait -5 degrés.", "Il fait moins cinq degrés."},
      {"Il fait -5 °C.", "Il fait moins cinq degrés Celsius."},
      {"une hausse de 20 %", "une hausse de vingt pour cent"},
      {"50% des gens", "cinquante pour cent des gens"},
      {"5-10 minutes", "cinq à dix minutes"},
      {"1–2 heures", "une à deux heures"},
      {"Le 1er mai", "Le premier mai"},
      {"la 1re fois", "la première fois"},
      {"la 1ère fois", "la première fois"},
      {"le 2e étage", "le deuxième étage"},
      {"le 21e siècle", "le vingt-et-unième siècle"},
      {"le 1ᵉʳ janvier", "le premier janvier"},
      {"les 3es", "les troisièmes"},
      {"en 2nde", "en seconde"},
      {"15,50 euros", "quinze euros cinquante"},
      {"Né le 14/07/1989.", "Né le quatorze juillet mille neuf cent quatre-vingt-neuf."},
      {"le 01/05/2020", "le premier mai deux mille vingt"},
      {"01 23 45 67 89", "zéro un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
      {"0123456789", "zéro un vingt-trois quarante-cinq soixante-sept quatre-vingt-neuf"},
      {"au 21 rue de la Paix", "au vingt-et-un rue de la Paix"},
      {"au 1 avenue Foch", "au un avenue Foch"},
      {"12 kg", "douze kilogrammes"},
      {"5 km", "cinq kilomètres"},
      {"1,5 km", "un virgule cinq kilomètre"},
      {"250 g de farine", "deux cent cinquante grammes de farine"},
      {"1 min", "une minute"},
      {"à 90 km/h", "à quatre-vingt-dix kilomètres par heure"},
      {"1 000 000 m", "un million de mètres"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
}

// Common feminine nouns, several starting with a vowel (équipe, orange), must still take une. The
// Spanish cases check that the plural sartenes takes veintiuna.
TEST(SpanishFrenchNumbers, CommonFeminineNouns) {
  const Case french[] = {
      {"1 équipe", "une équipe"},       {"1 orange", "une orange"},   {"1 glace", "une glace"},
      {"1 tomate", "une tomate"},       {"1 banane", "une banane"},   {"1 lampe", "une lampe"},
      {"1 crêpe", "une crêpe"},         {"1 rencontre", "une rencontre"},
      {"21 équipes", "vingt-et-une équipes"},
  };
  for (const Case& c : french) EXPECT_EQ(spoken(c.input, Language::french), c.expected) << c.input;
  const Case spanish[] = {{"1 pirámide", "una pirámide"}, {"1 sartén", "una sartén"}, {"21 sartenes", "veintiuna sartenes"}};
  for (const Case& c : spanish) EXPECT_EQ(spoken(c.input, Language::spanish), c.expected) << c.input;
}

}  // namespace
