/*
 * Converts an English word into phoneme symbols with an encoder-decoder model. loadIfNeeded reads
 * the vocabulary and both models once under the mutex and hands back shared pointers. Predictions
 * run on those copies without the lock, and a concurrent resetForTesting cannot free a model in
 * use. phonemize maps grapheme clusters to ids framed by the start and end tokens and runs the
 * encoder once. It then runs the decoder greedily, feeding back the whole sequence each step until
 * the end token or the step limit, and maps the resulting ids to phoneme strings.
 */
#include "Sonalith/TTS/G2P/G2PModel.hpp"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {
namespace {

using Error = G2PModel::G2PModelError;
using platform::MultiArray;
using platform::MultiArrayDataType;

const std::string kVocabFile(ModelNames::G2P::vocabularyFile);
const std::string kEncoderFile(ModelNames::G2P::encoderFile);
const std::string kDecoderFile(ModelNames::G2P::decoderFile);

// Builds the what() message. The detail is also kept in the error, and the prediction kinds leave
// it out of the message.
std::string describe(Error::Kind kind, const std::string& detail) {
  switch (kind) {
    case Error::Kind::vocabLoadFailed: return "Failed to load G2P " + kVocabFile + ": " + detail;
    case Error::Kind::modelLoadFailed: return "Failed to load G2P CoreML model: " + detail;
    case Error::Kind::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case Error::Kind::decoderPredictionFailed: return "G2P decoder prediction failed.";
  }
  return detail;
}

// The model inputs are 32-bit: an id outside that range is no vocabulary id.
bool fitsInt32(int64_t id) {
  return id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max();
}

// A base-10 signed integer: an optional sign, then digits only.
std::optional<int64_t> decimalKey(std::string_view key) {
  // "-5" gives -5 and "+7" gives 7; "", "-", "5a" and "1.0" give nothing.
  std::string_view digits = key;
  bool negative = false;
  // The sign is taken off by hand because from_chars rejects a leading "+".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign is rejected here because for "+-5" the rest "-5" would otherwise parse as -5.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // Parse with the sign so that the most negative value still fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leftover characters, or a value beyond int64, give nothing rather than a partial number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// [1, k, k]: -10000 above the diagonal, the value the decoder was exported with (not -infinity).
MultiArray causalMask(int64_t k) {
  // Only entries above the diagonal are written, at the row-major index r * k + c. For k = 3 these
  // are (0,1), (0,2) and (1,2), so position r sees positions 0 to r.
  MultiArray mask({1, k, k}, MultiArrayDataType::Float32);
  float* m = mask.data<float>();
  for (int64_t r = 0; r < k; ++r) {
    for (int64_t c = r + 1; c < k; ++c) m[r * k + c] = -10000.0f;
  }
  return mask;
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

G2PModel& G2PModel::shared() {
  static G2PModel* instance = new G2PModel();  // lives for the process; engines share it
  return *instance;
}

G2PModel::G2PModel() : logger_("com.sonalith.tts", "G2PModel") {}
G2PModel::G2PModel(std::filesystem::path cacheRoot)
    : cacheRoot_(std::move(cacheRoot)), logger_("com.sonalith.tts", "G2PModel") {}
G2PModel::~G2PModel() = default;

std::filesystem::path G2PModel::modelsDirectory() const {
  // ensure() is consulted only when no cache root was given.
  return (cacheRoot_ ? *cacheRoot_ : TtsCacheDirectory::ensure()) / "Models" / "kokoro";
}

std::shared_ptr<const G2PModel::Vocabulary> G2PModel::readVocabulary(const std::filesystem::path& file) const {
  auto json = readJsonFile(file);
  if (!json) throw G2PModelError(G2PModelError::Kind::vocabLoadFailed, kVocabFile + " not found at " + file.string());
  const auto invalid = [] { return G2PModelError(G2PModelError::Kind::vocabLoadFailed, "invalid JSON structure"); };
  if (!json->is_object()) throw invalid();
  const auto graphemes = json->find("grapheme_to_id");
  const auto phonemes = json->find("id_to_phoneme");
  if (graphemes == json->end() || !graphemes->is_object() || phonemes == json->end() || !phonemes->is_object()) {
    throw invalid();
  }

  auto vocabulary = std::make_shared<Vocabulary>();
  for (const auto& [key, value] : graphemes->items()) {
    const auto id = jsonInteger(value);
    // Fails only when jsonInteger gives nothing and the value is not a JSON integer either; an
    // integer that jsonInteger gives nothing for is skipped by the next check.
    if (!id && !value.is_number_integer()) throw invalid();
    // Only single characters are graphemes; longer keys name special tokens.
    if (id && graphemeCount(key) == 1 && fitsInt32(*id)) vocabulary->graphemeToId[key] = *id;
  }
  for (const auto& [key, value] : phonemes->items()) {
    if (!value.is_string()) throw invalid();
    // Phoneme keys are decimal id strings such as "7". Keys that are not, or that fall outside
    // int32, are skipped, but a non-string value fails.
    if (const auto id = decimalKey(key); id && fitsInt32(*id)) vocabulary->idToPhoneme[*id] = value.get<std::string>();
  }
  // An absent key or an unusable value keeps the default id (1, 2 or 3).
  const auto special = [&](const char* name, int64_t& field) {
    const auto it = json->find(name);
    if (it == json->end()) return;
    if (const auto id = jsonInteger(*it); id && fitsInt32(*id)) field = *id;
  };
  special("bos_token_id", vocabulary->bosTokenId);
  special("eos_token_id", vocabulary->eosTokenId);
  special("unk_token_id", vocabulary->unkTokenId);
  return vocabulary;
}

G2PModel::Loaded G2PModel::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  // Any missing piece sends the call down the full load path.
  if (vocabulary_ && encoder_ && decoder_) return {vocabulary_, encoder_, decoder_};
  const std::filesystem::path dir = modelsDirectory();

  // What was stored before a later step fails stays; the next call reads the vocabulary again
  // and retries both models.
  vocabulary_ = ModelHub::readAsset(dir / kVocabFile, [&] { return readVocabulary(dir / kVocabFile); });
  logger_.info("Loaded G2P vocab (" + std::to_string(vocabulary_->graphemeToId.size()) + " graphemes, " +
               std::to_string(vocabulary_->idToPhoneme.size()) + " phonemes)");

  // Both files are checked before either model loads, so a missing file fails with its path
  // instead of a loader error.
  for (const std::string& name : {kEncoderFile, kDecoderFile}) {
    if (!std::filesystem::exists(dir / name)) {
      throw G2PModelError(G2PModelError::Kind::modelLoadFailed, name + " not found at " + (dir / name).string());
    }
  }
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  encoder_ = ModelHub::loadModel(dir / kEncoderFile, configuration);
  decoder_ = ModelHub::loadModel(dir / kDecoderFile, configuration);
  logger_.info("Loaded G2P CoreML models");
  return {vocabulary_, encoder_, decoder_};
}

void G2PModel::ensureModelsAvailable() { loadIfNeeded(); }

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
  Loaded loaded;
  try {
    loaded = loadIfNeeded();
  } catch (...) {
    if (!Environment::get("CI")) throw;
    // The length, not the word: what the user wrote stays out of the logs.
    logger_.warning("G2P unavailable in CI, returning nil for a word of " + std::to_string(graphemeCount(word)) +
                    " characters");
    return std::nullopt;
  }
  const Vocabulary& vocabulary = *loaded.vocabulary;

  std::vector<int32_t> inputIds;
  // With the default ids, "cat" becomes [1, id(c), id(a), id(t), 2], and a character missing from
  // graphemeToId becomes 3.
  inputIds.push_back(static_cast<int32_t>(vocabulary.bosTokenId));
  for (const std::string& character : graphemeClusters(word)) {
    const auto it = vocabulary.graphemeToId.find(character);
    inputIds.push_back(static_cast<int32_t>(it == vocabulary.graphemeToId.end() ? vocabulary.unkTokenId : it->second));
  }
  inputIds.push_back(static_cast<int32_t>(vocabulary.eosTokenId));

  platform::DictionaryFeatureProvider encoderInput({{"input_ids", g2p::int32Row(inputIds)}});
  platform::DictionaryFeatureProvider encoderOutput;
  try {
    encoderOutput = loaded.encoder->prediction(encoderInput);
  } catch (const std::exception&) {
    throw G2PModelError(G2PModelError::Kind::encoderPredictionFailed);
  }
  const auto hidden = encoderOutput.multiArray("encoder_hidden_states");
  if (!hidden) throw G2PModelError(G2PModelError::Kind::encoderPredictionFailed);

  // The decoder starts from the start token alone and sees the full sequence on every step, not
  // only the new token.
  std::vector<int32_t> sequence{static_cast<int32_t>(vocabulary.bosTokenId)};
  std::vector<int32_t> positions;
  for (int step = 0; step < maxDecodeSteps; ++step) {
    // k is the current sequence length. positions grows in step with it, so on step 0 it is [2]
    // and on step 2 it is [2, 3, 4].
    const auto k = static_cast<int64_t>(sequence.size());
    // Positions start at 2, as the model was trained.
    positions.push_back(static_cast<int32_t>(k - 1 + 2));
    platform::DictionaryFeatureProvider decoderInput({{"decoder_input_ids", g2p::int32Row(sequence)},
                                                      {"encoder_hidden_states", *hidden},
                                                      {"position_ids", g2p::int32Row(positions)},
                                                      {"causal_mask", causalMask(k)}});
    platform::DictionaryFeatureProvider decoderOutput;
    try {
      decoderOutput = loaded.decoder->prediction(decoderInput);
    } catch (const std::exception&) {
      throw G2PModelError(G2PModelError::Kind::decoderPredictionFailed);
    }
    const auto logits = decoderOutput.multiArray("logits");
    // greedyToken reads row k - 1, the prediction after the last token fed in; an answer with
    // fewer than k rows fails the call.
    const auto best = logits ? g2p::greedyToken(*logits, k) : std::nullopt;
    if (!best) throw G2PModelError(G2PModelError::Kind::decoderPredictionFailed);
    // The end token is never stored, so at most maxDecodeSteps tokens follow the start token.
    if (*best == vocabulary.eosTokenId) break;
    sequence.push_back(static_cast<int32_t>(*best));
  }

  std::vector<std::string> phonemes;
  for (const int32_t id : sequence) {
    // Id 0, the special ids and any id with no phoneme entry are dropped; with nothing left, the
    // word gives nothing.
    if (id == 0 || id == vocabulary.bosTokenId || id == vocabulary.eosTokenId || id == vocabulary.unkTokenId) continue;
    if (const auto it = vocabulary.idToPhoneme.find(id); it != vocabulary.idToPhoneme.end()) {
      phonemes.push_back(it->second);
    }
  }
  if (phonemes.empty()) return std::nullopt;
  return phonemes;
}

void G2PModel::resetForTesting() {
  // The lock keeps this from racing a load; phonemize calls already running keep their own copies.
  std::lock_guard lock(mutex_);
  vocabulary_.reset();
  encoder_.reset();
  decoder_.reset();
}

}  // namespace sonalith
