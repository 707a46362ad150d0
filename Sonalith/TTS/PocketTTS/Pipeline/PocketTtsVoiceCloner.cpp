/*
 * Builds, stores and reloads a voice prompt. Audio is resampled to mono at sampleRate, fitted to
 * the encoder's fixed input window and encoded into per-frame conditioning rows, of which at most
 * maxVoiceFrames are kept. An optional speaker projection sends those rows through a latentDim
 * bottleneck and back. saveVoice and loadVoice keep only the raw float rows, so a file's frame
 * count comes from its size alone.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Base/AtomicFile.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"

namespace sonalith::PocketTtsVoiceCloner {

namespace fs = std::filesystem;

// Files hold the in-memory float bytes with no header or byte-order mark, so the format only
// matches on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "voice files are little-endian floats");

namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

PocketTTSError failed(const std::string& text) { return PocketTTSError(PocketTTSError::Kind::processingFailed, text); }

std::vector<float> loadAudio(const fs::path& file) {
  const auto format = AudioFormat::monoFloat(sampleRate);
  if (!format) throw failed("Failed to create target audio format");
  // Every failure, including the empty-result one thrown just below, is caught and rethrown as
  // processingFailed, prefixed with "Failed to load audio file: ".
  try {
    auto samples = AudioConverter(*format, false).resampleAudioFile(file);
    if (samples.empty()) throw failed("Audio file contains no samples");
    return samples;
  } catch (...) {
    throw failed("Failed to load audio file: " + describe(std::current_exception()));
  }
}

}  // namespace

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
  const auto samples = loadAudio(audioFile);
  return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  if (duration < minDurationSeconds)
    throw failed("Audio too short for voice cloning: " + PocketTtsSynthesizer::fixedDecimals(duration, 1) +
                 "s (minimum 1.0s required)");
  // Samples beyond the encoder window are ignored, both for the input and for the frame count
  // below.
  const size_t used = std::min<size_t>(samples.size(), encoderInputSamples);
  logger().info("Encoding " + std::to_string(used) + " samples (" + PocketTtsSynthesizer::fixedDecimals(duration, 1) +
                "s) padded/truncated to " + std::to_string(encoderInputSamples));

  // Shorter audio is padded with silence, longer cut: the encoder always sees the same window.
  auto input = PocketTtsSynthesizer::floatArray({1, 1, encoderInputSamples}, samples.first(used));
  platform::DictionaryFeatureProvider features;
  features.set("audio", input);
  const auto result = encoder.prediction(features);
  const auto conditioning = result.multiArray("conditioning");
  if (!conditioning || conditioning->rank() < 3) throw failed("Failed to get conditioning output from encoder");
  const int64_t encoded = conditioning->shape()[1];
  const int64_t dim = conditioning->shape()[2];
  // Frames cover the part of the window actually filled, rounded up: used = 3.5 × frameSize gives
  // 4. This is then capped by what the encoder returned and by maxVoiceFrames.
  const int frames = static_cast<int>(std::min<int64_t>({static_cast<int64_t>((used + frameSize - 1) / frameSize),
                                                          encoded, maxVoiceFrames}));
  logger().info("Encoded to " + std::to_string(encoded) + " frames, using " + std::to_string(frames));

  auto prompt = extractConditioning(*conditioning, frames, static_cast<int>(dim));
  // Checks that readRows produced exactly `frames` rows of `dim` values.
  if (static_cast<int64_t>(prompt.size()) != frames * dim)
    throw failed("Conditioning extraction mismatch: got " + std::to_string(prompt.size()) + ", expected " +
                 std::to_string(frames * dim));
  // Projection keeps the frame count, so the returned count stays valid.
  if (projection) prompt = reproject(prompt, frames, *projection);
  // The trailing member is left empty for a cloned voice.
  return {std::move(prompt), frames, std::nullopt};
}

std::vector<float> extractConditioning(const platform::MultiArray& output, int frames, int embDim) {
  // `frames` may be zero; asking for more rows than the output holds, or a different embedding
  // width, is rejected.
  if (output.rank() < 3 || output.shape()[2] != embDim || frames < 0 || frames > output.shape()[1])
    throw failed("Conditioning extraction needs a [1, frames, " + std::to_string(embDim) + "] output");
  return readRows(output, frames);
}

std::vector<float> reproject(std::span<const float> conditioning, int frames, const SpeakerProjection& projection) {
  const size_t matrix = size_t(embeddingDim) * latentDim;
  if (frames < 0 || conditioning.size() != size_t(frames) * embeddingDim ||
      projection.encoderRecoverPinv.size() != matrix || projection.targetProj.size() != matrix)
    throw failed("Reprojection needs frames of 1024 values and two 1024 x 32 matrices");
  if (frames == 0) return {};
  std::vector<float> latent(size_t(frames) * latentDim);
  // First product: conditioning (frames × embeddingDim) times encoderRecoverPinv (embeddingDim ×
  // latentDim) gives `frames` rows of latentDim.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, latentDim, embeddingDim, 1.0f, conditioning.data(),
              embeddingDim, projection.encoderRecoverPinv.data(), latentDim, 0.0f, latent.data(), latentDim);
  std::vector<float> out(size_t(frames) * embeddingDim);
  // Second product: the latent rows times targetProj transposed, because targetProj is stored
  // embeddingDim × latentDim row-major. This gives `frames` rows of embeddingDim again.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, embeddingDim, latentDim, 1.0f, latent.data(), latentDim,
              projection.targetProj.data(), latentDim, 0.0f, out.data(), embeddingDim);
  return out;
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  const size_t values = voice.audioPrompt.size();
  const size_t frames = values / embeddingDim;
  // Only whole frames, 1 to maxVoiceFrames, are written, matching what loadVoice accepts.
  if (values % embeddingDim != 0 || frames < 1 || frames > size_t(maxVoiceFrames))
    throw failed("Cannot save voice: its prompt of " + std::to_string(values) +
                 " values is not 1 to 125 whole frames of 1024");
  const std::string_view bytes(reinterpret_cast<const char*>(voice.audioPrompt.data()), values * sizeof(float));
  // Written atomically, so a reader never sees half a voice file.
  writeFileAtomically(file, bytes);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
  const auto size = static_cast<int64_t>(fs::file_size(file));
  // Four bytes per float. Files under four bytes, or whose float count is not a whole number of
  // frames, are rejected, so at least one frame is loaded.
  const int64_t values = size / 4;
  if (size < 4 || values % embeddingDim != 0)
    throw failed("Invalid voice file size: " + std::to_string(size) + " bytes (not divisible by embedding dim 1024)");
  const int64_t frames = values / embeddingDim;
  if (frames > maxVoiceFrames)
    throw failed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
  std::vector<float> prompt(static_cast<size_t>(values));
  std::ifstream in(file, std::ios::binary);
  // A short read surfaces as a filesystem_error with io_error, not as a PocketTTSError.
  if (!in.read(reinterpret_cast<char*>(prompt.data()), values * 4))
    throw fs::filesystem_error("Failed to read voice file", file, std::make_error_code(std::errc::io_error));
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(size / 1024) + " KB)");
  return {std::move(prompt), static_cast<int>(frames), std::nullopt};
}

}  // namespace sonalith::PocketTtsVoiceCloner
