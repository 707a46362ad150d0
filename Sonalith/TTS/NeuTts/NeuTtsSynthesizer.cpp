/*
 * Runs one text-to-speech pass from text to audio samples. The prompt ids go through the prefill
 * model, and its float32 key and value caches are converted into the decode model's half-precision
 * state. A loop then samples one token at a time with sampleTopK and feeds it back, until the end
 * token or the context limit. The speech codes taken from the generated ids then go through the
 * codec model. All randomness comes from one SplitMix64 state started at the caller's seed, so
 * each draw depends only on the seed, the earlier draws and the logits.
 */
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/SamplingChecks.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith {
namespace C = NeuTtsConstants;
using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

namespace {

// Wall time since `start` in seconds, on the steady clock.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Its id comes from the tokenizer's tokenId at synthesis time; it stops the decode loop and cannot
// be sampled until minNewTokens tokens exist.
constexpr std::string_view endToken = "<|SPEECH_GENERATION_END|>";

// Only half and single precision pass; any other type is reported as a missing output carrying the
// raw type number.
void checkFloatType(const MultiArray& array) {
  const auto type = array.dataType();
  if (type != MultiArrayDataType::Float16 && type != MultiArrayDataType::Float32) {
    throw SynthesisError::missingOutput("unexpected dataType " + std::to_string(platform::rawValue(type)));
  }
}

// The prefill caches are checked whole before anything is written to the state.
void seedState(platform::ModelState& state, const MultiArray& kvK, const MultiArray& kvV) {
  // Each flat cache holds every layer back to back, so layer l starts at l × layerElements.
  const int64_t needed = int64_t(C::layerCount) * C::layerElements;
  for (const auto* pair : {&kvK, &kvV}) {
    const std::string name = pair == &kvK ? "kv_k" : "kv_v";
    if (pair->dataType() != MultiArrayDataType::Float32) {
      throw SynthesisError::missingOutput(name + " unexpected dataType " +
                                          std::to_string(platform::rawValue(pair->dataType())));
    }
    if (pair->count() != needed) {
      throw SynthesisError::missingOutput(name + " holds " + std::to_string(pair->count()) + " values, not " +
                                          std::to_string(needed));
    }
  }
  // Every state buffer is looked up and checked before any write, so a missing or mismatched
  // buffer throws with the state untouched. They are stored as kv_k_0, kv_v_0, kv_k_1, …, which
  // puts layer l's key at index 2l and its value at 2l + 1, the indexing copyLayers uses.
  std::vector<MultiArray> buffers;
  for (int l = 0; l < C::layerCount; ++l) {
    for (const char* prefix : {"kv_k_", "kv_v_"}) {
      const std::string name = prefix + std::to_string(l);
      MultiArray buffer;
      try {
        // A runtime lookup failure is reported as a missing output that names the buffer.
        buffer = state.stateBuffer(name);
      } catch (const platform::ModelError&) {
        throw SynthesisError::missingOutput("state " + name);
      }
      if (buffer.dataType() != MultiArrayDataType::Float16 || !buffer.isContiguous() ||
          buffer.count() != C::layerElements) {
        throw SynthesisError::missingOutput("state " + name + " is not " + std::to_string(C::layerElements) +
                                            " 16-bit floats");
      }
      buffers.push_back(buffer);
    }
  }
  // Narrows each float32 to half-precision bits; a contiguous source is read straight from memory,
  // otherwise through value() at the flat logical index.
  const auto copyLayers = [&](const MultiArray& source, size_t which) {
    const bool contiguous = source.isContiguous();
    std::vector<float> row;
    for (int l = 0; l < C::layerCount; ++l) {
      uint16_t* out = buffers[size_t(l) * 2 + which].data<uint16_t>();
      const int64_t first = int64_t(l) * C::layerElements;
      if (contiguous) {
        const float* in = source.data<float>() + first;
        for (int64_t i = 0; i < C::layerElements; ++i) out[i] = platform::floatToHalf(in[i]);
      } else {
        for (int64_t i = 0; i < C::layerElements; ++i) {
          out[i] = platform::floatToHalf(static_cast<float>(source.value(first + i)));
        }
      }
    }
  };
  copyLayers(kvK, 0);
  copyLayers(kvV, 1);
}

// Callers treat an empty result as a missing output and throw.
std::optional<MultiArray> output(const DictionaryFeatureProvider& out, const std::string& name) {
  return out.multiArray(name);
}

}  // namespace

// The detail holds only the output name, so callers can tell which output failed without parsing
// the message.
SynthesisError SynthesisError::missingOutput(const std::string& what) {
  return {Kind::missingOutput, "Model output '" + what + "' missing or has unexpected type", what};
}

SynthesisError SynthesisError::noSpeechGenerated() {
  return {Kind::noSpeechGenerated, "The language model produced no speech tokens", {}};
}

SynthesisError SynthesisError::emptyText() { return {Kind::emptyText, "NeuTTS received empty text", {}}; }

SynthesisError SynthesisError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, "NeuTTS models are not loaded. Call initialize() first.", {}};
}

std::vector<float> NeuTtsSynthesizer::floatBuffer(const MultiArray& array) {
  checkFloatType(array);
  return readFloats(array);
}

int64_t NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int k, float temperature,
                                      std::optional<int64_t> excluding, uint64_t& rngState) {
  sampling::checkTopK(k, 1);
  // A k above the vocabulary counts as the vocabulary: there are no more slots to fill.
  const size_t slots = std::min(static_cast<size_t>(k), logits.size());
  if (slots == 0) throw SynthesisError::missingOutput("logits");
  // An id of -1 marks an unfilled slot; its value stays minus infinity and it later gets zero
  // probability.
  std::vector<int64_t> id(slots, -1);
  std::vector<float> value(slots, -std::numeric_limits<float>::infinity());
  // Each logit above the smallest slot value replaces the slot holding it, the lowest slot among
  // equal values; the slots keep the places they were filled in. While a slot is unfilled (minus
  // infinity) the smallest is the lowest unfilled one, so the first k admissible logits fill the
  // slots in order. After that a min-heap of slots by (value, slot) finds the smallest in log k
  // rather than by a scan of all k: O(V + k + replacements · log k) in all.
  const auto admissible = [&](size_t i) {
    return !(excluding && static_cast<int64_t>(i) == *excluding) && logits[i] > -std::numeric_limits<float>::infinity();
  };
  // First phase: the first admissible logits fill the slots in index order.
  size_t filled = 0;
  size_t i = 0;
  for (; i < logits.size() && filled < slots; ++i) {
    if (!admissible(i)) continue;
    id[filled] = static_cast<int64_t>(i);
    value[filled] = logits[i];
    ++filled;
  }
  // The heap is only needed once every slot is filled and logits remain; with fewer admissible
  // logits than k, the scan has already ended.
  if (filled == slots && i < logits.size()) {
    std::vector<uint32_t> heap(slots);
    for (size_t s = 0; s < slots; ++s) heap[s] = static_cast<uint32_t>(s);
    // Heap order is by value, then slot index, so among equal minima the lowest slot sits at the
    // top and is the one replaced.
    const auto before = [&](uint32_t a, uint32_t b) { return value[a] < value[b] || (value[a] == value[b] && a < b); };
    const auto siftDown = [&](size_t at) {
      for (;;) {
        const size_t left = 2 * at + 1;
        if (left >= slots) return;
        size_t child = left;
        if (left + 1 < slots && before(heap[left + 1], heap[left])) child = left + 1;
        if (!before(heap[child], heap[at])) return;
        std::swap(heap[child], heap[at]);
        at = child;
      }
    };
    // Bottom-up heapify over the filled slots.
    for (size_t at = slots / 2; at-- > 0;) siftDown(at);
    for (; i < logits.size(); ++i) {
      // No minus-infinity test is needed here: such a logit, or a NaN, fails the comparison below
      // and is skipped.
      if (excluding && static_cast<int64_t>(i) == *excluding) continue;
      const uint32_t m = heap[0];
      // Strict comparison, so a logit equal to the current minimum leaves it in place and the
      // earlier id wins the tie. With k = 2 and logits [3, 1, 1, 5], the slots start as ids 0 and
      // 1; id 2 ties and is skipped; id 3 replaces slot 1, leaving ids [0, 3].
      if (!(logits[i] > value[m])) continue;
      id[m] = static_cast<int64_t>(i);
      value[m] = logits[i];
      siftDown(0);
    }
  }
  // Reached when every logit was excluded, minus infinity or NaN.
  if (filled == 0) throw SynthesisError::missingOutput("logits");
  const float maxValue = *std::max_element(value.begin(), value.end());
  // The floor keeps 1/t finite; at temperature 0 the weights of all but the largest values
  // underflow to zero, which is close to greedy choice.
  const float t = temperature > 0.000001f ? temperature : 0.000001f;
  const float r = 1.0f / t;
  std::vector<float> p(slots, 0.0f);
  float sum = 0;
  for (size_t j = 0; j < slots; ++j) {
    // Subtracting the maximum keeps each exponent at or below 1. At t = 1 with values 2 and 1, the
    // weights are 1 and about 0.368, giving probabilities of about 0.731 and 0.269.
    p[j] = id[j] < 0 ? 0.0f : std::exp(r * (value[j] - maxValue));
    sum += p[j];
  }
  // Catches a sum that is zero or NaN, for instance from infinite logits, by returning the first
  // slot.
  if (!(sum > 0)) return id[0];
  for (auto& x : p) x /= sum;
  // The top 53 bits scaled by 2^-53 give a uniform double in [0, 1). In the example above, u = 0.5
  // gives 0.5 − 0.731 ≤ 0, which picks the first slot.
  double u = static_cast<double>(SplitMix64::next(rngState) >> 11) * 0x1p-53;
  int64_t lastFilled = id[0];
  for (size_t j = 0; j < slots; ++j) {
    if (id[j] < 0) continue;
    lastFilled = id[j];
    u -= p[j];
    if (u <= 0) return id[j];
  }
  // Rounding left u above 0: the last filled slot, never an empty one.
  return lastFilled;
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(std::string_view text, std::string_view speaker,
                                                        std::string_view emotion, float temperature, int topK,
                                                        uint64_t seed, LoopTimings* timings) const {
  // The text, topK and temperature are checked first, then the speaker, then the models, so bad
  // settings fail before any model runs.
  if (trimWhitespace(text).empty()) throw SynthesisError::emptyText();
  sampling::checkTopK(topK, 1);
  sampling::checkTemperature(temperature);
  if (std::find(C::speakers.begin(), C::speakers.end(), speaker) == C::speakers.end()) {
    throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
  }
  if (!models.prefill || !models.decode || !models.codec || !models.tokenizer) throw SynthesisError::modelsNotLoaded();
  // The speaker must also have a reference loaded in the model set, not only appear in the
  // constant list.
  const auto kept = models.references.find(speaker);
  if (kept == models.references.end()) throw NeuTtsPrompt::PromptError::unknownSpeaker(std::string(speaker));
  const auto& reference = kept->second;
  const auto& tokenizer = *models.tokenizer;
  const auto prompt = NeuTtsPrompt::buildIds(tokenizer, text, reference, emotion);
  const int n = static_cast<int>(prompt.size());
  const auto end = tokenizer.tokenId(endToken);
  if (!end) throw NeuTtsPrompt::PromptError::missingSpecialToken(std::string(endToken));

  Result result;
  const auto prefillStart = Clock::now();
  // The prefill input has the fixed prefillLength; the prompt fills the first n entries and
  // input_length tells the model how many of them are real.
  MultiArray inputIds({1, C::prefillLength}, MultiArrayDataType::Int32);
  std::copy(prompt.begin(), prompt.end(), inputIds.data<int32_t>());
  MultiArray inputLength({1}, MultiArrayDataType::Int32);
  inputLength.data<int32_t>()[0] = n;
  DictionaryFeatureProvider prefillInput;
  prefillInput.set("input_ids", inputIds);
  prefillInput.set("input_length", inputLength);
  auto prefillOut = models.prefill->prediction(prefillInput);
  auto logitsLast = output(prefillOut, "logits_last");
  auto kvK = output(prefillOut, "kv_k");
  auto kvV = output(prefillOut, "kv_v");
  if (!logitsLast || !kvK || !kvV) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
  result.prefillSeconds = since(prefillStart);

  // The fresh decode state must be seeded from the prefill caches before the first decode call.
  auto state = models.decode->makeState();
  const auto seedStart = Clock::now();
  seedState(*state, *kvK, *kvV);
  if (timings) timings->seedSeconds = since(seedStart);
  // The prefill outputs and both float32 caches are dropped once they are copied into the state;
  // only logitsLast is still used.
  prefillOut = {};
  kvK.reset();
  kvV.reset();

  uint64_t rng = seed;
  const auto decodeStart = Clock::now();
  // The first token is sampled from the prefill's logits for the last prompt position.
  auto logits = floatBuffer(*logitsLast);
  // The step arrays are placed in the provider once, and each step rewrites only their contents.
  MultiArray stepIds({1, 1}, MultiArrayDataType::Int32);
  MultiArray curLen({1}, MultiArrayDataType::Int32);
  DictionaryFeatureProvider stepInput;
  stepInput.set("input_ids", stepIds);
  stepInput.set("cur_len", curLen);
  auto& generated = result.generatedTokens;
  const int lastPosition = C::maxContext - 1;  // 2047, never fed
  // A token sampled at pos is fed with cur_len = pos. With a 100-id prompt, pos runs 100 to 2046,
  // so at most 1947 tokens are drawn, and the logits from the last call go unused.
  for (int pos = n; pos < lastPosition; ++pos) {
    const auto sampleStart = Clock::now();
    // The end token is barred until minNewTokens tokens have been generated, which forces a
    // minimum length.
    const std::optional<int64_t> excluded =
        generated.size() < static_cast<size_t>(C::minNewTokens) ? std::optional<int64_t>(*end) : std::nullopt;
    const int64_t t = sampleTopK(logits, topK, temperature, excluded, rng);
    if (timings) timings->sampleSeconds += since(sampleStart);
    generated.push_back(t);
    // The end token is kept in generatedTokens, and the loop stops before feeding it.
    if (t == *end) break;
    const auto inputStart = Clock::now();
    stepIds.data<int32_t>()[0] = static_cast<int32_t>(t);
    curLen.data<int32_t>()[0] = pos;
    if (timings) timings->stepInputSeconds += since(inputStart);
    const auto callStart = Clock::now();
    const auto out = models.decode->prediction(stepInput, *state);
    if (timings) timings->decodeCallSeconds += since(callStart);
    const auto next = out.multiArray("logits");
    if (!next) throw SynthesisError::missingOutput("logits");
    const auto readStart = Clock::now();
    // The time to read the logits is also added to stepInputSeconds.
    logits = floatBuffer(*next);
    if (timings) timings->stepInputSeconds += since(readStart);
  }
  result.decodeSeconds = since(decodeStart);
  result.generatedTokenCount = static_cast<int64_t>(generated.size());
  state.reset();

  // No code among the generated ids means the run failed; the count is taken before any cut.
  const auto codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
  if (codes.empty()) throw SynthesisError::noSpeechGenerated();
  result.codeCount = static_cast<int64_t>(codes.size());

  const auto codecStart = Clock::now();
  // The codec sees at most maxCodecCodes codes, so codeCount can exceed the number actually turned
  // into audio.
  const int m = static_cast<int>(std::min<size_t>(codes.size(), C::maxCodecCodes));
  MultiArray codeArray({1, m}, MultiArrayDataType::Int32);
  std::copy(codes.begin(), codes.begin() + m, codeArray.data<int32_t>());
  DictionaryFeatureProvider codecInput;
  codecInput.set("codes", codeArray);
  const auto codecOut = models.codec->prediction(codecInput);
  const auto audio = codecOut.multiArray("audio");
  if (!audio) throw SynthesisError::missingOutput("audio");
  result.samples = floatBuffer(*audio);
  result.codecSeconds = since(codecStart);
  return result;
}

}  // namespace sonalith
