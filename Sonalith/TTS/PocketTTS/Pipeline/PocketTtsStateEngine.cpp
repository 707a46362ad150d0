/*
 * Drives the PocketTTS state pipeline, whose prefill and generate functions share one model state
 * created from the generate function. prefill feeds conditioning in fixed-size chunks, and
 * generateFrame produces one latent frame and an end-of-stream value per call. Both advance
 * position_, the float slot index passed to each call. The per-layer key and value buffers of that
 * state can be captured, restored or zeroed as float16, and fp16Snapshot converts a float voice
 * cache snapshot into that form. Buffers are copied by block when contiguous, or element by
 * element for rank-4 strided layouts.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"

namespace sonalith {
namespace {

using platform::MultiArray;
constexpr int64_t kDim = PocketTtsConstants::transformerDim;
constexpr int64_t kSlots = PocketTtsConstants::kvCacheMaxLen;

[[noreturn]] void fail(const std::string& message) {
  throw PocketTTSError(PocketTTSError::Kind::processingFailed, message);
}

// Builds the runtime_error message from the case, while the case itself is kept for callers to
// inspect.
std::string describe(const PocketTtsStateEngine::StateError::Case& value) {
  using E = PocketTtsStateEngine::StateError;
  if (auto* m = std::get_if<E::StateBufferMismatch>(&value))
    return "stateBufferMismatch(name: " + m->name + ", expected: " + std::to_string(m->expected) +
           ", actual: " + std::to_string(m->actual) + ")";
  if (auto* u = std::get_if<E::UnsupportedStateLayout>(&value)) return "unsupportedStateLayout(name: " + u->name + ")";
  return "missingOutput(" + std::get<E::MissingOutput>(value).name + ")";
}

// One key and one value state buffer per layer, named by layer index from 0.
std::string kName(int i) { return "k_cache" + std::to_string(i); }
std::string vName(int i) { return "v_cache" + std::to_string(i); }

// Calls fn(elementOffset, valueIndex) in row-major order of a rank-4 buffer.
template <class Fn>
void forEachRank4(const MultiArray& buffer, Fn fn) {
  // n counts values in logical row-major order, and the offset comes from the strides. Callers
  // check for rank 4 first, since shape[0..3] is read without a check.
  const auto& sh = buffer.shape();
  const auto& st = buffer.strides();
  int64_t n = 0;
  for (int64_t a = 0; a < sh[0]; ++a)
    for (int64_t b = 0; b < sh[1]; ++b)
      for (int64_t c = 0; c < sh[2]; ++c)
        for (int64_t d = 0; d < sh[3]; ++d) fn(a * st[0] + b * st[1] + c * st[2] + d * st[3], n++);
}

}  // namespace

PocketTtsStateEngine::StateError::StateError(Case value) : std::runtime_error(describe(value)), value_(std::move(value)) {}

// The state comes from the generate model and is passed to both functions, so what prefill writes
// is what generate reads.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {}

// Row-major, element-unit strides: going from the last axis, each stride must equal the product of
// the later sizes. For example, shape [1, 2, 3, 4] needs strides [24, 12, 4, 1].
bool PocketTtsStateEngine::isContiguous(std::span<const int64_t> shape, std::span<const int64_t> strides) {
  if (shape.size() != strides.size()) return false;
  int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// Only float16 buffers are accepted, and the value count must match exactly.
void PocketTtsStateEngine::validateBuffer(const MultiArray& buffer, const std::string& name, int64_t expectedCount) {
  if (buffer.dataType() != platform::MultiArrayDataType::Float16) throw StateError(StateError::UnsupportedStateLayout{name});
  if (buffer.count() != expectedCount) throw StateError(StateError::StateBufferMismatch{name, expectedCount, buffer.count()});
}

void PocketTtsStateEngine::writeStateBuffer(std::span<const uint16_t> values, const std::string& name) {
  copyIntoBuffer(state_->stateBuffer(name), values, name);
}

std::vector<uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
  return copyOutOfBuffer(state_->stateBuffer(name), name);
}

void PocketTtsStateEngine::copyIntoBuffer(const MultiArray& buffer, std::span<const uint16_t> values,
                                          const std::string& name) {
  // The values must match the buffer's count exactly, so a snapshot or zero buffer of any other
  // length fails before anything is written.
  validateBuffer(buffer, name, std::ssize(values));
  auto* out = buffer.data<uint16_t>();
  if (isContiguous(buffer.shape(), buffer.strides())) {
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(uint16_t));
  } else if (buffer.rank() == 4) {
    forEachRank4(buffer, [&](int64_t offset, int64_t n) { out[offset] = values[n]; });
  } else {
    throw StateError(StateError::UnsupportedStateLayout{name});
  }
}

std::vector<uint16_t> PocketTtsStateEngine::copyOutOfBuffer(const MultiArray& buffer, const std::string& name) {
  // The count passed is the buffer's own, so in effect only the element type is checked here.
  validateBuffer(buffer, name, buffer.count());
  std::vector<uint16_t> values(static_cast<std::size_t>(buffer.count()), 0);
  const auto* in = buffer.data<uint16_t>();
  if (isContiguous(buffer.shape(), buffer.strides())) {
    if (!values.empty()) std::memcpy(values.data(), in, values.size() * sizeof(uint16_t));
  } else if (buffer.rank() == 4) {
    forEachRank4(buffer, [&](int64_t offset, int64_t n) { values[n] = in[offset]; });
  } else {
    throw StateError(StateError::UnsupportedStateLayout{name});
  }
  return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
  // A snapshot needs at least layers_ buffers of each kind, and any extra layers are ignored.
  if (std::ssize(snapshot.kBuffers) < layers_ || std::ssize(snapshot.vBuffers) < layers_)
    fail("PocketTTS state snapshot holds fewer layers than the model's " + std::to_string(layers_));
  for (int i = 0; i < layers_; ++i) {
    writeStateBuffer(snapshot.kBuffers[i], kName(i));
    writeStateBuffer(snapshot.vBuffers[i], vName(i));
  }
  // The position is restored along with the buffers, so the next prefill or generate continues
  // from the snapshot's slot.
  position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
  // Each state buffer must hold exactly kBufferElements values, or the write fails with
  // StateBufferMismatch.
  const std::vector<uint16_t> zeros(static_cast<std::size_t>(kBufferElements), 0);
  for (int i = 0; i < layers_; ++i) {
    writeStateBuffer(zeros, kName(i));
    writeStateBuffer(zeros, vName(i));
  }
  position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
  Fp16Snapshot snapshot;
  for (int i = 0; i < layers_; ++i) {
    snapshot.kBuffers.push_back(readStateBuffer(kName(i)));
    snapshot.vBuffers.push_back(readStateBuffer(vName(i)));
  }
  snapshot.position = position_;
  return snapshot;
}

int64_t PocketTtsStateEngine::integerPosition() const {
  // The position is a float because the models take it as a float input. NaN, infinity or a
  // fraction is rejected before it is used as a slot count.
  if (!std::isfinite(position_) || position_ != std::floor(position_))
    fail("PocketTTS state position " + std::to_string(position_) + " is not a whole number");
  return static_cast<int64_t>(position_);
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
  // A count of zero or less leaves the state and position untouched.
  if (tokenCount < 1) return;
  // Capacity is checked once for the whole token count before any chunk runs.
  PocketTtsSynthesizer::validateKVCacheCapacity(integerPosition(), tokenCount);
  constexpr int64_t kChunkRows = PocketTtsConstants::condPrefillMaxTokens;
  for (int64_t done = 0; done < tokenCount;) {
    // For example, with a chunk limit of L, 2L + 1 tokens take three calls, and the last one has
    // valid_len 1.
    const int64_t chunk = std::min<int64_t>(tokenCount - done, kChunkRows);
    platform::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", PocketTtsSynthesizer::conditioningChunk(flatConditioning, done, chunk));
    const float chunkValue = static_cast<float>(chunk);
    inputs.set("valid_len", PocketTtsSynthesizer::floatArray({1}, std::span(&chunkValue, 1)));
    inputs.set("position", PocketTtsSynthesizer::floatArray({1}, std::span(&position_, 1)));
    const auto output = models_.prefill->prediction(inputs, *state_);
    // Uses the model's reported position when the output has one. Otherwise the position advances
    // by the number of rows fed.
    if (auto next = output.multiArray("new_position"))
      position_ = PocketTtsSynthesizer::readFloatArray(*next, 1, "pocket_state prefill", "new_position")[0];
    else
      position_ += chunkValue;
    done += chunk;
  }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
  constexpr std::size_t kLatent = PocketTtsConstants::latentDim;
  // Checks that one more slot fits, then that both inputs have at least latentDim values. Only the
  // first latentDim of each are used.
  PocketTtsSynthesizer::validateKVCacheCapacity(integerPosition(), 1);
  if (sequence.size() < kLatent || noise.size() < kLatent)
    fail("PocketTTS generateFrame needs 32 sequence and noise values, got " + std::to_string(sequence.size()) +
         " and " + std::to_string(noise.size()));
  platform::DictionaryFeatureProvider inputs;
  inputs.set("sequence", PocketTtsSynthesizer::floatArray({1, 1, kLatent}, sequence.first(kLatent)));
  inputs.set("latent_init", PocketTtsSynthesizer::floatArray({1, kLatent}, noise.first(kLatent)));
  inputs.set("position", PocketTtsSynthesizer::floatArray({1}, std::span(&position_, 1)));
  const auto output = models_.generate->prediction(inputs, *state_);
  const auto latent = output.multiArray("latent_final");
  if (!latent) throw StateError(StateError::MissingOutput{"latent_final"});
  const auto eos = output.multiArray("is_eos");
  if (!eos) throw StateError(StateError::MissingOutput{"is_eos"});
  Frame frame{PocketTtsSynthesizer::readFloatArray(*latent, kLatent, "pocket_state generate", "latent_final"),
              PocketTtsSynthesizer::readFloatArray(*eos, 1, "pocket_state generate", "is_eos")[0]};
  // The position advances only after both outputs have been read, so a missing or short output
  // leaves it unchanged.
  position_ += 1;
  return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int layers) {
  if (std::ssize(snapshot.layers) != layers)
    fail("voice snapshot layer count " + std::to_string(snapshot.layers.size()) + " != model layer count " +
         std::to_string(layers));
  const int64_t seqLen = snapshot.cacheSeqLen;
  // seqLen must lie in [0, kSlots], and each layer's cache must be exactly seqLen × 2 × kDim
  // floats.
  if (seqLen > kSlots) fail("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds capacity " + std::to_string(kSlots));
  if (seqLen < 0) fail("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
  for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
    const auto count = std::ssize(snapshot.layers[i].cache);
    if (count != seqLen * 2 * kDim)
      fail("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(count) + " floats, expected " +
           std::to_string(seqLen * 2 * kDim));
  }
  Fp16Snapshot out;
  // Keys are the first half of each layer's cache and values the second half. For example, seqLen
  // 10 puts 10 × kDim floats in each.
  const int64_t half = seqLen * kDim;
  for (const auto& layer : snapshot.layers) {
    std::vector<uint16_t> keys(static_cast<std::size_t>(kBufferElements), 0);
    std::vector<uint16_t> values(static_cast<std::size_t>(kBufferElements), 0);
    // Converted to half and written from slot 0. The rest of each kBufferElements buffer stays
    // zero.
    std::transform(layer.cache.begin(), layer.cache.begin() + half, keys.begin(), platform::floatToHalf);
    std::transform(layer.cache.begin() + half, layer.cache.end(), values.begin(), platform::floatToHalf);
    out.kBuffers.push_back(std::move(keys));
    out.vBuffers.push_back(std::move(values));
  }
  // No layers: nothing says where the voice ends, so it starts at the beginning.
  out.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
  return out;
}

}  // namespace sonalith
