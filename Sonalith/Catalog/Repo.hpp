/*
 * Declares Repo, a one-byte value type that wraps a Case enumerator. It offers a named constant
 * per case and read-only properties backed by a table in Repo.cpp. The file also declares the
 * Parakeet TDT v3 encoder precision helpers and a std::hash, so a Repo can key unordered
 * containers. The enumerator order matters: it is the row index of that table and the order
 * allCases returns. Adding a model means appending an enumerator, raising caseCount and adding the
 * matching row at the same position. The table's compile-time check fails when these three
 * disagree.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonalith {

// One downloadable model bundle of the hub. A value type: every property follows from the case.
// Use the named constants (`Repo::parakeetV3`) or `Repo::fromRawValue`.
class Repo {
 public:
  // Each enumerator's default value is its index into the rows of Repo.cpp.
  enum class Case : std::uint8_t {
    cuaKelvraForms,
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    vedevuzMicro,
    vedevuzNano,
    chatterbox,
    chatterboxNano,
  };
  // Must equal the number of enumerators. Too small a count makes the row table exceed its size,
  // and too large a count leaves an extra row that fails the order check.
  static constexpr std::size_t caseCount = 43;

  constexpr Repo(Case c) : case_(c) {}  // NOLINT: implicit so a Case reads as a Repo
  constexpr Case value() const { return case_; }
  constexpr operator Case() const { return case_; }  // lets `switch (repo)` work

  static std::optional<Repo> fromRawValue(std::string_view raw);
  static std::span<const Repo> allCases();

  // "Corvanti/<repository>[/<variant folder>]", the stable identifier.
  std::string_view rawValue() const;
  // The raw value without the owner.
  std::string_view name() const;
  // Owner and repository on the hub (first two segments of the raw value).
  std::string_view remotePath() const;
  // Folder inside the hub repository that holds this variant, if any.
  std::optional<std::string_view> subPath() const;
  // Folder below the models directory; may be nested ("ls-eend/ami").
  std::string folderName() const;
  // The branch or commit to download from: "main" for every case except the diarizer, which uses a
  // fixed revision.
  std::string_view revision() const;

  // Equality compares only the case. The second overload lets a Repo be compared directly with a
  // Case.
  friend constexpr bool operator==(Repo a, Repo b) { return a.case_ == b.case_; }
  friend constexpr bool operator==(Repo a, Case b) { return a.case_ == b; }

  // Declared here but defined after the class, because a constexpr member of the class's own type
  // cannot be initialised while the class is still incomplete.
  static const Repo cuaKelvraForms, vad, parakeetV3, parakeetV2, parakeetCtc110m, parakeetCtc06b,
      senseVoiceSmall, campPlus, fsmnVad, paraformerLargeZh, parakeetJa, parakeetEou160, parakeetEou320,
      parakeetEou1280, nemotronStreaming2240, nemotronStreaming1120, nemotronStreaming560, parakeetUnified,
      nemotronMultilingual, diarizer, kokoro, kokoroAne, kokoroAneZh, kokoroAneJa, sortformer,
      nemotron3Diarization, lseendAmi, lseendCallHome, lseendDihard2, lseendDihard3, pocketTts,
      multilingualG2p, parakeetTdtCtc110m, cohereTranscribeCoreml, canary1bV2, styletts2, supertonic3, neuTts,
      luxtts, vedevuzMicro, vedevuzNano, chatterbox, chatterboxNano;

 private:
  Case case_;
};

// Each constant wraps the enumerator of the same name, so Repo::vad == Case::vad.
inline constexpr Repo Repo::cuaKelvraForms{Case::cuaKelvraForms};
inline constexpr Repo Repo::vad{Case::vad};
inline constexpr Repo Repo::parakeetV3{Case::parakeetV3};
inline constexpr Repo Repo::parakeetV2{Case::parakeetV2};
inline constexpr Repo Repo::parakeetCtc110m{Case::parakeetCtc110m};
inline constexpr Repo Repo::parakeetCtc06b{Case::parakeetCtc06b};
inline constexpr Repo Repo::senseVoiceSmall{Case::senseVoiceSmall};
inline constexpr Repo Repo::campPlus{Case::campPlus};
inline constexpr Repo Repo::fsmnVad{Case::fsmnVad};
inline constexpr Repo Repo::paraformerLargeZh{Case::paraformerLargeZh};
inline constexpr Repo Repo::parakeetJa{Case::parakeetJa};
inline constexpr Repo Repo::parakeetEou160{Case::parakeetEou160};
inline constexpr Repo Repo::parakeetEou320{Case::parakeetEou320};
inline constexpr Repo Repo::parakeetEou1280{Case::parakeetEou1280};
inline constexpr Repo Repo::nemotronStreaming2240{Case::nemotronStreaming2240};
inline constexpr Repo Repo::nemotronStreaming1120{Case::nemotronStreaming1120};
inline constexpr Repo Repo::nemotronStreaming560{Case::nemotronStreaming560};
inline constexpr Repo Repo::parakeetUnified{Case::parakeetUnified};
inline constexpr Repo Repo::nemotronMultilingual{Case::nemotronMultilingual};
inline constexpr Repo Repo::diarizer{Case::diarizer};
inline constexpr Repo Repo::kokoro{Case::kokoro};
inline constexpr Repo Repo::kokoroAne{Case::kokoroAne};
inline constexpr Repo Repo::kokoroAneZh{Case::kokoroAneZh};
inline constexpr Repo Repo::kokoroAneJa{Case::kokoroAneJa};
inline constexpr Repo Repo::sortformer{Case::sortformer};
inline constexpr Repo Repo::nemotron3Diarization{Case::nemotron3Diarization};
inline constexpr Repo Repo::lseendAmi{Case::lseendAmi};
inline constexpr Repo Repo::lseendCallHome{Case::lseendCallHome};
inline constexpr Repo Repo::lseendDihard2{Case::lseendDihard2};
inline constexpr Repo Repo::lseendDihard3{Case::lseendDihard3};
inline constexpr Repo Repo::pocketTts{Case::pocketTts};
inline constexpr Repo Repo::multilingualG2p{Case::multilingualG2p};
inline constexpr Repo Repo::parakeetTdtCtc110m{Case::parakeetTdtCtc110m};
inline constexpr Repo Repo::cohereTranscribeCoreml{Case::cohereTranscribeCoreml};
inline constexpr Repo Repo::canary1bV2{Case::canary1bV2};
inline constexpr Repo Repo::styletts2{Case::styletts2};
inline constexpr Repo Repo::supertonic3{Case::supertonic3};
inline constexpr Repo Repo::neuTts{Case::neuTts};
inline constexpr Repo Repo::luxtts{Case::luxtts};
inline constexpr Repo Repo::vedevuzMicro{Case::vedevuzMicro};
inline constexpr Repo Repo::vedevuzNano{Case::vedevuzNano};
inline constexpr Repo Repo::chatterbox{Case::chatterbox};
inline constexpr Repo Repo::chatterboxNano{Case::chatterboxNano};

// Encoder choice of the Parakeet TDT v3 repository.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

// The text name of each precision. Example: int8V2 gives "int8-v2".
std::string_view rawValue(ParakeetEncoderPrecision precision);
// The compiled encoder bundle to load for each precision.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw);
// The order in which parakeetEncoderPrecisionFromRawValue tries the precisions.
inline constexpr std::array<ParakeetEncoderPrecision, 3> allParakeetEncoderPrecisions = {
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};

}  // namespace sonalith

// Hashes the raw value. Equal repos share a case and so a raw value, which keeps the hash
// consistent with operator==.
template <>
struct std::hash<sonalith::Repo> {
  std::size_t operator()(sonalith::Repo repo) const noexcept {
    return std::hash<std::string_view>{}(repo.rawValue());
  }
};
