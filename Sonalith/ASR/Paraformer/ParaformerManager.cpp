/*
 * Runs whole-recording Paraformer recognition. Both entry points check the input, then lock the
 * mutex. They call encode (preprocessor, bucketed encoder, CIF weight model, integrate-and-fire),
 * then runDecoder on zero-padded encoder rows and fired embeddings, then bestIds for one argmax id
 * per token. transcribe joins the vocabulary pieces into text. transcribeWithTimestamps passes the
 * pieces and CIF weights to timestampSegments. That function finds fire times in the upsampled
 * weights and snaps each piece to a loud run of the audio's energy envelope. The timing helpers
 * are static and share no state.
 */
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Config = ParaformerConfig;

// Word-start marker in vocabulary pieces; it becomes a space in text and is stripped from segment
// text.
constexpr std::string_view kBoundary = "\u2581";
// Suffix of a piece that continues into the next piece; timestampSegments joins such pieces into
// one segment.
constexpr std::string_view kSubword = "@@";

// A missing output, or one that is not a multi-array, throws processingFailed naming the model and
// the output.
MultiArray arrayOutput(const platform::FeatureProvider& outputs, const std::string& name, const char* model) {
  auto value = outputs.featureValue(name);
  if (!value || !value->multiArrayValue()) {
    throw ASRError::processingFailed(std::string("Paraformer ") + model + " produced no `" + name + "`");
  }
  return *value->multiArrayValue();
}

ASRError tooSmall(const std::string& name, const std::string& what) {
  return ASRError::processingFailed("Paraformer `" + name + "` holds " + what);
}

MultiArray int32Scalar(int64_t value) {
  MultiArray array({1}, MultiArrayDataType::Int32);
  array.data<int32_t>()[0] = static_cast<int32_t>(value);
  return array;
}

// Filled explicitly, so the padding past the copied rows reads as zero.
MultiArray zeros(std::vector<int64_t> shape) {
  MultiArray array(std::move(shape), MultiArrayDataType::Float32);
  std::fill_n(array.data<float>(), array.count(), 0.0f);
  return array;
}

// Rows [0, count) of a [1, F, W] output, the first `width` values of each; an output with fewer
// frames or narrower rows is refused rather than read past its end.
std::vector<std::vector<float>> rowsOf(const MultiArray& array, int64_t count, int64_t width, const std::string& name) {
  if (array.rank() != 3 || array.shape()[1] < count || array.shape()[2] < width) {
    throw tooSmall(name, "fewer than " + std::to_string(count) + " frames of " + std::to_string(width) + " values");
  }
  // Rows are taken `stride` values apart, so a wider output keeps only the leading `width` values
  // of each frame.
  const int64_t stride = array.shape()[2];
  const auto flat = readRows(array, count);
  std::vector<std::vector<float>> rows(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const float* row = flat.data() + i * stride;
    rows[static_cast<size_t>(i)].assign(row, row + width);
  }
  return rows;
}

std::string replacingBoundaries(std::string text) {
  // The 3-byte marker becomes 1 byte, so the search resumes just past the new space.
  for (size_t at = text.find(kBoundary); at != std::string::npos; at = text.find(kBoundary, at + 1)) {
    text.replace(at, kBoundary.size(), " ");
  }
  return text;
}

// Strips one marker at most.
std::string withoutLeadingBoundary(const std::string& text) {
  return text.starts_with(kBoundary) ? text.substr(kBoundary.size()) : text;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::shared_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler,
                                                           std::stop_token stop) {
  // Fetches whatever files are missing, loads all four models and the vocabulary, and shares the
  // result.
  return std::make_shared<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler, stop));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
  // The file is decoded and resampled first; the sample overload does the rest.
  return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
  return transcribeWithTimestamps(AudioConverter().resampleAudioFile(audioURL));
}

void ParaformerManager::requireModels() const {
  // The vocabulary is not checked; an id missing from it is skipped during decoding.
  if (!models_.preprocessor || !models_.encoder || !models_.cifAlphas || !models_.decoder) {
    throw ASRError::notInitialized();
  }
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
  // Bad samples are reported before missing models, and both before the empty check, so empty
  // audio still fails on NaN or an unloaded manager.
  requireFiniteSamples(audio, 16000.0);
  requireModels();
  // A [1, 0] waveform is no input a preprocessor can take; there is nothing to hear in it.
  if (audio.empty()) return {};
  // Taken only after validation, and held across all four model calls, which share no per-call
  // state.
  std::lock_guard lock(mutex_);
  const auto encoded = encode(audio);
  // The decoder's token input holds 128 rows, so any embeddings fired past that are dropped.
  const size_t k = std::min(encoded.cif.embeds.size(), static_cast<size_t>(Config::decoderMaxTokens));
  if (k == 0) return {};
  std::string text;
  for (int64_t id : bestIds(runDecoder(encoded, k), k)) {
    // Blank, start and end ids (0 to 2) carry no text.
    if (id <= Config::eosId) continue;
    if (auto it = models_.vocabulary.find(id); it != models_.vocabulary.end()) text += it->second;
  }
  // Inner word boundaries stay as spaces; only spaces and tabs at either end are trimmed.
  return std::string(trimScalars(replacingBoundaries(std::move(text)), isSpaceOrTab));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
  requireFiniteSamples(audio, 16000.0);
  requireModels();
  if (audio.empty()) return {};
  std::lock_guard lock(mutex_);
  const auto encoded = encode(audio);
  const size_t k = std::min(encoded.cif.embeds.size(), static_cast<size_t>(Config::decoderMaxTokens));
  if (k == 0) return {};
  std::vector<std::string> pieces;
  for (int64_t id : bestIds(runDecoder(encoded, k), k)) {
    if (id <= Config::eosId) continue;
    // Empty pieces are left out here, so each segment gets text and the piece count matches what
    // timestampSegments places.
    if (auto it = models_.vocabulary.find(id); it != models_.vocabulary.end() && !it->second.empty()) {
      pieces.push_back(it->second);
    }
  }
  if (pieces.empty()) return {};
  return timestampSegments(pieces, encoded.alphas, audio);
}

ParaformerManager::Encoded ParaformerManager::encode(std::span<const float> audio) {
  const auto n = static_cast<int64_t>(audio.size());
  MultiArray waveform({1, n}, MultiArrayDataType::Float32);
  float* w = waveform.data<float>();
  // The preprocessor takes samples in the 16-bit range, so [-1, 1] floats are scaled by 32768.
  for (size_t i = 0; i < audio.size(); ++i) w[i] = audio[i] * Config::waveformScale;
  platform::DictionaryFeatureProvider preprocessorInput;
  preprocessorInput.set("waveform", waveform);
  const auto features = arrayOutput(models_.preprocessor->prediction(preprocessorInput), "features", "preprocessor");
  // The rank is checked before shape()[1] is read.
  if (features.rank() != 3) throw tooSmall("features", "no [1, frames, values] array");

  int64_t frames = features.shape()[1];
  // The decoder's encoder input holds 512 frames, so longer features are cut here, before
  // bucketing.
  if (frames > Config::decoderEncFrames) {
    logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                    std::to_string(Config::decoderEncFrames));
    frames = Config::decoderEncFrames;
  }
  const int64_t bucket = Config::pickEncoderBucket(frames);
  // For example, 300 frames go into a 512-frame bucket whose rows 300 to 511 stay zero;
  // speech_lengths tells the encoder 300.
  MultiArray speech = zeros({1, bucket, Config::featureDim});
  {
    const auto rows = rowsOf(features, frames, Config::featureDim, "features");
    float* s = speech.data<float>();
    for (const auto& row : rows) s = std::copy(row.begin(), row.end(), s);
  }
  platform::DictionaryFeatureProvider encoderInput;
  encoderInput.set("speech", speech);
  encoderInput.set("speech_lengths", int32Scalar(frames));
  const auto encOut = arrayOutput(models_.encoder->prediction(encoderInput), "enc_out", "encoder");

  Encoded encoded;
  // Only the real frames are kept; bucket padding is dropped.
  encoded.rows = rowsOf(encOut, frames, Config::encoderDim, "enc_out");

  platform::DictionaryFeatureProvider cifInput;
  // The weight model gets the full padded encoder output, but only the first `frames` weights are
  // kept below.
  cifInput.set("enc_out", encOut);
  const auto alphas = arrayOutput(models_.cifAlphas->prediction(cifInput), "alphas", "CifAlphas");
  if (alphas.count() < frames) throw tooSmall("alphas", "fewer than " + std::to_string(frames) + " values");
  encoded.alphas = readFloats(alphas, frames);
  encoded.cif = ParaformerCif::integrateAndFireWithFireFrames(encoded.rows, encoded.alphas);
  return encoded;
}

MultiArray ParaformerManager::runDecoder(const Encoded& encoded, size_t tokenCount) {
  // Fixed shapes of [1, 512, 512] and [1, 128, 512]. elen and tn give the real counts, and the
  // truncation in encode keeps the rows within 512.
  MultiArray enc = zeros({1, Config::decoderEncFrames, Config::encoderDim});
  float* e = enc.data<float>();
  for (const auto& row : encoded.rows) e = std::copy_n(row.begin(), Config::encoderDim, e);
  MultiArray ac = zeros({1, Config::decoderMaxTokens, Config::encoderDim});
  float* a = ac.data<float>();
  for (size_t i = 0; i < tokenCount; ++i) a = std::copy_n(encoded.cif.embeds[i].begin(), Config::encoderDim, a);
  platform::DictionaryFeatureProvider input;
  input.set("enc", enc);
  input.set("elen", int32Scalar(static_cast<int64_t>(encoded.rows.size())));
  input.set("ac", ac);
  input.set("tn", int32Scalar(static_cast<int64_t>(tokenCount)));
  return arrayOutput(models_.decoder->prediction(input), "logits", "decoder");
}

std::vector<int64_t> ParaformerManager::bestIds(const MultiArray& logits, size_t tokenCount) const {
  const auto k = static_cast<int64_t>(tokenCount);
  // The argmax reads `k` rows, so the decoder must have returned at least that many.
  if (logits.rank() != 3 || logits.shape()[1] < k) {
    throw tooSmall("logits", "fewer than " + std::to_string(k) + " rows");
  }
  return LogitsArgmax::argmaxPerFrame(logits, k);
}

// Subtracts 1.0 whatever the threshold. For weights [0.6, 0.5, 0.3, 0.7] and threshold 0.9999, the
// sums are 0.6, then 1.1 (fire at 1, leaving 0.1), then 0.4, then 1.1 (fire at 3), giving [1, 3].
std::vector<int64_t> ParaformerManager::cifWoHiddenFireIndices(std::span<const float> alphas, float threshold) {
  std::vector<int64_t> fires;
  float sum = 0.0f;
  for (size_t i = 0; i < alphas.size(); ++i) {
    sum += alphas[i];
    if (sum >= threshold) {
      fires.push_back(static_cast<int64_t>(i));
      sum -= 1.0f;
    }
  }
  return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, int64_t sampleRate, double hopSec) {
  // For 16 kHz and 0.01 s, the hop is 160 samples. A 1000-sample input gives 6 values, and its
  // last 40 samples are ignored.
  const auto hop = static_cast<size_t>(std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(sampleRate) * hopSec)));
  if (hop >= audio.size()) return {};
  std::vector<float> envelope(audio.size() / hop);
  for (size_t j = 0; j < envelope.size(); ++j) {
    float sum = 0.0f;
    for (size_t i = j * hop; i < (j + 1) * hop; ++i) sum += audio[i] * audio[i];
    envelope[j] = std::sqrt(sum / static_cast<float>(hop));
  }
  return envelope;
}

std::vector<float> ParaformerManager::smooth(std::span<const float> values, int64_t window) {
  const auto n = static_cast<int64_t>(values.size());
  // A window wider than the data, or of 1 or less, returns an unchanged copy.
  if (window <= 1 || window >= n) return {values.begin(), values.end()};
  // A centred mean over up to 2·half + 1 values, fewer at the edges. A window of 3 averages each
  // value with its neighbours, and an even window of 4 averages 5 values.
  const int64_t half = window / 2;
  std::vector<float> out(values.size());
  for (int64_t j = 0; j < n; ++j) {
    const int64_t from = std::max<int64_t>(0, j - half);
    const int64_t to = std::min(n - 1, j + half);
    float sum = 0.0f;
    for (int64_t i = from; i <= to; ++i) sum += values[static_cast<size_t>(i)];
    out[static_cast<size_t>(j)] = sum / static_cast<float>(to - from + 1);
  }
  return out;
}

float ParaformerManager::percentile(std::span<const float> values, double q) {
  if (values.empty()) return 0.0f;
  std::vector<float> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const auto last = static_cast<int64_t>(sorted.size()) - 1;
  // For 4 values and q = 0.5, the index is 1 (1.5 truncated), the second smallest.
  const int64_t index = std::clamp<int64_t>(static_cast<int64_t>(q * static_cast<double>(last)), 0, last);
  return sorted[static_cast<size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerManager::timestampSegments(const std::vector<std::string>& pieces,
                                                                     std::span<const float> alphas,
                                                                     std::span<const float> audio) {
  if (pieces.empty()) return {};
  std::vector<float> upsampled;
  upsampled.reserve(alphas.size() * 3 + 1);
  // Each weight is repeated three times without being divided, so the total triples. The appended
  // tail weight lets a final fire close the last piece.
  for (float a : alphas) upsampled.insert(upsampled.end(), 3, a);
  upsampled.push_back(Config::cifTailThreshold);
  constexpr float kFireThreshold = 0.9999f;
  auto fires = cifWoHiddenFireIndices(upsampled, kFireThreshold);
  // One fire per piece plus one closing fire is wanted.
  const size_t wanted = pieces.size() + 1;
  // On a mismatch, the weights are scaled so they sum to `wanted`, and firing is redone. For 4
  // pieces and a total of 7.5, each weight is multiplied by 5/7.5. The second count may still
  // differ.
  if (fires.size() != wanted) {
    float total = 0.0f;
    for (float a : upsampled) total += a;
    const float factor = static_cast<float>(wanted) / std::max(total, 0.000001f);
    for (float& a : upsampled) a *= factor;
    fires = cifWoHiddenFireIndices(upsampled, kFireThreshold);
  }
  if (fires.size() < 2) return {};
  std::vector<double> fireTimes;
  // Each upsampled index counts as 20 ms, so index 30 is 0.6 s.
  for (int64_t p : fires) fireTimes.push_back(static_cast<double>(p) * 0.02);

  const auto envelope = smooth(energyEnvelope(audio, Config::sampleRate, 0.01), 3);
  // Loud means over 2.5 times the 10th-percentile envelope value, and never under 0.0001.
  const float threshold = envelope.empty() ? 0.0001f : std::max(2.5f * percentile(envelope, 0.1), 0.0001f);
  // No more segments than there are fire gaps or pieces.
  const size_t d = std::min(fireTimes.size() - 1, pieces.size());
  std::vector<float> gaps;
  for (size_t k = 1; k < d; ++k) gaps.push_back(static_cast<float>(fireTimes[k] - fireTimes[k - 1]));
  // Twice the median gap between fires, or 0.6 s when there are fewer than two gaps. It is used
  // only to size the last segment.
  const double typical = gaps.empty() ? 0.6 : 2.0 * static_cast<double>(percentile(gaps, 0.5));
  const double length = static_cast<double>(audio.size()) / 16000.0;
  const auto lastFrame = static_cast<int64_t>(envelope.size()) - 1;

  std::vector<TimestampedSegment> segments;
  double cursor = 0.0;
  for (size_t k = 0; k < d; ++k) {
    const double e = fireTimes[k];
    // The time to the next fire, or for the last segment the typical span, at least 0.4 s but not
    // past the end of the audio.
    const double h = k + 1 < d ? fireTimes[k + 1] - e : std::min(std::max(typical, 0.4), length - e);
    const double windowEnd = std::min(e + 1.5 * h + 0.15, length);
    bool placed = false;
    TimestampedSegment segment;
    if (!envelope.empty() && windowEnd > cursor) {
      const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(cursor / 0.01));
      // Envelope frames between the cursor and the window end, 10 ms each, clipped to the
      // envelope.
      const int64_t last = std::min(std::max(static_cast<int64_t>(windowEnd / 0.01), first), lastFrame);
      if (first <= lastFrame) {
        // Doubled so it compares with j + end, twice a run's midpoint, without halving. For e =
        // 0.5 s the target is 100, and a run over frames 45 to 52 is at distance 3.
        const int64_t target = 2 * static_cast<int64_t>(e / 0.01);
        int64_t best = -1, bestStart = 0, bestEnd = 0;
        for (int64_t j = first; j <= last;) {
          if (envelope[static_cast<size_t>(j)] <= threshold) {
            ++j;
            continue;
          }
          int64_t end = j;
          while (end + 1 <= last && envelope[static_cast<size_t>(end + 1)] > threshold) ++end;
          // Runs shorter than 3 frames (30 ms) are ignored.
          if (end - j + 1 >= 3) {
            const int64_t distance = std::abs(j + end - target);
            if (best < 0 || distance < best) {
              best = distance;
              bestStart = j;
              bestEnd = end;
            }
          }
          j = end + 1;
        }
        if (best >= 0) {
          segment.startTime = static_cast<double>(bestStart) * 0.01;
          segment.endTime = static_cast<double>(bestEnd) * 0.01;
          placed = true;
        }
      }
    }
    // With no loud run, the segment starts at the cursor and lasts `h` (at least 0.1 s), clipped
    // to the audio length.
    if (!placed) {
      segment.startTime = cursor;
      segment.endTime = std::min(cursor + std::max(h, 0.1), length);
    }
    segment.text = pieces[k];
    // The next piece's search starts where this segment ends, which keeps segments in order.
    cursor = segment.endTime;
    segments.push_back(std::move(segment));
  }

  std::vector<TimestampedSegment> merged;
  for (size_t i = 0; i < segments.size(); ++i) {
    auto segment = segments[i];
    // Joins pieces while the text ends in "@@". For example, "hel@@" then "lo" give "hello", from
    // the first segment's start to the second one's end. On the last segment the suffix is only
    // removed.
    while (segment.text.ends_with(kSubword)) {
      segment.text.resize(segment.text.size() - kSubword.size());
      if (i + 1 < segments.size()) {
        ++i;
        segment.text += withoutLeadingBoundary(segments[i].text);
        segment.endTime = segments[i].endTime;
      }
    }
    segment.text = withoutLeadingBoundary(segment.text);
    // A piece that was only a marker leaves no segment.
    if (segment.text.empty()) continue;
    segment.startTime = std::max(segment.startTime, 0.0);
    merged.push_back(std::move(segment));
  }
  return merged;
}

}  // namespace sonalith
