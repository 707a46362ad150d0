#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// The ten built-in voices; raw values "F1" ... "M5".
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr std::array<Supertonic3Voice, 10> allSupertonic3Voices{
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;
std::string_view rawValue(Supertonic3Voice voice);
// Upper-cases the name, then matches the raw values exactly: "f3" and "F3" give f3.
std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name);
// "voice_styles/<raw value>.json", relative to the repository folder.
std::string fileName(Supertonic3Voice voice);

// A loaded voice: the two style tensors every synthesis takes.
struct Supertonic3VoiceStyle {
  std::string name;  // the file's name without folder and extension, e.g. "M1"
  std::vector<float> ttlValues;
  std::vector<int> ttlDims;  // [1, 50, 256]
  std::vector<float> dpValues;
  std::vector<int> dpDims;  // [1, 8, 16]

  // Throws Supertonic3Error voiceStyleLoadFailed (unreadable, or "decode: ..." for a file that is
  // not a style object) or voiceStyleShapeMismatch (the text-to-latent style checked first).
  static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace sonalith
