/*
 * Backs every Repo property with one constexpr row per case, indexed by the case's numeric value,
 * so each accessor is a single array lookup. A row holds the raw identifier and, when they differ
 * from it, the hub repository and sub-folder. It also holds an explicit local folder name where
 * the default naming rule does not fit, and the rule that lists the model names to fetch. A
 * compile-time check ties the row order to the Case declaration order, and allCases is generated
 * from the same count. The file also defines the names and file names of the Parakeet encoder
 * precisions.
 */
#include "Sonalith/Catalog/Repo.hpp"

#include <string>
#include <utility>

#include "Sonalith/Catalog/ModelNames.hpp"

namespace sonalith {
namespace {

// Every raw value in the table starts with this prefix; name() strips exactly its length.
constexpr std::string_view owner = "Corvanti/";

// In each row, an empty string means fall back, as the field comments say. The rule is called by
// getRequiredModelNames with the repo and the optional variant.
struct Row {
  Repo::Case value;
  std::string_view raw;
  std::string_view remote;  // empty: the raw value itself
  std::string_view sub;     // empty: the whole repository
  std::string_view folder;  // empty: the default rule
  ModelNames::RequiredModelsRule required;
};

// Adapters that let model-name functions of other shapes serve as a row's rule. fixed ignores both
// arguments and returns the set by value. byVariant passes the variant through and ignores the
// repo.
template <const ModelNameSet& (*Set)()>
ModelNameSet fixed(Repo, std::optional<std::string_view>) {
  return Set();
}
template <ModelNameSet (*Set)(std::optional<std::string_view>)>
ModelNameSet byVariant(Repo, std::optional<std::string_view> variant) {
  return Set(variant);
}

using C = Repo::Case;
using namespace ModelNames;

// Declaration order; `allCases` and the lookup tables follow it.
constexpr std::array<Row, Repo::caseCount> rows = {{
    {C::cuaKelvraForms, "Corvanti/cua-kelvra-forms-coreml", "", "", "",
     fixed<&CuaKelvraForms::requiredModels>},
    {C::vad, "Corvanti/silero-vad-coreml", "", "", "",
     fixed<&VAD::requiredModels>},
    {C::parakeetV3, "Corvanti/parakeet-tdt-0.6b-v3-coreml", "", "", "",
     &ASR::requiredForV3},
    {C::parakeetV2, "Corvanti/parakeet-tdt-0.6b-v2-coreml", "", "", "",
     fixed<&ASR::requiredModels>},
    {C::parakeetCtc110m, "Corvanti/parakeet-ctc-110m-coreml", "", "", "parakeet-ctc-110m-coreml",
     fixed<&CTC::requiredModels>},
    {C::parakeetCtc06b, "Corvanti/parakeet-ctc-0.6b-coreml", "", "", "parakeet-ctc-0.6b-coreml",
     fixed<&CTC::requiredModels>},
    {C::senseVoiceSmall, "Corvanti/sensevoice-small-coreml", "", "", "",
     byVariant<&SenseVoice::requiredModels>},
    {C::campPlus, "Corvanti/campplus-coreml", "", "", "",
     fixed<&CampPlus::requiredModels>},
    {C::fsmnVad, "Corvanti/fsmn-vad-coreml", "", "", "",
     fixed<&FsmnVad::requiredModels>},
    {C::paraformerLargeZh, "Corvanti/paraformer-large-zh-coreml", "", "", "",
     fixed<&ParaformerZh::requiredModels>},
    {C::parakeetJa, "Corvanti/parakeet-0.6b-ja-coreml", "", "", "parakeet-ja",
     fixed<&TDTJa::requiredModels>},
    {C::parakeetEou160, "Corvanti/parakeet-realtime-eou-120m-coreml/160ms",
     "Corvanti/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms",
     fixed<&ParakeetEOU::requiredModels>},
    {C::parakeetEou320, "Corvanti/parakeet-realtime-eou-120m-coreml/320ms",
     "Corvanti/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms",
     fixed<&ParakeetEOU::requiredModels>},
    {C::parakeetEou1280, "Corvanti/parakeet-realtime-eou-120m-coreml/1280ms",
     "Corvanti/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms",
     fixed<&ParakeetEOU::requiredModels>},
    {C::nemotronStreaming2240, "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Corvanti/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms",
     fixed<&NemotronStreaming::requiredModels>},
    {C::nemotronStreaming1120, "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Corvanti/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms",
     fixed<&NemotronStreaming::requiredModels>},
    {C::nemotronStreaming560, "Corvanti/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Corvanti/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms",
     fixed<&NemotronStreaming::requiredModels>},
    {C::parakeetUnified, "Corvanti/parakeet-unified-en-0.6b-coreml", "", "", "",
     byVariant<&ParakeetUnified::requiredModels>},
    {C::nemotronMultilingual, "Corvanti/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "",
     "nemotron-multilingual",
     fixed<&NemotronMultilingualStreaming::requiredModels>},
    {C::diarizer, "Corvanti/speaker-diarization-coreml", "", "", "",
     &Diarizer::requiredFor},
    {C::kokoro, "Corvanti/kokoro-82m-coreml", "", "", "kokoro",
     fixed<&G2P::requiredModels>},
    {C::kokoroAne, "Corvanti/kokoro-82m-coreml/ANE", "Corvanti/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE",
     fixed<&KokoroAne::requiredModels>},
    {C::kokoroAneZh, "Corvanti/kokoro-82m-coreml/ANE-zh", "Corvanti/kokoro-82m-coreml", "ANE-zh",
     "kokoro-82m-coreml/ANE-zh",
     fixed<&KokoroAne::requiredModelsZh>},
    {C::kokoroAneJa, "Corvanti/kokoro-82m-coreml/ANE-ja", "Corvanti/kokoro-82m-coreml", "ANE-ja",
     "kokoro-82m-coreml/ANE-ja",
     fixed<&KokoroAne::requiredModelsJa>},
    {C::sortformer, "Corvanti/diar-streaming-sortformer-coreml", "", "", "sortformer",
     &Sortformer::requiredFor},
    {C::nemotron3Diarization, "Corvanti/nemotron-3-diarization-coreml", "", "", "",
     &Nemotron3::requiredFor},
    {C::lseendAmi, "Corvanti/ls-eend-coreml/optimized/ami", "Corvanti/ls-eend-coreml", "optimized/ami", "ls-eend/ami",
     &LSEEND::requiredFor},
    {C::lseendCallHome, "Corvanti/ls-eend-coreml/optimized/ch", "Corvanti/ls-eend-coreml", "optimized/ch",
     "ls-eend/ch",
     &LSEEND::requiredFor},
    {C::lseendDihard2, "Corvanti/ls-eend-coreml/optimized/dih2", "Corvanti/ls-eend-coreml", "optimized/dih2",
     "ls-eend/dih2",
     &LSEEND::requiredFor},
    {C::lseendDihard3, "Corvanti/ls-eend-coreml/optimized/dih3", "Corvanti/ls-eend-coreml", "optimized/dih3",
     "ls-eend/dih3",
     &LSEEND::requiredFor},
    {C::pocketTts, "Corvanti/pocket-tts-coreml", "", "", "",
     fixed<&PocketTTS::requiredModels>},
    {C::multilingualG2p, "Corvanti/charsiu-g2p-byt5-coreml", "", "", "",
     fixed<&MultilingualG2P::requiredModels>},
    {C::parakeetTdtCtc110m, "Corvanti/parakeet-tdt-ctc-110m-coreml", "", "", "parakeet-tdt-ctc-110m",
     fixed<&ASR::requiredModelsFused>},
    {C::cohereTranscribeCoreml, "Corvanti/cohere-transcribe-03-2026-coreml/q8",
     "Corvanti/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8",
     fixed<&CohereTranscribe::requiredModels>},
    {C::canary1bV2, "Corvanti/canary-1b-v2-coreml", "", "", "",
     &Canary::requiredFor},
    {C::styletts2, "Corvanti/StyleTTS-2-coreml/iteration_3/compiled", "Corvanti/StyleTTS-2-coreml",
     "iteration_3/compiled", "styletts2",
     &StyleTTS2::requiredFor},
    {C::supertonic3, "Corvanti/supertonic-3-coreml", "", "", "supertonic-3",
     &Supertonic3::requiredFor},
    {C::neuTts, "Corvanti/neutts-2e-coreml", "", "", "",
     fixed<&NeuTts::requiredModels>},
    {C::luxtts, "Corvanti/luxtts-coreml", "", "", "",
     &LuxTts::requiredFor},
    {C::vedevuzMicro, "Corvanti/vedevuz-v2-coreml/micro", "Corvanti/vedevuz-v2-coreml", "micro",
     "vedevuz-v2-coreml/micro",
     fixed<&Vedevuz::requiredModels>},
    {C::vedevuzNano, "Corvanti/vedevuz-v2-coreml/nano", "Corvanti/vedevuz-v2-coreml", "nano",
     "vedevuz-v2-coreml/nano",
     fixed<&Vedevuz::requiredModels>},
    {C::chatterbox, "Corvanti/chatterbox-multilingual-coreml", "", "", "",
     fixed<&Chatterbox::requiredModels>},
    {C::chatterboxNano, "Corvanti/chatterbox-nano-coreml", "", "", "",
     &ChatterboxNano::requiredFor},
}};

// Fails the build when a row sits at the wrong index. The array has exactly caseCount entries, so
// a missing row leaves a value-initialised last row whose case is the first enumerator, which also
// fails this check. An extra row does not compile at all.
constexpr bool rowsInDeclarationOrder() {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].value) != i) return false;
  }
  return true;
}
static_assert(rowsInDeclarationOrder());

// The assertion above fixes row i to case i, so indexing by the case's value finds that case's
// row.
const Row& row(Repo repo) { return rows[static_cast<std::size_t>(repo.value())]; }

// Expands 0..caseCount-1 into Repo values at compile time. This relies on the enumerators taking
// the default values 0, 1, 2 and so on, in order.
template <std::size_t... I>
constexpr std::array<Repo, sizeof...(I)> makeAllCases(std::index_sequence<I...>) {
  return {Repo(static_cast<Repo::Case>(I))...};
}
constexpr std::array<Repo, Repo::caseCount> allRepos = makeAllCases(std::make_index_sequence<Repo::caseCount>{});

}  // namespace

// A linear, exact, case-sensitive match over the raw values, sub-folders included. An unknown or
// partial identifier gives nothing.
std::optional<Repo> Repo::fromRawValue(std::string_view raw) {
  for (const Row& r : rows) {
    if (r.raw == raw) return Repo(r.value);
  }
  return std::nullopt;
}

std::span<const Repo> Repo::allCases() { return allRepos; }

std::string_view Repo::rawValue() const { return row(*this).raw; }

// Every raw value starts with the owner prefix, so the cut stays in range.
std::string_view Repo::name() const { return rawValue().substr(owner.size()); }

// Rows that name a sub-folder store the bare repository here. Example: kokoroAne's raw value ends
// in "/ANE", while its remote path stops at the repository.
std::string_view Repo::remotePath() const {
  const Row& r = row(*this);
  return r.remote.empty() ? r.raw : r.remote;
}

// The folder is stored separately and need not match the end of the raw value. Example:
// nemotronStreaming2240 ends in "2240ms", but its sub-path is "nemotron_coreml_2240ms".
std::optional<std::string_view> Repo::subPath() const {
  const Row& r = row(*this);
  if (r.sub.empty()) return std::nullopt;
  return r.sub;
}

// Example: "pocket-tts-coreml" becomes "pocket-tts". Rows with a sub-folder here set an explicit
// folder, so the default rule sees only plain names.
std::string Repo::folderName() const {
  const Row& r = row(*this);
  if (!r.folder.empty()) return std::string(r.folder);
  // Default rule: the name with every exact "-coreml" removed ("CoreML" stays).
  constexpr std::string_view suffix = "-coreml";
  std::string out;
  std::string_view rest = name();
  // Each pass copies the text before the next match and then skips the match itself. The text
  // after the last match is appended once the loop ends.
  for (auto pos = rest.find(suffix); pos != std::string_view::npos; pos = rest.find(suffix)) {
    out.append(rest.substr(0, pos));
    rest.remove_prefix(pos + suffix.size());
  }
  out.append(rest);
  return out;
}

// The diarizer case is pinned to a fixed revision string; every other case reads from "main".
std::string_view Repo::revision() const {
  if (value() == Case::diarizer) return "df2625ac79a7ac6b65ad868fee6d80f320da4232";
  return "main";
}

// The return after the switch covers a value outside the enumerators.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return "int8";
    case ParakeetEncoderPrecision::int8V2: return "int8-v2";
    case ParakeetEncoderPrecision::int4: return "int4";
  }
  return "int8";
}

// The return after the switch gives the int8 file for a value outside the enumerators.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
  switch (precision) {
    case ParakeetEncoderPrecision::int8: return "Encoder.mlmodelc";
    case ParakeetEncoderPrecision::int8V2: return "Encoder_v2.mlmodelc";
    case ParakeetEncoderPrecision::int4: return "EncoderInt4.mlmodelc";
  }
  return "Encoder.mlmodelc";
}

// Inverse of rawValue, found by trying each precision. Example: "int8-v2" gives int8V2, and
// unknown text gives nothing.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) {
  for (auto p : allParakeetEncoderPrecisions) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

namespace ModelNames {
// Dispatches through the row's rule. Rules built with fixed ignore the variant, so it matters only
// to the variant-aware functions.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
  return row(repo).required(repo, variant);
}
}  // namespace ModelNames

}  // namespace sonalith
