/*
 * Turns 16 kHz samples into text with the Canary preprocessor, encoder, decoder and projection
 * models. transcribe checks the samples and models, takes the mutex and cuts the audio with
 * windowRanges. Each window goes through transcribeWindow in a fixed order: preprocessor, encoder,
 * makeDecoderContext, then greedyDecode. The token ids of all windows are merged into one stream
 * and detokenized once at the end. Each call builds its own arrays, so no decoding state carries
 * from one window or call to the next.
 */
#include "Sonalith/ASR/Canary/CanaryManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Sonalith/ASR/Canary/CanaryConfig.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/ASR/Shared/TokenStreamMerge.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Empty when the output is absent or not a multi-array, so each caller can raise its own error for
// a missing output.
std::optional<MultiArray> arrayOutput(const platform::FeatureProvider& outputs, const std::string& name) {
  auto value = outputs.featureValue(name);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  return *value->multiArrayValue();
}

std::string shapeOf(const MultiArray& array) { return platform::shapeText(array.shape()); }

int64_t firstElementAsInteger(const MultiArray& array) { return static_cast<int64_t>(array.value(0)); }

// Compiled once on first use. The pattern matches "<|", any characters other than '|', then "|>".
// If compiling throws, the static stays uninitialized and a later call tries again.
const icu::RegexPattern& specialTokenPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("<\\|[^|]*\\|>"), parseError, status));
    if (U_FAILURE(status)) throw std::logic_error("special-token pattern does not compile");
    return compiled;
  }();
  return *pattern;
}

// Deletes every tag match, so "<|en|> hi" becomes " hi". On any ICU error it returns the input
// unchanged rather than throwing.
std::string withoutSpecialTokens(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(specialTokenPattern().matcher(input, status));
  if (U_FAILURE(status)) return text;
  const auto replaced = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
  if (prompt_.empty()) throw std::invalid_argument("Canary prompt holds no token");
}

std::vector<int32_t> CanaryManager::defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  return std::make_shared<CanaryManager>(CanaryModels::downloadAndLoad(precision, progressHandler, stop));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL, std::stop_token stop) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(std::span<const float>(samples), stop);
}

// A negative count is treated as zero. Windows start at 0, windowStep, 2·windowStep and so on;
// each is maxSamples long but cut at n, and the loop stops at the first window that reaches n. Any
// n up to maxSamples, zero included, gives the single range [0, n). An n of maxSamples + 1 gives
// [0, maxSamples) and [windowStep, n).
std::vector<std::pair<int64_t, int64_t>> CanaryManager::windowRanges(int64_t sampleCount) {
  const int64_t n = std::max<int64_t>(sampleCount, 0);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t start = 0;; start += CanaryConfig::windowStep) {
    ranges.emplace_back(start, std::min(n, start + CanaryConfig::maxSamples));
    if (start + CanaryConfig::maxSamples >= n) break;
  }
  return ranges;
}

// The samples are checked before the models, and both checks come before the lock, so a bad call
// fails without waiting for a running transcription.
std::string CanaryManager::transcribe(std::span<const float> audio, std::stop_token stop) {
  requireFiniteSamples(audio, 16000.0);
  if (!models_.preprocessor || !models_.encoder || !models_.decoder || !models_.projection || !models_.tokenizer) {
    throw ASRError::notInitialized();
  }
  std::lock_guard lock(mutex_);
  std::vector<int64_t> merged;
  // The first window merges into an empty stream; each later window's tokens are folded into the
  // running stream using CanaryConfig's merge limits.
  for (const auto& [start, end] : windowRanges(static_cast<int64_t>(audio.size()))) {
    const auto window = audio.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    merged = mergeTokenStreams(merged, transcribeWindow(window, stop), CanaryConfig::mergeWindowTokens,
                               CanaryConfig::mergeMinMatch);
  }
  return detokenize(merged);
}

std::vector<int64_t> CanaryManager::transcribeWindow(std::span<const float> audio, std::stop_token stop) {
  // Checked here as well as at each decoder step, so a stop between windows skips the preprocessor
  // and encoder.
  throwIfCancelled(stop);
  const auto [mel, melLength] = runPreprocessor(audio);
  const auto [encoder, encoderLength] = runEncoder(mel, melLength);
  const auto [embeddings, encoderMask] = makeDecoderContext(encoder, encoderLength);
  return greedyDecode(embeddings, encoderMask, stop);
}

std::pair<MultiArray, MultiArray> CanaryManager::runPreprocessor(std::span<const float> audio) {
  if (static_cast<int64_t>(audio.size()) > CanaryConfig::maxSamples) {
    logger_.warning("Audio " + std::to_string(audio.size()) + " samples > 15 s window; truncating to " +
                    std::to_string(CanaryConfig::maxSamples));
    audio = audio.first(static_cast<size_t>(CanaryConfig::maxSamples));
  }
  // The signal array always holds maxSamples slots. Only the real samples are copied in, and their
  // count goes to audio_length.
  MultiArray signal({1, CanaryConfig::maxSamples}, MultiArrayDataType::Float32);
  std::copy(audio.begin(), audio.end(), signal.data<float>());
  MultiArray length({1}, MultiArrayDataType::Int32);
  length.data<int32_t>()[0] = static_cast<int32_t>(audio.size());

  platform::DictionaryFeatureProvider input;
  input.set("audio_signal", signal);
  input.set("audio_length", length);
  const auto outputs = models_.preprocessor->prediction(input);
  auto processed = arrayOutput(outputs, "processed");
  auto processedLength = arrayOutput(outputs, "processed_length");
  if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");
  // runEncoder reads element 0 of this array, so an empty one is refused here.
  if (processedLength->count() < 1) {
    throw ASRError::processingFailed("Canary preprocessor produced an empty `processed_length`");
  }
  return {*processed, *processedLength};
}

std::pair<MultiArray, int64_t> CanaryManager::runEncoder(const MultiArray& mel, const MultiArray& melLength) {
  MultiArray featuresLength({1}, MultiArrayDataType::Int32);
  featuresLength.data<int32_t>()[0] = static_cast<int32_t>(firstElementAsInteger(melLength));
  platform::DictionaryFeatureProvider input;
  input.set("features", mel);
  input.set("features_length", featuresLength);
  const auto outputs = models_.encoder->prediction(input);
  auto encoder = arrayOutput(outputs, "encoder");
  if (!encoder) throw ASRError::processingFailed("Canary encoder produced no `encoder`");
  const auto& shape = encoder->shape();
  // Requires at least three dimensions, with encoderHidden in the second and at least
  // encoderFrames in the third. makeDecoderContext reads exactly encoderFrames frames of each of
  // the encoderHidden rows.
  if (shape.size() < 3 || shape[1] != CanaryConfig::encoderHidden || shape[2] < CanaryConfig::encoderFrames) {
    throw ASRError::processingFailed("Canary encoder produced `encoder` of shape " + shapeOf(*encoder) +
                                     ", not [1, 1024, 188 or more]");
  }
  // Without a usable encoder_length output, all encoderFrames frames count as valid.
  int64_t length = CanaryConfig::encoderFrames;
  if (auto encoderLength = arrayOutput(outputs, "encoder_length"); encoderLength && encoderLength->count() > 0) {
    length = firstElementAsInteger(*encoderLength);
  }
  return {*encoder, length};
}

// Transposes the encoder output from hidden-by-frame into a contiguous [1, encoderFrames,
// encoderHidden] array and builds the frame mask. It follows the source strides, so a
// non-contiguous output works too.
std::pair<MultiArray, MultiArray> CanaryManager::makeDecoderContext(const MultiArray& encoder,
                                                                    int64_t encoderLength) const {
  constexpr int64_t frames = CanaryConfig::encoderFrames, hidden = CanaryConfig::encoderHidden;
  MultiArray embeddings({1, frames, hidden}, MultiArrayDataType::Float32);
  float* out = embeddings.data<float>();
  const int64_t hiddenStride = encoder.strides()[1], frameStride = encoder.strides()[2];
  // Sixteen encoder rows at a time, widened along memory, then written out frame by frame:
  // each frame takes one cache line per tile and no walk strides a page at a time.
  constexpr int64_t tile = 16;
  static_assert(hidden % tile == 0);
  std::vector<float> rows(static_cast<size_t>(tile * frames));
  for (int64_t d0 = 0; d0 < hidden; d0 += tile) {
    readFloats(encoder.view(d0 * hiddenStride, {tile, frames}, {hiddenStride, frameStride}), rows);
    for (int64_t t = 0; t < frames; ++t) {
      for (int64_t j = 0; j < tile; ++j) out[t * hidden + d0 + j] = rows[static_cast<size_t>(j * frames + t)];
    }
  }
  MultiArray mask({1, frames}, MultiArrayDataType::Float32);
  // Clamped so at least one frame, and never more than encoderFrames, is marked. An encoderLength
  // of 0 marks one frame; a value past frames marks them all.
  const int64_t valid = std::clamp<int64_t>(encoderLength, 1, frames);
  std::fill(mask.data<float>(), mask.data<float>() + valid, 1.0f);
  return {embeddings, mask};
}

// The decoder's fixed sequence length, taken from the last dimension of its input_ids. It falls
// back to CanaryConfig::maxDecoderSteps when that input is missing, is not a multi-array, or has
// an empty or non-positive last dimension.
int64_t CanaryManager::decoderLength() const {
  const auto* input = models_.decoder->modelDescription().input("input_ids");
  if (!input || input->type != platform::FeatureType::multiArray) return CanaryConfig::maxDecoderSteps;
  const auto& shape = input->multiArrayConstraint.shapeConstraint.shape;
  if (shape.empty() || shape.back() <= 0) return CanaryConfig::maxDecoderSteps;
  return shape.back();
}

// The prompt fills the first positions of input_ids with mask 1, and each step writes the chosen
// token and its mask at the next position. With a 4-token prompt and length 10, positions 4 to 9
// are decoded, so at most 6 tokens come back. A prompt as long as the decoder returns none.
std::vector<int64_t> CanaryManager::greedyDecode(const MultiArray& embeddings, const MultiArray& encoderMask,
                                                 std::stop_token stop) {
  const int64_t length = decoderLength();
  const int64_t promptLength = static_cast<int64_t>(prompt_.size());
  std::vector<int64_t> tokens;
  if (promptLength >= length) return tokens;

  MultiArray inputIds({1, length}, MultiArrayDataType::Int32);
  MultiArray decoderMask({1, length}, MultiArrayDataType::Float32);
  MultiArray hiddenState({1, CanaryConfig::encoderHidden}, MultiArrayDataType::Float32);
  std::copy(prompt_.begin(), prompt_.end(), inputIds.data<int32_t>());
  std::fill(decoderMask.data<float>(), decoderMask.data<float>() + promptLength, 1.0f);

  // The providers are filled once. The loop then writes into inputIds, decoderMask and hiddenState
  // directly and never calls set again.
  platform::DictionaryFeatureProvider decoderInput;
  decoderInput.set("input_ids", inputIds);
  decoderInput.set("decoder_mask", decoderMask);
  decoderInput.set("encoder_embeddings", embeddings);
  decoderInput.set("encoder_mask", encoderMask);
  platform::DictionaryFeatureProvider projectionInput;
  projectionInput.set("hidden", hiddenState);
  std::vector<float> logits;

  for (int64_t position = promptLength; position < length; ++position) {
    throwIfCancelled(stop);
    auto decoded = arrayOutput(models_.decoder->prediction(decoderInput), "decoder");
    if (!decoded) throw ASRError::processingFailed("Canary decoder produced no `decoder`");
    const auto& shape = decoded->shape();
    if (shape.size() < 3 || shape[1] < length || shape[2] != CanaryConfig::encoderHidden) {
      throw ASRError::processingFailed("Canary decoder produced `decoder` of shape " + shapeOf(*decoded) + ", not [1, " +
                                       std::to_string(length) + " or more, 1024]");
    }
    const auto& strides = decoded->strides();
    // The projection scores the hidden state of the last filled position, position − 1. The
    // non-empty prompt keeps that index at 0 or above.
    readFloats(decoded->view((position - 1) * strides[1], {CanaryConfig::encoderHidden}, {strides[2]}),
               std::span<float>(hiddenState.data<float>(), static_cast<size_t>(CanaryConfig::encoderHidden)));

    auto scores = arrayOutput(models_.projection->prediction(projectionInput), "logits");
    if (!scores || scores->count() < 1) throw ASRError::processingFailed("Canary projection produced no `logits`");
    int64_t token = 0;
    // Contiguous float32 logits are scanned in place. Any other layout or type is first read into
    // the reused logits buffer.
    if (scores->dataType() == MultiArrayDataType::Float32 && scores->isContiguous()) {
      token = argmax(std::span<const float>(scores->data<const float>(), static_cast<size_t>(scores->count())));
    } else {
      logits.resize(static_cast<size_t>(scores->count()));
      readFloats(*scores, std::span<float>(logits));
      token = argmax(logits);
    }
    // The end token stops decoding and is not returned; prompt tokens are never returned either.
    if (token == CanaryConfig::eosId) break;
    tokens.push_back(token);
    inputIds.data<int32_t>()[position] = static_cast<int32_t>(token);
    decoderMask.data<float>()[position] = 1.0f;
  }
  return tokens;
}

int64_t CanaryManager::argmax(std::span<const float> scores) {
  return LogitsArgmax::firstMaximumSkippingNaN(scores);
}

std::string CanaryManager::detokenize(std::span<const int64_t> ids) const {
  if (!models_.tokenizer) throw ASRError::notInitialized();
  std::string spaced;
  models_.tokenizer->appendDecoded(spaced, ids);
  // Trimmed again after the tags are removed, because a tag at either end leaves a space behind. "
  // <|en|> hi" becomes "<|en|> hi", then " hi", then "hi".
  return Tokenizer::trimmed(withoutSpecialTokens(Tokenizer::trimmed(spaced)));
}

}  // namespace sonalith
