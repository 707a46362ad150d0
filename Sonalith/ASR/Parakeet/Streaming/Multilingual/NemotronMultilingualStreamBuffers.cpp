// Loudness gate tunables, the mel cache carried between chunks and the step slices the
// decoders feed to their models.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// strtof skips leading whitespace by itself, so this check is what makes a value such as " 0.01"
// fail rather than parse.
bool leadingSpaceOrEmpty(const std::string& text) {
  if (text.empty()) return true;
  const char first = text.front();
  return first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r' ||
         first == '\0';
}

// The whole text as one strtof number, else none.
std::optional<float> parseFloat(const std::optional<std::string>& text) {
  // An embedded NUL would end c_str() early and hide trailing text, and the end-pointer test
  // rejects partial parses such as "0.01x".
  if (!text || leadingSpaceOrEmpty(*text) || text->find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return value;
}

// An optional sign and decimal digits only, fitting 64 bits.
std::optional<int64_t> parseInteger(const std::optional<std::string>& text) {
  // Both "+" and "-" on their own are rejected, "12a" fails the digit scan, and a value beyond 64
  // bits fails through ERANGE, so "-5" gives -5 and "99999999999999999999" gives nullopt.
  if (!text || text->empty()) return std::nullopt;
  std::size_t i = (text->front() == '+' || text->front() == '-') ? 1 : 0;
  if (i == text->size()) return std::nullopt;
  for (std::size_t j = i; j < text->size(); ++j)
    if ((*text)[j] < '0' || (*text)[j] > '9') return std::nullopt;
  errno = 0;
  const long long value = std::strtoll(text->c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The defaults apply whenever a variable is unset or rejected: no RMS gate, a hangover of 2
// chunks, a rescue RMS of 0.0025, and rescue enabled.
struct Tunables {
  float vadRms = 0;
  int64_t hangover = 2;
  float rescueRms = 0.0025f;
  bool rescueEnabled = true;
};

std::mutex tunablesMutex;
std::optional<Tunables> tunables;

// The environment is read once, on the first call, and cached under tunablesMutex. Later changes
// to the variables are seen only after resetTunablesForTesting().
Tunables readTunables() {
  std::lock_guard lock(tunablesMutex);
  if (!tunables) {
    Tunables t;
    // The VAD threshold is taken only inside (0, 1) and the hangover only when at least 1. The
    // rescue threshold accepts any parsed float.
    if (const auto v = parseFloat(Environment::get("SONALITH_VAD_RMS_THRESHOLD")); v && *v > 0 && *v < 1)
      t.vadRms = *v;
    if (const auto v = parseInteger(Environment::get("SONALITH_VAD_HANGOVER_CHUNKS")); v && *v >= 1)
      t.hangover = *v;
    if (const auto v = parseFloat(Environment::get("SONALITH_RESCUE_RMS_THRESHOLD"))) t.rescueRms = *v;
    if (const auto v = Environment::get("SONALITH_DISABLE_BLANK_RESCUE")) {
      const std::string off = lowercased(*v);
      // Rescue stays on only when the disabling variable reads "0", "false" or "no"; any other
      // value, even empty, turns it off.
      t.rescueEnabled = off == "0" || off == "false" || off == "no";
    }
    tunables = t;
  }
  return *tunables;
}

// Element (0, a, b) of a rank-3 array through its strides, widened to float.
float at3(const MultiArray& array, int64_t a, int64_t b) {
  const auto& strides = array.strides();
  // Dimension 0 is not in the offset, so only index 0 of it is reachable.
  const int64_t offset = a * strides[1] + b * strides[2];
  if (array.dataType() == MultiArrayDataType::Float32) return array.data<float>()[offset];
  const int64_t index[3] = {0, a, b};
  return static_cast<float>(array.valueAt(index));
}

void requireRank3(const MultiArray& array, const char* what) {
  if (array.rank() < 3)
    throw ASRError::processingFailed(std::string(what) + " has fewer than three dimensions");
}

}  // namespace

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() { return readTunables().vadRms; }

int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() { return readTunables().hangover; }

float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() { return readTunables().rescueRms; }

bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() { return readTunables().rescueEnabled; }

void StreamingNemotronMultilingualAsrManager::resetTunablesForTesting() {
  std::lock_guard lock(tunablesMutex);
  tunables.reset();
}

namespace {

// Rows [0, rows) of frames [from, from + frames) of a rank-3 array (0, row, frame) into `dst`,
// row r at dst + r * dstStride: float rows through their strides, others widened.
void copyMelRows(const MultiArray& src, int64_t rows, int64_t from, int64_t frames, float* dst, int64_t dstStride) {
  // Float32 input is read directly through its strides; any other type goes element by element
  // through at3().
  if (frames <= 0) return;
  if (src.dataType() != MultiArrayDataType::Float32) {
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t t = 0; t < frames; ++t) dst[r * dstStride + t] = at3(src, r, from + t);
    return;
  }
  const auto& strides = src.strides();
  const float* base = src.data<float>() + from * strides[2];
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = base + r * strides[1];
    float* out = dst + r * dstStride;
    // A unit time stride means each row is contiguous and can be block-copied.
    if (strides[2] == 1) {
      std::copy_n(row, frames, out);
    } else {
      for (int64_t t = 0; t < frames; ++t) out[t] = row[t * strides[2]];
    }
  }
}

}  // namespace

// Builds a float [1, melFeatures, totalMelFrames] array with the cached frames at the front and
// the chunk starting at column preEncodeCache. For example, with a 9-frame cache and 109 total
// frames, a 100-frame chunk fills columns 9 to 108, and a 120-frame chunk is cut to its first 100.
MultiArray StreamingNemotronMultilingualAsrManager::prependMelCache(const std::optional<MultiArray>& melCache,
                                                                    const MultiArray& chunkMel,
                                                                    int64_t totalMelFrames, int64_t melFeatures,
                                                                    int64_t preEncodeCache) {
  requireRank3(chunkMel, "Mel spectrogram");
  MultiArray out({1, melFeatures, totalMelFrames}, MultiArrayDataType::Float32);
  float* dst = out.data<float>();
  if (melCache) {
    const int64_t c = std::min(melCache->shape()[2], totalMelFrames);
    const int64_t rows = std::min(melCache->shape()[1], melFeatures);
    copyMelRows(*melCache, rows, 0, c, dst, totalMelFrames);
  }
  // Clamped at 0 so a cache as long as the whole window copies no chunk frames instead of a
  // negative count.
  const int64_t k = std::max<int64_t>(0, std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]));
  const int64_t rows = std::min(chunkMel.shape()[1], melFeatures);
  copyMelRows(chunkMel, rows, 0, k, dst + preEncodeCache, totalMelFrames);
  return out;
}

// Keeps the chunk's last min(frames, preEncodeCache) frames; with 100 frames and a cache of 9 that
// is frames 91 to 99. A shorter chunk yields a shorter cache.
MultiArray StreamingNemotronMultilingualAsrManager::extractMelCache(const MultiArray& chunkMel, int64_t melFeatures,
                                                                    int64_t preEncodeCache) {
  requireRank3(chunkMel, "Mel spectrogram");
  const int64_t frames = chunkMel.shape()[2];
  const int64_t n = std::min(frames, preEncodeCache);
  MultiArray out({1, melFeatures, n}, MultiArrayDataType::Float32);
  const int64_t rows = std::min(chunkMel.shape()[1], melFeatures);
  copyMelRows(chunkMel, rows, frames - n, n, out.data<float>(), n);
  return out;
}

// timeLast reads the layout (0, channel, time) with width shape[1]; otherwise the layout is (0,
// time, channel) with width shape[2]. Output is written densely through the source strides.
void StreamingNemotronMultilingualAsrManager::copyFrame(const MultiArray& source, int64_t t, bool timeLast, float* out) {
  const int64_t width = timeLast ? source.shape()[1] : source.shape()[2];
  const auto& strides = source.strides();
  if (source.dataType() == MultiArrayDataType::Float32) {
    const float* src = source.data<float>() + t * strides[timeLast ? 2 : 1];
    const int64_t step = strides[timeLast ? 1 : 2];
    for (int64_t i = 0; i < width; ++i) out[i] = src[i * step];
    return;
  }
  for (int64_t i = 0; i < width; ++i) out[i] = timeLast ? at3(source, i, t) : at3(source, t, i);
}

// Frame t of a time-last encoder output, as a [1, D, 1] float array.
MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MultiArray& encoded, int64_t t) {
  requireRank3(encoded, "Encoder output \"encoded\"");
  MultiArray out({1, encoded.shape()[1], 1}, MultiArrayDataType::Float32);
  copyFrame(encoded, t, true, out.data<float>());
  return out;
}

// Frame t of a time-major projection, as a [1, 1, W] float array.
MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MultiArray& proj, int64_t t) {
  requireRank3(proj, "Encoder output \"encoder_proj\"");
  MultiArray out({1, 1, proj.shape()[2]}, MultiArrayDataType::Float32);
  copyFrame(proj, t, false, out.data<float>());
  return out;
}

// The decoder's first time step, as a [1, D, 1] float array for the joint's "decoder" input.
MultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MultiArray& decoderOut) {
  requireRank3(decoderOut, "Decoder output \"decoder_out\"");
  MultiArray out({1, decoderOut.shape()[1], 1}, MultiArrayDataType::Float32);
  copyFrame(decoderOut, 0, true, out.data<float>());
  return out;
}

// A language tag is returned wrapped as "<lang>", otherwise the decoded text. An id that decodes
// to neither gives nullopt.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int64_t id, const NemotronMultilingualTokenizer& tokenizer) {
  const int64_t ids[1] = {id};
  const auto decoded = tokenizer.decode(ids);
  if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
  if (!decoded.text.empty()) return decoded.text;
  return std::nullopt;
}

}  // namespace sonalith
