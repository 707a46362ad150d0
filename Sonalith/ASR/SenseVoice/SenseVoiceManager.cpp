#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/AsciiText.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr std::array<std::string_view, 6> kLanguageTags{"zh", "en", "yue", "ja", "ko", "nospeech"};

std::optional<MultiArray> arrayOutput(const platform::FeatureProvider& outputs, const std::string& name) {
  auto value = outputs.featureValue(name);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  return *value->multiArrayValue();
}

// Exponent bits all set: infinity or NaN.
constexpr uint32_t kExponent = 0x7f800000u;

// `in` × `factor` into `out`; false when a sample of `in` is not finite. One pass over the audio
// instead of a check and a scale: at 10 s a clip's samples no longer fit the fast caches. Eight
// samples at a time, the check's lanes folded only at the end.
using Floats8 = float __attribute__((vector_size(32)));
using Bits8 = uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline bool scaleFiniteBody(const float* in, float* out, size_t n, float factor) {
  Bits8 bad{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 x;
    std::memcpy(&x, in + i, sizeof x);
    Bits8 bits;
    std::memcpy(&bits, &x, sizeof bits);
    bad |= reinterpret_cast<Bits8>((bits & kExponent) == kExponent);
    const Floats8 y = x * factor;
    std::memcpy(out + i, &y, sizeof y);
  }
  uint32_t any = 0;
  for (size_t j = 0; j < 8; ++j) any |= bad[j];
  for (; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, in + i, sizeof bits);
    any |= (bits & kExponent) == kExponent ? 1u : 0u;
    out[i] = in[i] * factor;
  }
  return any == 0;
}

#if defined(__x86_64__)
// The baseline's 4-wide vectors take longer over the check than the memory takes to deliver.
__attribute__((target("avx2"))) bool scaleFiniteAvx2(const float* in, float* out, size_t n, float factor) {
  return scaleFiniteBody(in, out, n, factor);
}
#endif

bool scaleFinite(const float* in, float* out, size_t n, float factor) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return scaleFiniteAvx2(in, out, n, factor);
#endif
  return scaleFiniteBody(in, out, n, factor);
}

MultiArray int32Scalar(int64_t value) {
  MultiArray array({1}, MultiArrayDataType::Int32);
  array.data<int32_t>()[0] = static_cast<int32_t>(value);
  return array;
}

// Each "<|…|>" in order, a tag holding no "|": calls `tag` with its content and `text` with
// the stretches between tags.
template <class Tag, class Text>
void scanTags(std::string_view raw, Tag&& tag, Text&& text) {
  size_t plain = 0;
  for (size_t i = 0; i + 1 < raw.size();) {
    if (raw[i] == '<' && raw[i + 1] == '|') {
      const size_t bar = raw.find('|', i + 2);
      if (bar != std::string_view::npos && bar + 1 < raw.size() && raw[bar + 1] == '>') {
        text(raw.substr(plain, i - plain));
        tag(raw.substr(i + 2, bar - i - 2));
        i = plain = bar + 2;
        continue;
      }
    }
    ++i;
  }
  text(raw.substr(plain));
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      speechLength_(int32Scalar(0)),
      languageQuery_(int32Scalar(language)),
      textNormQuery_(int32Scalar(textNorm)) {}

std::shared_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  return std::make_shared<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler, stop));
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribeDetailed(samples).text;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
  if (!models_.preprocessor || !models_.encoder) {
    // Bad audio is named first, as with models (where the scaling finds it).
    requireFiniteSamples(audio, SenseVoiceConfig::sampleRate);
    throw ASRError::notInitialized();
  }
  // A [1, 0] waveform is no input a preprocessor can take; there is nothing to hear in it.
  if (audio.empty()) return {};
  std::lock_guard lock(mutex_);
  const auto features = runPreprocessor(audio);
  const auto encoded = runEncoder(features);
  return splitTags(decodeRaw(encoded.logits, encoded.validFrames));
}

MultiArray SenseVoiceManager::runPreprocessor(std::span<const float> audio) {
  const auto n = static_cast<int64_t>(audio.size());
  // One buffer per manager, grown as needed: a warm buffer is written far faster than a fresh one.
  if (waveformBuffer_.count() < n) {
    waveformBuffer_ = MultiArray::allocate({n}, MultiArrayDataType::Float32, {1}, static_cast<size_t>(n) * sizeof(float), false);
  }
  const MultiArray waveform = waveformBuffer_.view(0, {1, n}, {n, 1});
  if (!scaleFinite(audio.data(), waveform.data<float>(), audio.size(), SenseVoiceConfig::waveformScale)) {
    requireFiniteSamples(audio, SenseVoiceConfig::sampleRate);  // throws, naming the first bad sample
  }
  platform::DictionaryFeatureProvider input;
  input.set("waveform", waveform);
  // The preprocessor is SenseVoice's mel front end; timed as that, not as a model call.
  const platform::StageScope mel(platform::Stage::melFrontEnd);
  auto features = arrayOutput(models_.preprocessor->prediction(input), "features");
  if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
  return *features;
}

SenseVoiceManager::EncoderOutput SenseVoiceManager::runEncoder(const MultiArray& features) {
  if (features.rank() < 2) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
  int64_t frames = features.shape()[1];
  if (frames > SenseVoiceConfig::maxFrames) {
    logger_.warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                    std::to_string(SenseVoiceConfig::maxFrames) + " frames");
    frames = SenseVoiceConfig::maxFrames;
  }
  const int64_t bucket = SenseVoiceConfig::pickBucket(frames);
  const int64_t size = bucket * SenseVoiceConfig::featureDim;
  auto& [speech, written] = speechBuffers_[bucket];
  if (speech.count() != size) {
    speech = MultiArray::allocate({1, bucket, SenseVoiceConfig::featureDim}, MultiArrayDataType::Float32,
                                  {size, SenseVoiceConfig::featureDim, 1}, static_cast<size_t>(size) * sizeof(float),
                                  false);
    written = size;  // fresh memory: zero all of it once
  }
  // The first frames × 560 values in logical order, zeros after them. A model only reads its
  // inputs, so zeros past what the last transcription wrote are still there.
  const int64_t values = std::min(frames * SenseVoiceConfig::featureDim, features.count());
  float* s = speech.data<float>();
  readFloats(features, std::span<float>(s, static_cast<size_t>(values)));
  if (written > values) std::fill(s + values, s + written, 0.0f);
  written = values;

  platform::DictionaryFeatureProvider input;
  input.set("speech", speech);
  speechLength_.data<int32_t>()[0] = static_cast<int32_t>(frames);
  input.set("speech_lengths", speechLength_);
  input.set("language", languageQuery_);
  input.set("textnorm", textNormQuery_);
  auto logits = arrayOutput(models_.encoder->prediction(input), "ctc_logits");
  if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
  return {*logits, frames + SenseVoiceConfig::numQueryTokens};
}

std::string SenseVoiceManager::decodeRaw(const MultiArray& logits, int64_t validFrames) const {
  if (logits.rank() < 3) {
    throw ASRError::processingFailed("SenseVoice encoder produced `ctc_logits` of rank " +
                                     std::to_string(logits.rank()) + ", not [1, frames, vocabulary]");
  }
  const int64_t n = std::min(logits.shape()[1], validFrames);
  const auto ids = collapse(LogitsArgmax::argmaxPerFrame(logits, n));
  return decodeCtcTokenIds(ids, models_.vocabulary);
}

std::vector<int64_t> SenseVoiceManager::collapse(std::span<const int64_t> frameIds) {
  std::vector<int64_t> ids;
  int64_t previous = -1;
  for (int64_t id : frameIds) {
    if (id != SenseVoiceConfig::blankId && id != previous) ids.push_back(id);
    previous = id;
  }
  return ids;
}

SenseVoiceTranscription SenseVoiceManager::splitTags(std::string_view raw) {
  SenseVoiceTranscription result;
  std::string text;
  scanTags(
      raw, [&](std::string_view tag) { result.tags.emplace_back(tag); },
      [&](std::string_view plain) { text += plain; });
  result.text = std::string(ascii::trimmed(text, " \t"));
  for (const auto& tag : result.tags) {
    if (std::find(kLanguageTags.begin(), kLanguageTags.end(), tag) != kLanguageTags.end()) {
      result.language = tag;
      break;
    }
  }
  if (!result.language && !result.tags.empty()) result.language = result.tags.front();
  return result;
}

}  // namespace sonalith
