/*
 * Converts a word in one of several languages into phoneme symbols with a byte-level
 * encoder-decoder model that needs no vocabulary file. loadIfNeeded loads both models once under
 * the mutex and returns shared pointers that are used without the lock. phonemize turns the
 * language prefix and the word into byte ids, runs the encoder once and runs the decoder greedily
 * from the pad token. It then turns the output ids back into bytes and splits the UTF-8 text into
 * grapheme clusters.
 */
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Base/TextUnits.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PDecoding.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith {
namespace {

using Kind = MultilingualG2PError::Kind;

const std::string kEncoderFile(ModelNames::MultilingualG2P::encoderFile);
const std::string kDecoderFile(ModelNames::MultilingualG2P::decoderFile);

std::string describe(Kind kind, const std::string& detail) {
  switch (kind) {
    case Kind::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + detail;
    case Kind::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
  }
  return detail;
}

// Spaces and tabs only; line breaks are kept.
bool isHorizontalWhitespace(std::string_view character) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(character.size());
  // An empty string is not white space. Otherwise every scalar must be a tab or a space separator,
  // so " " and a no-break space count, while "\n" and "a " do not.
  if (n == 0) return false;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(character.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes, which also fails the test.
    if (c != 0x09 && (c < 0 || u_charType(c) != U_SPACE_SEPARATOR)) return false;
  }
  return true;
}

}  // namespace

MultilingualG2PError::MultilingualG2PError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel* instance = new MultilingualG2PModel();  // lives for the process
  return *instance;
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.sonalith.tts", "MultilingualG2PModel") {}
MultilingualG2PModel::MultilingualG2PModel(std::filesystem::path cacheRoot)
    : cacheRoot_(std::move(cacheRoot)), logger_("com.sonalith.tts", "MultilingualG2PModel") {}
MultilingualG2PModel::~MultilingualG2PModel() = default;

std::filesystem::path MultilingualG2PModel::modelsDirectory() const {
  return (cacheRoot_ ? *cacheRoot_ : TtsCacheDirectory::ensure()) / "Models" / "kokoro";
}

MultilingualG2PModel::Loaded MultilingualG2PModel::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  if (encoder_ && decoder_) return {encoder_, decoder_};
  const std::filesystem::path dir = modelsDirectory();
  // Both files are checked before either model loads, so a missing one fails with its path.
  for (const std::string& name : {kEncoderFile, kDecoderFile}) {
    if (!std::filesystem::exists(dir / name)) {
      throw MultilingualG2PError(Kind::modelLoadFailed, name + " not found at " + (dir / name).string());
    }
  }
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  // An encoder stored before a failing decoder stays; the next call loads both again.
  encoder_ = ModelHub::loadModel(dir / kEncoderFile, configuration);
  decoder_ = ModelHub::loadModel(dir / kDecoderFile, configuration);
  logger_.info("Loaded multilingual G2P CoreML models from " + dir.string());
  return {encoder_, decoder_};
}

void MultilingualG2PModel::ensureModelsAvailable() { loadIfNeeded(); }

bool MultilingualG2PModel::isLoaded() {
  std::lock_guard lock(mutex_);
  return encoder_ && decoder_;
}

void MultilingualG2PModel::resetForTesting() {
  std::lock_guard lock(mutex_);
  encoder_.reset();
  decoder_.reset();
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
  Loaded loaded;
  try {
    loaded = loadIfNeeded();
  } catch (...) {
    if (!Environment::get("CI")) throw;
    // The length, not the word: what the user wrote stays out of the logs.
    logger_.warning("Multilingual G2P unavailable in CI, returning nil for a word of " +
                    std::to_string(graphemeCount(word)) + " characters");
    return std::nullopt;
  }

  // The text is the language prefix plus the word, such as "<fra>: " + "chat". Each UTF-8 byte,
  // not each character, becomes one id offset by byteOffset, so a two-byte "é" gives two ids.
  const std::string text = prefix(language) + std::string(word);
  std::vector<int32_t> ids;
  ids.reserve(text.size());
  for (const unsigned char byte : text) ids.push_back(static_cast<int32_t>(byte) + byteOffset);
  const platform::MultiArray inputIds = g2p::int32Row(ids);
  // Every input position is attended, and the same mask goes to each decoder step.
  const platform::MultiArray attentionMask = g2p::int32Row(std::vector<int32_t>(ids.size(), 1));

  platform::DictionaryFeatureProvider encoderOutput;
  try {
    encoderOutput = loaded.encoder->prediction(
        platform::DictionaryFeatureProvider({{"input_ids", inputIds}, {"attention_mask", attentionMask}}));
  } catch (const std::exception&) {
    throw MultilingualG2PError(Kind::encoderPredictionFailed);
  }
  const auto hidden = encoderOutput.multiArray("last_hidden_state");
  if (!hidden) throw MultilingualG2PError(Kind::encoderPredictionFailed);

  // The decoder starts from the pad token and gets no positions or causal mask. Each step sends
  // the whole sequence, and greedyToken reads row k - 1.
  std::vector<int32_t> sequence{padTokenId};
  for (int64_t step = 0; step < maxDecodeSteps; ++step) {
    const auto k = static_cast<int64_t>(sequence.size());
    platform::DictionaryFeatureProvider decoderOutput;
    try {
      decoderOutput = loaded.decoder->prediction(platform::DictionaryFeatureProvider(
          {{"decoder_input_ids", g2p::int32Row(sequence)},
           {"encoder_hidden_states", *hidden},
           {"encoder_attention_mask", attentionMask}}));
    } catch (const std::exception&) {
      throw MultilingualG2PError(Kind::decoderPredictionFailed);
    }
    const auto logits = decoderOutput.multiArray("logits");
    const auto best = logits ? g2p::greedyToken(*logits, k) : std::nullopt;
    if (!best) throw MultilingualG2PError(Kind::decoderPredictionFailed);
    if (*best == eosTokenId) break;
    sequence.push_back(static_cast<int32_t>(*best));
  }

  std::string bytes;
  // Starting at index 1 skips the initial pad token; ids outside the 256 byte ids are dropped.
  for (size_t i = 1; i < sequence.size(); ++i) {
    const int32_t id = sequence[i];
    if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
  }
  // Bytes that do not form valid UTF-8, or no bytes at all, give nothing instead of broken text.
  if (bytes.empty() || !isValidUtf8(bytes)) return std::nullopt;

  std::vector<std::string> symbols;
  for (std::string& character : graphemeClusters(bytes)) {
    // Spaces and tabs are dropped; every other cluster, line breaks included, becomes one symbol.
    if (!isHorizontalWhitespace(character)) symbols.push_back(std::move(character));
  }
  return symbols;
}

}  // namespace sonalith
