/*
 * Loads the streaming model's settings from a metadata JSON object into
 * NemotronMultilingualStreamingConfig, then checks them separately before streaming. Each key
 * falls back on its own to the struct's default or to a value derived from the chunk length. The
 * small helpers accept only JSON integers that fit int64, reject a whole list or prompt map when
 * any element is not an integer, and guard multiplications against overflow. refuse turns every
 * rejection into ASRError::processingFailed. promptId maps a language code to a prompt id through
 * a chain of looser and looser lookups.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "Sonalith/Shared/ASRError.hpp"
#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

using Json = nlohmann::json;

// JSON integers only: 16000.0 and "16000" are not integers. Unsigned values beyond 63 bits
// count as not integers rather than wrapping.
std::optional<int64_t> integer(const Json& value) {
  // Floats, strings, booleans and null all fail here, so the caller takes its fallback.
  if (!value.is_number_integer()) return std::nullopt;
  // nlohmann keeps large unsigned values apart, and get<int64_t> on one above INT64_MAX would wrap
  // to a negative number.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return value.get<int64_t>();
}

std::optional<int64_t> integerAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return integer(*it);
}

// One non-integer element discards the whole array, so a shape falls back entirely to its default
// instead of keeping a partial list; for example [1, 24, "56", 1024] gives nullopt.
std::optional<std::vector<int64_t>> integersAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& element : *it) {
    auto v = integer(element);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Same all-or-nothing rule for the prompt map: any non-integer value drops the whole dictionary.
std::optional<std::map<std::string, int64_t>> promptsAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (const auto& [name, value] : it->items()) {
    auto v = integer(value);
    if (!v) return std::nullopt;
    out[name] = *v;
  }
  return out;
}

// The compiler builtin reports overflow instead of performing the undefined signed multiplication.
bool multiplyFits(int64_t a, int64_t b) {
  int64_t out = 0;
  return !__builtin_mul_overflow(a, b, &out);
}

bool fits32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

[[noreturn]] void refuse(const std::string& why) {
  throw ASRError::processingFailed("Invalid multilingual metadata.json: " + why);
}

}  // namespace

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& path) {
  const auto json = readJsonFile(path);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, path, "no such file");
  if (!json->is_object()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
  const Json& o = *json;
  // d holds the fallbacks, so every missing key yields exactly the value a default-constructed
  // config would have.
  const NemotronMultilingualStreamingConfig d;
  NemotronMultilingualStreamingConfig c;
  c.sampleRate = integerAt(o, "sample_rate").value_or(d.sampleRate);
  c.melFeatures = integerAt(o, "mel_features").value_or(d.melFeatures);
  c.chunkMelFrames = integerAt(o, "chunk_mel_frames").value_or(d.chunkMelFrames);
  // chunkSamples() and the two fallbacks below are products of chunkMelFrames.
  if (!multiplyFits(c.chunkMelFrames, 160) || c.chunkMelFrames > std::numeric_limits<int64_t>::max() - 9)
    refuse("chunk_mel_frames is too large");
  // 160 samples at the 16 kHz default are 10 ms, so 112 frames give 1120 ms; the overflow guard
  // above keeps this product in range.
  c.chunkMs = integerAt(o, "chunk_ms").value_or(c.chunkMelFrames * 10);
  c.preEncodeCache = integerAt(o, "pre_encode_cache").value_or(d.preEncodeCache);
  // 112 frames give 121, which matches the defaults. This fallback always adds 9 and ignores the
  // pre_encode_cache just read.
  c.totalMelFrames = integerAt(o, "total_mel_frames").value_or(c.chunkMelFrames + 9);
  const auto vocab = integerAt(o, "vocab_size");
  c.vocabSize = vocab.value_or(d.vocabSize);
  // Without blank_idx, the blank id becomes vocab_size from the file, which puts it one past the
  // last text id (13087 for 13087 entries). Only with neither key present does it take the
  // default.
  c.blankIdx = integerAt(o, "blank_idx").value_or(vocab.value_or(d.blankIdx));
  c.encoderDim = integerAt(o, "encoder_dim").value_or(d.encoderDim);
  c.decoderHidden = integerAt(o, "decoder_hidden").value_or(d.decoderHidden);
  c.decoderLayers = integerAt(o, "decoder_layers").value_or(d.decoderLayers);
  c.cacheChannelShape = integersAt(o, "cache_channel_shape").value_or(d.cacheChannelShape);
  c.cacheTimeShape = integersAt(o, "cache_time_shape").value_or(d.cacheTimeShape);
  c.numPrompts = integerAt(o, "num_prompts").value_or(d.numPrompts);
  c.defaultPromptId = integerAt(o, "default_prompt_id").value_or(d.defaultPromptId);
  c.promptDictionary = promptsAt(o, "prompt_dictionary").value_or(d.promptDictionary);
  // The tag set stays empty unless the key is present and every element is an integer; duplicates
  // collapse in the set.
  if (auto tags = integersAt(o, "lang_tag_token_ids")) c.langTagTokenIds = {tags->begin(), tags->end()};
  return c;
}

// fromFile does not call this, so a loaded config may hold zero or negative sizes until its caller
// validates it.
void NemotronMultilingualStreamingConfig::validateForStreaming() const {
  // A chunk of no frames would never consume audio.
  if (chunkMelFrames < 1) refuse("chunk_mel_frames must be positive");
  if (preEncodeCache < 0) refuse("pre_encode_cache must not be negative");
  if (totalMelFrames < 1) refuse("total_mel_frames must be positive");
  // Each shape may hold at most 2^31 elements.
  constexpr int64_t kMaxElements = int64_t{1} << 31;
  const auto checkShape = [&](const std::vector<int64_t>& shape, const char* name) {
    if (shape.empty()) refuse(std::string(name) + " is empty");
    int64_t count = 1;
    for (int64_t dim : shape) {
      if (dim < 1) refuse(std::string(name) + " has a dimension below 1");
      // The overflow test comes first, so count * dim is only compared once it is known to be
      // representable.
      if (!multiplyFits(count, dim) || count * dim > kMaxElements) refuse(std::string(name) + " is too large");
      count *= dim;
    }
  };
  // Scalar sizes are wrapped into shapes so the same positivity and size checks apply; 128 x 121
  // is 15488 elements.
  checkShape({1, melFeatures, totalMelFrames}, "mel_features x total_mel_frames");
  checkShape({1, encoderDim, 1}, "encoder_dim");
  checkShape({decoderLayers, 1, decoderHidden}, "decoder_layers x decoder_hidden");
  checkShape(cacheChannelShape, "cache_channel_shape");
  checkShape(cacheTimeShape, "cache_time_shape");
  // The ids are later handled as 32-bit values, so anything outside int32 is refused here instead
  // of being truncated.
  if (!fits32(blankIdx)) refuse("blank_idx does not fit 32 bits");
  if (!fits32(defaultPromptId)) refuse("default_prompt_id does not fit 32 bits");
  for (const auto& [code, id] : promptDictionary)
    if (!fits32(id)) refuse("the prompt of " + code + " does not fit 32 bits");
  for (int64_t id : langTagTokenIds)
    if (!fits32(id)) refuse("a language tag id does not fit 32 bits");
}

// Traced for "pt_br": the exact key misses, then "pt-br" misses, then the pieces "pt" and "br"
// give "pt-BR", and if that misses too, "pt" is tried. The split is made only at the first dash.
int64_t NemotronMultilingualStreamingConfig::promptId(std::optional<std::string_view> languageCode) const {
  if (!languageCode || languageCode->empty()) return defaultPromptId;
  const auto lookup = [&](const std::string& key) -> std::optional<int64_t> {
    auto it = promptDictionary.find(key);
    if (it == promptDictionary.end()) return std::nullopt;
    return it->second;
  };
  std::string code(*languageCode);
  if (auto id = lookup(code)) return *id;
  for (char& ch : code)
    if (ch == '_') ch = '-';
  if (auto id = lookup(code)) return *id;
  std::vector<std::string> pieces;
  const auto dash = code.find('-');
  if (dash == std::string::npos) {
    pieces.push_back(code);
  } else {
    pieces.push_back(code.substr(0, dash));
    pieces.push_back(code.substr(dash + 1));
  }
  // A leading or trailing dash leaves an empty piece. For example, "-en" keeps only "en" and goes
  // straight to the single-piece lookup.
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  if (pieces.size() == 2)
    if (auto id = lookup(lowercased(pieces[0]) + "-" + uppercased(pieces[1]))) return *id;
  if (!pieces.empty())
    if (auto id = lookup(lowercased(pieces[0]))) return *id;
  return defaultPromptId;
}

}  // namespace sonalith
