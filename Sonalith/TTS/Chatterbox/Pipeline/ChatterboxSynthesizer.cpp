/*
 * Speaks one text end to end. It checks the settings and tokenizes with start and stop markers,
 * then prefills a two-row batch: row 0 conditional, row 1 without the text content. Next it copies
 * the prefill cache into the decode state and loops over guidance, alignment edits, sampling and
 * one decode call per token. The speech tokens then go through the flow model and the vocoder, and
 * finishAudio trims the result. A single ChatterboxRandom serves, in order, one draw per token,
 * the flow noise, the phases and the vocoder noise, so the draw order fixes the output for a seed.
 */
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Shared/SamplingChecks.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "Sonalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

namespace sonalith {
using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using C = ChatterboxConstants;
using Clock = std::chrono::steady_clock;

namespace {

// The largest float below π, as the phases and the fade are computed.
constexpr float kPi = 3.1415925f;
constexpr int64_t kHidden = C::hiddenSize;
constexpr size_t kLogits = C::outputVocabSize;

// Elapsed steady-clock seconds since start.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Short local names for the static helpers.
constexpr auto int32Scalar = &ChatterboxMLSupport::int32Scalar;
constexpr auto readOutput = &ChatterboxMLSupport::readOutput;
constexpr auto row = &ChatterboxMLSupport::row;

}  // namespace

int ChatterboxSynthesizer::tokenBudget(int prefillLength) {
  // The budget is the smaller of the new-token cap and the context left after the prefill and one
  // more position.
  return std::min(C::maxNewTokens, C::maxContext - prefillLength - 1);
}

int ChatterboxSynthesizer::checkedPrefillLength(int conditioningRows, int textIds) {
  // The two extra rows are the start-speech rows that buildPrefillEmbeds appends after the text.
  // The error reports the most text ids that would still fit.
  const int L = conditioningRows + textIds + 2;
  if (L > C::prefillLength) throw ChatterboxError::textTooLong(textIds, C::prefillLength - 2 - conditioningRows);
  return L;
}

void ChatterboxSynthesizer::finishAudio(std::vector<float>& audio, int64_t melFrames) {
  // Negative frame counts clamp to 0, which empties the audio.
  const auto limit = static_cast<size_t>(std::max<int64_t>(melFrames, 0) * C::samplesPerMelFrame);
  if (audio.size() > limit) audio.resize(limit);
  const size_t frame = C::samplesPerMelFrame;
  // The first frame of samples is silenced, or the whole buffer if it is shorter.
  std::fill(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), frame)), 0.0f);
  for (size_t i = 0; i < frame && frame + i < audio.size(); ++i) {
    // A raised-cosine ramp on the second frame: i = 0 gives cos(π) → 0, and i = 479 gives cos(0) →
    // 1.
    const float factor = (std::cos(static_cast<float>(i) * kPi / -479.0f + kPi) + 1.0f) * 0.5f;
    audio[frame + i] *= factor;
  }
}

MultiArray ChatterboxSynthesizer::buildPrefillEmbeds(const std::vector<int64_t>& textIds) const {
  if (!models.tables || !models.voice) throw ChatterboxError::modelNotFound("the tables and the voice are not loaded");
  const auto& t = *models.tables;
  const auto& cond = models.voice->condEmb;
  MultiArray embeds({2, C::prefillLength, kHidden}, MultiArrayDataType::Float32);
  const int64_t c = cond.rows, n = static_cast<int64_t>(textIds.size());
  // Repeats the length check because this step is also called directly.
  if (c + n + 2 > C::prefillLength) throw ChatterboxError::textTooLong(static_cast<int>(n), C::prefillLength - 2 - static_cast<int>(c));
  const float* speechStart = row(t.speechEmb, C::startSpeechToken, "speech embedding");
  const float* speechPos0 = row(t.speechPos, 0, "speech position");
  for (int b = 0; b < 2; ++b) {
    // Batch row b starts b × prefillLength × kHidden floats into the array.
    float* base = embeds.data<float>() + b * C::prefillLength * kHidden;
    std::memcpy(base, cond.values.data(), static_cast<size_t>(c * kHidden) * sizeof(float));
    for (int64_t j = 0; j < n; ++j) {
      float* out = base + (c + j) * kHidden;
      const float* pos = row(t.textPos, j, "text position");
      // Only row 0 carries the text embeddings; row 1 keeps just the positions and serves as the
      // unguided side of classifier-free guidance.
      if (b == 0) {
        const float* emb = row(t.textEmb, textIds[static_cast<size_t>(j)], "text embedding");
        for (int64_t k = 0; k < kHidden; ++k) out[k] = emb[k] + pos[k];
      } else {
        std::memcpy(out, pos, static_cast<size_t>(kHidden) * sizeof(float));
      }
    }
    // The start-speech row is written twice, at c + n and c + n + 1.
    for (int64_t r = c + n; r < c + n + 2; ++r) {
      float* out = base + r * kHidden;
      for (int64_t k = 0; k < kHidden; ++k) out[k] = speechStart[k] + speechPos0[k];
    }
  }
  return embeds;
}

void ChatterboxSynthesizer::fillStepEmbeds(MultiArray& embeds, int64_t token, int step) const {
  if (!models.tables) throw ChatterboxError::modelNotFound("the tables are not loaded");
  const float* emb = row(models.tables->speechEmb, token, "speech embedding");
  // Step k feeds position k + 1, because position 0 is taken by the prefill's start-speech rows.
  const float* pos = row(models.tables->speechPos, step + 1, "speech position");
  float* out = embeds.data<float>();
  // Both batch rows get the same input, since the sampled token is shared.
  for (int64_t k = 0; k < kHidden; ++k) out[k] = out[kHidden + k] = emb[k] + pos[k];
}

std::vector<std::vector<float>> ChatterboxSynthesizer::prefillAlignRows(std::span<const float> a, int contextLen) {
  std::vector<std::vector<float>> rows(2, std::vector<float>(static_cast<size_t>(contextLen)));
  for (size_t r = 0; r < 2; ++r) {
    for (int k = 0; k < contextLen; ++k) {
      // The input holds three blocks of 2048 values, each with two rows of 1024. The fixed
      // summation order keeps the float result reproducible, and readOutput's minimum of 5120 + L
      // covers the largest index, 5119 + L.
      const size_t at = r * 1024 + static_cast<size_t>(k);
      rows[r][static_cast<size_t>(k)] = ((a[at] + a[2048 + at]) + a[4096 + at]) / 3.0f;
    }
  }
  return rows;
}

std::vector<float> ChatterboxSynthesizer::decodeAlignRow(std::span<const float> a, int contextLen) {
  std::vector<float> out(static_cast<size_t>(contextLen));
  for (int k = 0; k < contextLen; ++k) {
    const auto at = static_cast<size_t>(k);
    // The decode output holds one row per block of 1024, and 2048 + context is the smallest size
    // that covers the last index.
    out[at] = ((a[at] + a[1024 + at]) + a[2048 + at]) / 3.0f;
  }
  return out;
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(std::string_view text, std::string_view language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                uint64_t seed, LoopTimings* timings) const {
  // An empty text is refused before the settings are checked.
  if (trimWhitespace(text).empty()) throw ChatterboxError::emptyText(ChatterboxError::Engine::multilingual);
  sampling::checkCfgWeight(cfgWeight);
  sampling::checkTemperature(temperature);
  sampling::checkRepetitionPenalty(repetitionPenalty);
  sampling::checkMinP(minP);
  sampling::checkTopP(topP);
  // The language code is lowercased before the lookup and the tokenizer call.
  const std::string code = lowercased(language);
  if (!C::supportedLanguages().count(code)) throw ChatterboxError::unsupportedLanguage(code);
  if (!models.prefill || !models.decode || !models.flow || !models.vocoder || !models.tokenizer || !models.tables ||
      !models.voice) {
    throw ChatterboxError::modelNotFound("the model set is not loaded");
  }
  // The start and stop markers are counted in n, so the text spans rows [c, c + n) of the prefill.
  std::vector<int64_t> textIds{C::startTextToken};
  const auto ids = models.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), code);
  textIds.insert(textIds.end(), ids.begin(), ids.end());
  textIds.push_back(C::stopTextToken);
  const int n = static_cast<int>(textIds.size());
  const int c = static_cast<int>(models.voice->condEmb.rows);
  const int L = checkedPrefillLength(c, n);

  Result result;
  // Prefill.
  DictionaryFeatureProvider prefillInput;
  prefillInput.set("inputs_embeds", buildPrefillEmbeds(textIds));
  prefillInput.set("input_len", int32Scalar(L));
  const auto prefillStart = Clock::now();
  auto prefillOut = models.prefill->prediction(prefillInput);
  // All four outputs must exist before timing; the kv arrays are kept to seed the state.
  auto kvK = prefillOut.multiArray("kv_k"), kvV = prefillOut.multiArray("kv_v");
  if (!prefillOut.multiArray("logits") || !prefillOut.multiArray("align_attn") || !kvK || !kvV) {
    throw ChatterboxError::processingFailed("prefill outputs missing");
  }
  result.prefillSeconds = since(prefillStart);

  auto state = models.decode->makeState();
  const auto seedStart = Clock::now();
  // The state is seeded before any output is read, so the key and value arrays can be dropped just
  // after.
  ChatterboxMLSupport::seedState(*state, *kvK, *kvV, C::layerCount, C::layerElements);
  if (timings) timings->seedSeconds = since(seedStart);
  const auto decodeStart = Clock::now();
  // The first kLogits values are the conditional row and the next kLogits the unguided row.
  auto logits = readOutput(prefillOut, "logits", 2 * kLogits, "prefill outputs missing");
  auto align = readOutput(prefillOut, "align_attn", 5120 + static_cast<size_t>(L), "prefill outputs missing");
  // The key/value arrays now live in the state.
  prefillOut = {};
  kvK.reset();
  kvV.reset();

  const int P = static_cast<int>(models.voice->promptTokens.size());
  // The text span matches the prefill layout, where the conditioning rows come first.
  ChatterboxAlignmentAnalyzer analyzer(c, c + n, C::stopSpeechToken);
  ChatterboxRandom rng(seed);
  auto rows = prefillAlignRows(align, L);
  // generated starts with the start token, so the analyzer's first step sees it and the repetition
  // penalty covers it.
  std::vector<int64_t> generated{C::startSpeechToken};
  std::vector<int32_t>& speech = result.speechTokens;
  const int budget = tokenBudget(L);
  std::vector<float> guided(kLogits);
  MultiArray stepEmbeds({2, 1, kHidden}, MultiArrayDataType::Float32);
  MultiArray curLen({1}, MultiArrayDataType::Int32);
  DictionaryFeatureProvider stepInput;
  stepInput.set("inputs_embeds", stepEmbeds);
  stepInput.set("cur_len", curLen);
  double decodeCalls = 0;
  int sampled = 0;
  for (int k = 0;; ++k) {
    // guided = cond + w·(cond − uncond); for example cond 2, uncond 1 and w 0.5 give 2.5.
    for (size_t i = 0; i < kLogits; ++i) guided[i] = logits[i] + cfgWeight * (logits[i] - logits[kLogits + i]);
    // The analyzer edits guided in place before the sampler reads it.
    analyzer.step(guided, rows, generated.back());
    const int64_t t = chatterboxSample(guided, generated, temperature, repetitionPenalty, minP, topP, rng);
    generated.push_back(t);
    ++sampled;
    // The stop token ends the loop; it stays in generated but never reaches the flow model.
    if (t == C::stopSpeechToken) break;
    // Ids at or above speechVocabSize stay in generated for the penalty but are not handed to the
    // flow model.
    if (t < C::speechVocabSize) speech.push_back(static_cast<int32_t>(t));
    // Past the flow bucket the result can only be refused: stop generating at once.
    if (P + static_cast<int>(speech.size()) > C::flowTokenBucket)
      throw ChatterboxError::generationTooLong(static_cast<int>(speech.size()), C::flowTokenBucket - P,
                                               ChatterboxError::Engine::multilingual);
    // The loop stops before a decode call whose logits would go unused.
    if (sampled == budget) break;
    fillStepEmbeds(stepEmbeds, t, k);
    // The first decode call passes cur_len L, and each later step passes one more.
    curLen.data<int32_t>()[0] = L + k;
    const auto callStart = Clock::now();
    const auto out = models.decode->prediction(stepInput, *state);
    decodeCalls += since(callStart);
    if (!out.multiArray("logits") || !out.multiArray("align_attn")) {
      throw ChatterboxError::processingFailed("decode outputs missing");
    }
    logits = readOutput(out, "logits", 2 * kLogits, "decode outputs missing");
    // After step k the model has seen L + k + 1 positions, so the alignment row grows by one each
    // step.
    const int context = L + k + 1;
    align = readOutput(out, "align_attn", 2048 + static_cast<size_t>(context), "decode outputs missing");
    // After the prefill's two rows, the analyzer receives a single row per step.
    rows.assign(1, decodeAlignRow(align, context));
  }
  result.decodeSeconds = since(decodeStart);
  result.generatedTokenCount = sampled;
  if (timings) {
    timings->decodeCallSeconds = decodeCalls;
    // Loop work is whatever decode time the model calls did not use.
    timings->loopWorkSeconds = result.decodeSeconds - decodeCalls;
  }
  // The decode state is released before the flow and vocoder run.
  state.reset();

  // Stopping on the very first sample, or sampling only non-speech ids, leaves nothing to speak.
  if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
  const auto& voice = *models.voice;
  const int S = static_cast<int>(speech.size());
  result.speechTokenCount = S;

  // Flow: prompt and speech tokens to mel frames, two per token.
  const auto flowStart = Clock::now();
  DictionaryFeatureProvider flowInput;
  MultiArray tokens({1, C::flowTokenBucket}, MultiArrayDataType::Int32);
  std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokens.data<int32_t>());
  // The bucket check in the loop guarantees that P + S tokens fit.
  std::copy(speech.begin(), speech.end(), tokens.data<int32_t>() + P);
  MultiArray promptFeat({1, C::melFrameBucket, 80}, MultiArrayDataType::Float32);
  std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat.data<float>());
  MultiArray embedding({1, 192}, MultiArrayDataType::Float32);
  std::copy(voice.embedding.begin(), voice.embedding.end(), embedding.data<float>());
  MultiArray z({1, 80, C::melFrameBucket}, MultiArrayDataType::Float32);
  const auto noiseStart = Clock::now();
  for (int ch = 0; ch < 80; ++ch) {
    float* out = z.data<float>() + ch * C::melFrameBucket;
    // Noise covers only the 2·(P + S) frames in use, drawn channel by channel; the draw order is
    // part of the seeded output.
    for (int f = 0; f < 2 * (P + S); ++f) out[f] = rng.gaussianDraw();
  }
  if (timings) timings->flowNoiseSeconds = since(noiseStart);
  flowInput.set("tokens", tokens);
  flowInput.set("token_len", int32Scalar(P + S));
  flowInput.set("prompt_len", int32Scalar(P));
  flowInput.set("prompt_feat", promptFeat);
  flowInput.set("embedding", embedding);
  flowInput.set("z", z);
  const auto flowOut = models.flow->prediction(flowInput);
  if (!flowOut.multiArray("mel")) throw ChatterboxError::processingFailed("flow output missing");
  // The flow output must hold a full bucket of 80 channels.
  const auto flowMel = readOutput(flowOut, "mel", 80 * static_cast<size_t>(C::melFrameBucket), "flow output missing");
  result.flowSeconds = since(flowStart);

  // Vocoder: the speech frames (the prompt's skipped), phases and noise, to samples.
  const auto vocoderStart = Clock::now();
  const int F = 2 * S;
  MultiArray mel({1, 80, C::melFrameBucket}, MultiArrayDataType::Float32);
  for (int ch = 0; ch < 80; ++ch) {
    // Skips the prompt's 2P frames, so each channel of mel starts with the speech frames.
    const float* from = flowMel.data() + ch * C::melFrameBucket + 2 * P;
    std::copy(from, from + F, mel.data<float>() + ch * C::melFrameBucket);
  }
  const auto vocoderNoiseStart = Clock::now();
  MultiArray phase({1, C::hiftHarmonics, 1}, MultiArrayDataType::Float32);
  // Harmonic 1 onward gets a phase 2uπ − π in [−π, π); for example u = 0.25 gives −π/2.
  for (int h = 1; h < C::hiftHarmonics; ++h) {
    const auto u = static_cast<float>(rng.unitDouble());
    phase.data<float>()[h] = (u + u) * kPi - kPi;
  }
  constexpr int64_t noiseLength = int64_t{C::melFrameBucket} * C::samplesPerMelFrame;
  MultiArray noise({1, C::hiftHarmonics, noiseLength}, MultiArrayDataType::Float32);
  float* noiseData = noise.data<float>();
  // Every harmonic gets a full bucket of noise samples, whatever the text length.
  for (int64_t i = 0; i < C::hiftHarmonics * noiseLength; ++i) noiseData[i] = rng.gaussianDraw();
  if (timings) timings->vocoderNoiseSeconds = since(vocoderNoiseStart);
  DictionaryFeatureProvider vocoderInput;
  vocoderInput.set("mel", mel);
  vocoderInput.set("phase_vec", phase);
  vocoderInput.set("noise", noise);
  const auto vocoderOut = models.vocoder->prediction(vocoderInput);
  if (!vocoderOut.multiArray("audio")) throw ChatterboxError::processingFailed("vocoder output missing");
  result.samples = ChatterboxMLSupport::floatBuffer(*vocoderOut.multiArray("audio"));
  // Trims the output to the 2S speech frames, then silences the first frame and fades in the
  // second.
  finishAudio(result.samples, F);
  result.vocoderSeconds = since(vocoderStart);
  return result;
}

}  // namespace sonalith
