/*
 * Maps Nemotron chunk sizes to download repos and folder names, reads a model folder's
 * metadata.json into a streaming configuration, and computes mel spectrograms with fixed 16 kHz
 * front-end settings. Missing or non-integer metadata fields take built-in defaults, and then any
 * frame geometry the stream cannot use is refused with ASRError::processingFailed. The mel
 * extractor turns the spectrogram library's time-major output into a [1, mels, frames] array.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/ASRError.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {

// A linear scan over allNemotronChunkSizes. A raw value that matches no size gives nullopt; it
// does not throw.
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int raw) {
  for (auto size : allNemotronChunkSizes)
    if (rawValue(size) == raw) return size;
  return std::nullopt;
}

Repo repo(NemotronChunkSize size) {
  switch (size) {
    case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
  }
  // Reached only by a value outside the enumerators, which falls back to the 2240 ms repo.
  return Repo::nemotronStreaming2240;
}

// A size whose raw value is 1120 gives "nemotron_coreml_1120ms".
std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

namespace {

// A missing key or a non-integer value (float, string, null) gives the fallback. An unsigned value
// above the int64 maximum is clamped, not wrapped, so the later range checks refuse it.
int64_t integerOr(const nlohmann::json& object, const char* key, int64_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return it->get<int64_t>();
}

// All or nothing: one non-integer element makes the whole result the fallback, never a partial
// shape. An empty JSON array yields an empty shape.
std::vector<int64_t> shapeOr(const nlohmann::json& object, const char* key, std::vector<int64_t> fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return fallback;
  std::vector<int64_t> shape;
  for (const auto& d : *it) {
    if (!d.is_number_integer()) return fallback;
    shape.push_back(d.get<int64_t>());
  }
  return shape;
}

void refuse(const std::string& why) { throw ASRError::processingFailed("Invalid metadata.json: " + why); }

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& metadataJson) {
  const auto json = readJsonFile(metadataJson);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, metadataJson, "no such file");
  if (!json->is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  // Holds the default-constructed values. Only the two cache shapes take their fallbacks from it.
  const NemotronStreamingConfig d;
  NemotronStreamingConfig c;
  c.sampleRate = integerOr(*json, "sample_rate", 16000);
  c.melFeatures = integerOr(*json, "mel_features", 128);
  c.chunkMelFrames = integerOr(*json, "chunk_mel_frames", 112);
  c.chunkMs = integerOr(*json, "chunk_ms", 1120);
  c.preEncodeCache = integerOr(*json, "pre_encode_cache", 9);
  c.totalMelFrames = integerOr(*json, "total_mel_frames", 121);
  c.vocabSize = integerOr(*json, "vocab_size", 1024);
  c.blankIdx = integerOr(*json, "blank_idx", 1024);
  c.encoderDim = integerOr(*json, "encoder_dim", 1024);
  c.decoderHidden = integerOr(*json, "decoder_hidden", 640);
  c.decoderLayers = integerOr(*json, "decoder_layers", 2);
  c.cacheChannelShape = shapeOr(*json, "cache_channel_shape", d.cacheChannelShape);
  c.cacheTimeShape = shapeOr(*json, "cache_time_shape", d.cacheTimeShape);

  // A downloaded file is untrusted: a geometry the pipeline cannot stream is refused here
  // rather than looping on empty chunks or silently feeding part of each one.
  constexpr int64_t kMaxFrames = int64_t{1} << 20;
  // kMaxFrames is 1048576. Each bound also keeps the sums and products of these counts far from
  // overflow.
  if (c.chunkMelFrames < 1 || c.chunkMelFrames > kMaxFrames) refuse("chunk_mel_frames must be positive");
  if (c.preEncodeCache < 0 || c.preEncodeCache > kMaxFrames) refuse("pre_encode_cache must not be negative");
  // With the defaults, 9 + 112 = 121, so a total_mel_frames of 121 passes and 120 is refused.
  if (c.totalMelFrames > kMaxFrames || c.totalMelFrames < c.preEncodeCache + c.chunkMelFrames)
    refuse("total_mel_frames is below pre_encode_cache + chunk_mel_frames");
  // The check keeps a 32-bit conversion of the blank index value-preserving.
  if (c.blankIdx < std::numeric_limits<int32_t>::min() || c.blankIdx > std::numeric_limits<int32_t>::max())
    refuse("blank_idx does not fit 32 bits");
  if (c.melFeatures < 1 || c.melFeatures > 4096) refuse("mel_features must be positive");
  if (c.decoderHidden < 1 || c.decoderLayers < 1 || c.decoderHidden > kMaxFrames || c.decoderLayers > 1024)
    refuse("decoder_hidden and decoder_layers must be positive");
  return c;
}

namespace {
AudioMelSpectrogram::Options extractorOptions(int64_t nMels) {
  AudioMelSpectrogram::Options o;
  o.sampleRate = 16000;
  o.nMels = static_cast<int>(nMels);
  o.nFFT = 512;
  o.hopLength = 160;
  o.winLength = 400;
  o.preemph = 0.97f;
  o.padTo = 1;
  o.logFloor = 5.9604645e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  return o;
}
}  // namespace

NemotronMelExtractor::NemotronMelExtractor(int64_t nMels) : mel_(extractorOptions(nMels)), nMels_(nMels) {}

platform::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
  // Center padding pads both ends of the samples, so the frame count comes from the library rather
  // than from samples / hop.
  const auto flat = mel_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const int64_t frames = flat.numFrames;
  platform::MultiArray out({1, nMels_, frames}, platform::MultiArrayDataType::Float32);
  float* o = out.data<float>();
  for (int64_t t = 0; t < frames; ++t) {
    const float* row = flat.mel.data() + t * nMels_;
    // Transposes each time-major row into mel-major layout. With frames = 10, mel 3 of frame 2
    // lands at index 3 * 10 + 2 = 32.
    for (int64_t m = 0; m < nMels_; ++m) o[m * frames + t] = row[m];
  }
  return out;
}

}  // namespace sonalith
