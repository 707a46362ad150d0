#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// Numbers in Spanish and French text spelled as their speakers read them, through ICU's spell-out
// for the language: day-first dates ("14/07/1989"); clock times ("10:30", "10h30"); ordinals
// ("1.º", "3.ª", "1er", "21e"); ranges ("5-10": cinco a diez); signs ("-5": menos cinco);
// leading zeros ("01 23 45 67 89"); amounts of euros, dollars and pounds with the sign before or
// after, or with the currency's word after the decimals ("15,50 €", "15,50 euros": quince euros
// con cincuenta, quinze euros cinquante); percentages; units by name ("12 kg": doce kilogramos);
// decimal commas; thousands written with ".", a space or a narrow space; and whole numbers
// agreeing with the noun after them (veintiún años, una casa, une maison, un millón de libros, un
// million d'euros), house numbers excepted (au vingt-et-un rue). Stateless; any thread may call.
struct SpanishFrenchNumbers {
  enum class Language { spanish, french };

  // Nothing when the text holds no number it reads.
  static std::optional<std::string> spell(std::string_view text, Language language);

  // Whether a noun, singular or plural, is feminine by the common endings of the language and
  // their exceptions; false (the masculine) where they cannot tell.
  static bool isFeminine(std::string_view noun, Language language);
};

}  // namespace sonalith
