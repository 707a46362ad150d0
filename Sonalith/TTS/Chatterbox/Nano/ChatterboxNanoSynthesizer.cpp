/*
 * Turns text into audio samples with a loaded Nano set. The text is punctuation-normalized and
 * tokenized. A prefill pass over the voice's conditioning rows, the text embeddings and the
 * start-speech embedding yields first logits and key/value caches, which seed a stateful decode
 * model called once per sampled token. The sampled speech tokens, with silence appended, go to the
 * flow model after the voice's prompt tokens, and the flow's mel, with the prompt frames cut off,
 * goes to the vocoder. One generator seeded per call feeds, in this order, the sampling draws, the
 * flow noise, the vocoder phases and the vocoder noise.
 */
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/Shared/SamplingChecks.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace sonalith {
using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using C = ChatterboxNanoConstants;
using Clock = std::chrono::steady_clock;

namespace {

// Half-width of the range the vocoder's harmonic phases are drawn from.
constexpr float kPi = 3.1415925f;
constexpr int64_t kHidden = C::hiddenSize;
// Marks logits removed by top-k or top-p; probabilities() turns it into an exact zero.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Seconds elapsed since start on the monotonic clock, for the timing fields.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr auto int32Scalar = &ChatterboxMLSupport::int32Scalar;
constexpr auto readOutput = &ChatterboxMLSupport::readOutput;
constexpr auto row = &ChatterboxMLSupport::row;

// Unnormalized probabilities (largest logit subtracted) and their single-precision sum.
float probabilities(std::span<const float> logits, std::vector<float>& p) {
  // The largest logit is subtracted so exp cannot overflow: logits 1000 and 999 give weights 1 and
  // about 0.37.
  const float top = *std::max_element(logits.begin(), logits.end());
  p.resize(logits.size());
  float sum = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    p[i] = logits[i] == kNegInf ? 0.0f : std::exp(logits[i] - top);
    sum += p[i];
  }
  return sum;
}

}  // namespace

int64_t ChatterboxNanoSynthesizer::sample(std::span<float> logits, const std::vector<int64_t>& generated,
                                          float temperature, int topK, float topP, float repetitionPenalty,
                                          ChatterboxRandom& rng) {
  const auto n = logits.size();
  // A temperature of 1, or of at most 0, leaves the logits unscaled; 0.5 doubles every logit and
  // sharpens the distribution.
  if (temperature > 0 && temperature != 1.0f) {
    const float scale = 1.0f / temperature;
    for (auto& v : logits) v *= scale;
  }
  // A topK of 0, or of at least the vocabulary size, disables the cut. Entries tied with the k-th
  // largest survive, so logits 3, 2, 2, 1 with topK 2 keep three entries.
  if (topK >= 1 && static_cast<size_t>(topK) < n) {
    std::vector<float> sorted(logits.begin(), logits.end());
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    const float threshold = sorted[static_cast<size_t>(topK) - 1];
    for (auto& v : logits) {
      if (v < threshold) v = kNegInf;
    }
  }
  std::vector<float> p;
  // Works on what top-k left, where masked entries weigh zero. Candidates are sorted by
  // probability, stable so ties keep index order, and the shortest prefix whose normalized mass
  // reaches topP is kept. For example, 0.5, 0.3, 0.2 with topP 0.7 stops at k = 1 and keeps two.
  // If rounding keeps the total below topP, k ends at n and nothing is masked.
  if (topP < 1.0f) {
    const float sum = probabilities(logits, p);
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] > p[b]; });
    float total = 0;
    size_t k = 0;
    for (; k < n; ++k) {
      total += p[order[k]] / sum;
      if (total >= topP) break;
    }
    for (size_t j = k + 1; j < n; ++j) logits[order[j]] = kNegInf;
  }
  // Each distinct id in the history is penalized once, however often it occurs; ids outside the
  // logits and masked entries are skipped. Dividing a positive logit and multiplying a negative
  // one both lower it: with 1.25, 2.0 becomes 1.6 and -2.0 becomes -2.5.
  if (repetitionPenalty != 1.0f) {
    std::unordered_set<int64_t> seen;
    for (const auto id : generated) {
      if (id < 0 || static_cast<size_t>(id) >= n || !seen.insert(id).second) continue;
      float& v = logits[static_cast<size_t>(id)];
      if (!std::isfinite(v)) continue;
      v = v < 0 ? v * repetitionPenalty : v / repetitionPenalty;
    }
  }
  // The draw is scaled by the unnormalized sum, so p needs no division; this is the only random
  // number sample consumes.
  const float sum = probabilities(logits, p);
  const float r = static_cast<float>(rng.unitDouble()) * sum;
  return chatterboxPick(p, r);
}

// Rows are the conditioning rows, then one text embedding per id, then the start-speech embedding,
// and zeros up to the prefill length. With c conditioning rows and n ids, the start row sits at c
// + n and the prefill is told input_len = c + n + 1.
MultiArray ChatterboxNanoSynthesizer::buildPrefillEmbeds(const std::vector<int64_t>& textIds) const {
  if (!models.tables || !models.voice) throw ChatterboxError::modelNotFound("the Nano tables and voice are not loaded");
  const auto& cond = models.voice->condEmb;
  MultiArray embeds({1, C::prefillLength, kHidden}, MultiArrayDataType::Float32);
  const int64_t c = cond.rows, n = static_cast<int64_t>(textIds.size());
  // The limit reported is how many text ids still fit beside the conditioning rows and the start
  // row.
  if (c + n + 1 > C::prefillLength) {
    throw ChatterboxError::textTooLong(static_cast<int>(n), C::prefillLength - 1 - static_cast<int>(c));
  }
  float* base = embeds.data<float>();
  std::fill(base, base + C::prefillLength * kHidden, 0.0f);
  std::memcpy(base, cond.values.data(), static_cast<size_t>(c * kHidden) * sizeof(float));
  for (int64_t j = 0; j < n; ++j) {
    const float* emb = row(models.tables->textEmb, textIds[static_cast<size_t>(j)], "text embedding");
    std::memcpy(base + (c + j) * kHidden, emb, static_cast<size_t>(kHidden) * sizeof(float));
  }
  const float* start = row(models.tables->speechEmb, C::startSpeechToken, "speech embedding");
  std::memcpy(base + (c + n) * kHidden, start, static_cast<size_t>(kHidden) * sizeof(float));
  return embeds;
}

// Writes exactly hidden-size floats, the whole of the {1, 1, hidden} step array that the decode
// loop overwrites each step.
void ChatterboxNanoSynthesizer::fillStepEmbeds(MultiArray& embeds, int64_t token) const {
  if (!models.tables) throw ChatterboxError::modelNotFound("the Nano tables are not loaded");
  const float* emb = row(models.tables->speechEmb, token, "speech embedding");
  std::memcpy(embeds.data<float>(), emb, static_cast<size_t>(kHidden) * sizeof(float));
}

MultiArray ChatterboxNanoSynthesizer::runFlow(const std::vector<int32_t>& speechTokens, ChatterboxRandom& rng) const {
  if (!models.flow || !models.voice) throw ChatterboxError::modelNotFound("the Nano flow model is not loaded");
  const auto& voice = *models.voice;
  // B is the capacity's token slots and M its mel frames; both the flow and the vocoder arrays use
  // these fixed bucket sizes.
  const int B = flowTokenBucket(models.capacity), M = melFrameBucket(models.capacity);
  const int P = static_cast<int>(voice.promptTokens.size());
  // T counts prompt and generated tokens together; the limit reported is how many generated tokens
  // fit after the prompt.
  const int T = P + static_cast<int>(speechTokens.size());
  if (T > B)
    throw ChatterboxError::generationTooLong(static_cast<int>(speechTokens.size()), B - P, ChatterboxError::Engine::nano);
  // Prompt tokens first, then generated ones, then zero padding; token_len and prompt_len tell the
  // model how many slots are real.
  MultiArray tokens({1, B}, MultiArrayDataType::Int32);
  int32_t* t = tokens.data<int32_t>();
  std::fill(t, t + B, 0);
  std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), t);
  std::copy(speechTokens.begin(), speechTokens.end(), t + P);
  MultiArray promptFeat({1, M, 80}, MultiArrayDataType::Float32);
  std::fill(promptFeat.data<float>(), promptFeat.data<float>() + int64_t{M} * 80, 0.0f);
  std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat.data<float>());
  MultiArray embedding({1, 192}, MultiArrayDataType::Float32);
  std::copy(voice.embedding.begin(), voice.embedding.end(), embedding.data<float>());
  // Noise is drawn row after row, only for the first 2·T frames of each of the 80 rows, two mel
  // frames per token. For example, 10 prompt and 50 generated tokens fill 120 frames per row, and
  // the rest stays zero.
  MultiArray z({1, 80, M}, MultiArrayDataType::Float32);
  float* zd = z.data<float>();
  std::fill(zd, zd + int64_t{80} * M, 0.0f);
  for (int r = 0; r < 80; ++r) {
    for (int f = 0; f < 2 * T; ++f) zd[int64_t{r} * M + f] = rng.gaussianDraw();
  }
  DictionaryFeatureProvider input;
  input.set("tokens", tokens);
  input.set("token_len", int32Scalar(T));
  input.set("prompt_len", int32Scalar(P));
  input.set("prompt_feat", promptFeat);
  input.set("embedding", embedding);
  input.set("z", z);
  const auto out = models.flow->prediction(input);
  auto mel = out.multiArray("mel");
  if (!mel) throw ChatterboxError::processingFailed("flow output missing");
  return *mel;
}

std::vector<float> ChatterboxNanoSynthesizer::runVocoder(const MultiArray& flowMel, int melFrames,
                                                         ChatterboxRandom& rng, LoopTimings* timings) const {
  if (!models.vocoder || !models.voice) throw ChatterboxError::modelNotFound("the Nano vocoder is not loaded");
  const int M = melFrameBucket(models.capacity);
  const int P = static_cast<int>(models.voice->promptTokens.size());
  const auto values = ChatterboxMLSupport::floatBuffer(flowMel);
  // The flow mel holds the prompt's 2·P frames before the generated ones, so the buffer must hold
  // a full bucket and 2·P + melFrames must fit in M.
  if (values.size() < size_t{80} * static_cast<size_t>(M) || 2 * P + melFrames > M) {
    throw ChatterboxError::processingFailed("flow output \"mel\" holds " + std::to_string(values.size()) +
                                            " values, fewer than " + std::to_string(80 * M));
  }
  MultiArray mel({1, 80, M}, MultiArrayDataType::Float32);
  float* md = mel.data<float>();
  std::fill(md, md + int64_t{80} * M, 0.0f);
  // Each row drops the prompt's frames and moves the generated ones to the start of a zeroed row:
  // with P = 10 and melFrames = 120, frames 20..139 become 0..119.
  for (int r = 0; r < 80; ++r) {
    const float* from = values.data() + int64_t{r} * M + 2 * P;
    std::copy(from, from + melFrames, md + int64_t{r} * M);
  }
  const auto noiseStart = Clock::now();
  // The first harmonic's phase is zero; each other one maps a draw u in [0, 1) to 2u·kPi − kPi, a
  // value from −kPi to kPi.
  MultiArray phase({1, C::hiftHarmonics, 1}, MultiArrayDataType::Float32);
  phase.data<float>()[0] = 0.0f;
  for (int h = 1; h < C::hiftHarmonics; ++h) {
    const auto u = static_cast<float>(rng.unitDouble());
    phase.data<float>()[h] = (u + u) * kPi - kPi;
  }
  // Noise covers the whole bucket, M frames times samplesPerMelFrame samples per harmonic, so its
  // number of draws depends on the capacity and not on melFrames.
  const int64_t length = int64_t{M} * C::samplesPerMelFrame;
  MultiArray noise({1, C::hiftHarmonics, length}, MultiArrayDataType::Float32);
  float* nd = noise.data<float>();
  for (int64_t i = 0; i < C::hiftHarmonics * length; ++i) nd[i] = rng.gaussianDraw();
  if (timings) timings->vocoderNoiseSeconds = since(noiseStart);
  DictionaryFeatureProvider input;
  input.set("mel", mel);
  input.set("phase_vec", phase);
  input.set("noise", noise);
  const auto callStart = Clock::now();
  const auto out = models.vocoder->prediction(input);
  if (timings) timings->vocoderCallSeconds = since(callStart);
  const auto audio = out.multiArray("audio");
  if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
  auto samples = ChatterboxMLSupport::floatBuffer(*audio);
  ChatterboxSynthesizer::finishAudio(samples, melFrames);
  return samples;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(std::string_view text, float temperature,
                                                                        int topK, float topP,
                                                                        float repetitionPenalty, uint64_t seed,
                                                                        LoopTimings* timings) const {
  if (trimWhitespace(text).empty()) throw ChatterboxError::emptyText(ChatterboxError::Engine::nano);
  sampling::checkTemperature(temperature);
  sampling::checkTopK(topK, 0);
  sampling::checkTopP(topP);
  sampling::checkRepetitionPenalty(repetitionPenalty);
  if (!models.prefill || !models.decode || !models.flow || !models.vocoder || !models.tokenizer || !models.tables ||
      !models.voice) {
    throw ChatterboxError::modelNotFound("the Nano model set is not loaded");
  }
  const auto textIds = models.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
  const int n = static_cast<int>(textIds.size());
  const int c = static_cast<int>(models.voice->condEmb.rows);
  // L is the prefill's real row count: conditioning rows, text ids and the start row. It is
  // checked here so an overlong text fails before any array is built.
  const int L = c + n + 1;
  if (L > C::prefillLength) throw ChatterboxError::textTooLong(n, C::prefillLength - 1 - c);

  Result result;
  DictionaryFeatureProvider prefillInput;
  prefillInput.set("inputs_embeds", buildPrefillEmbeds(textIds));
  prefillInput.set("input_len", int32Scalar(L));
  const auto prefillStart = Clock::now();
  auto prefillOut = models.prefill->prediction(prefillInput);
  auto kvK = prefillOut.multiArray("kv_k"), kvV = prefillOut.multiArray("kv_v");
  if (!prefillOut.multiArray("logits") || !kvK || !kvV) throw ChatterboxError::processingFailed("prefill outputs missing");
  result.prefillSeconds = since(prefillStart);

  auto state = models.decode->makeState();
  // The prefill's key and value caches become the decode model's starting state, so decoding
  // continues after the L prefill rows without rerunning them.
  ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);
  const auto decodeStart = Clock::now();
  auto logits = readOutput(prefillOut, "logits", C::outputVocabSize, "prefill outputs missing");
  logits.resize(C::outputVocabSize);
  // Releasing the prefill outputs and caches after seedState keeps them from being held through
  // the decode loop.
  prefillOut = {};
  kvK.reset();
  kvV.reset();

  ChatterboxRandom rng(seed);
  // Sampled tokens are bounded by what the context leaves after the prefill rows and by the
  // per-call maximum.
  const int maxSteps = std::min(C::maxContext - 1 - L, C::maxNewTokens);
  const int budget = generationBudget(models.capacity, static_cast<int>(models.voice->promptTokens.size()));
  std::vector<int64_t> history;
  std::vector<int32_t>& speech = result.speechTokens;
  // These arrays are set into stepInput once; each step writes its token's embedding and position
  // into them and calls decode with the same provider.
  MultiArray stepEmbeds({1, 1, kHidden}, MultiArrayDataType::Float32);
  MultiArray curLen({1}, MultiArrayDataType::Int32);
  DictionaryFeatureProvider stepInput;
  stepInput.set("inputs_embeds", stepEmbeds);
  stepInput.set("cur_len", curLen);
  // Before anything is generated, the repetition penalty sees the start-speech token as the
  // history.
  const std::vector<int64_t> firstHistory{C::startSpeechToken};
  for (;;) {
    const auto sampleStart = Clock::now();
    const int64_t t = sample(logits, history.empty() ? firstHistory : history, temperature, topK, topP,
                             repetitionPenalty, rng);
    if (timings) timings->samplingSeconds += since(sampleStart);
    history.push_back(t);
    // The stop token ends the loop without being fed to decode or handed to the flow, though it
    // stays in the history.
    if (t == C::stopSpeechToken) break;
    // Ids at or above the speech vocabulary are still fed back to decode, but are kept from the
    // flow.
    if (t < C::speechVocabSize) speech.push_back(static_cast<int32_t>(t));
    if (static_cast<int>(speech.size()) > budget) {
      throw ChatterboxError::generationTooLong(static_cast<int>(speech.size()), budget, ChatterboxError::Engine::nano);
    }
    const auto inputStart = Clock::now();
    fillStepEmbeds(stepEmbeds, t);
    // The position of the token being fed: with L = 40, the first sampled token goes to position
    // 40 and the second to 41.
    curLen.data<int32_t>()[0] = L + static_cast<int32_t>(history.size()) - 1;
    const auto callStart = Clock::now();
    const auto out = models.decode->prediction(stepInput, *state);
    const auto callEnd = Clock::now();
    ++result.decodeCalls;
    logits = readOutput(out, "logits", C::outputVocabSize, "decode outputs missing");
    logits.resize(C::outputVocabSize);
    if (timings) {
      timings->decodeCallSeconds += std::chrono::duration<double>(callEnd - callStart).count();
      // Step input time covers the embedding and counter written before the call and the logits
      // read after it.
      timings->stepInputSeconds += std::chrono::duration<double>(callStart - inputStart).count() + since(callEnd);
    }
    // Breaking here leaves the last decode call's logits unsampled; maxSteps counts sampled
    // tokens, the stop included.
    if (static_cast<int>(history.size()) == maxSteps) break;
  }
  result.decodeSeconds = since(decodeStart);
  result.decodeSteps = static_cast<int>(history.size());
  state.reset();
  if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
  // The silence tokens count toward speechTokenCount, which sets melFrames at two per token,
  // matching the 2·T noise frames the flow receives.
  speech.insert(speech.end(), C::silenceTokenCount, C::silenceToken);
  result.speechTokenCount = static_cast<int>(speech.size());

  const auto flowStart = Clock::now();
  const auto mel = runFlow(speech, rng);
  result.flowSeconds = since(flowStart);
  const auto vocoderStart = Clock::now();
  result.samples = runVocoder(mel, 2 * result.speechTokenCount, rng, timings);
  result.vocoderSeconds = since(vocoderStart);
  return result;
}

}  // namespace sonalith
