/*
 * Turns a model folder into checked weight views and runs the decoder's forward pass over them.
 * `DecoderModel::load` reads the configuration and opens the weight set, then a `Builder` resolves
 * each tensor into a `LinearWeight` or float pointer. Tensors that are misaligned or in half
 * precision are copied into storage owned by the model, so those pointers last as long as the
 * model. A `DecoderSession` takes its key-value cache and scratch once at construction; each
 * `forward` then embeds tokens, runs every layer, advances `position_` and can produce logits.
 * Single-token steps use `matVecMany` on at most `decodeThreads_` workers, while multi-token steps
 * go through `linear`, whose tiled `sgemm` path takes over at `kMinGemmTokens` tokens.
 */
#include "Platform/LanguageModel/DecoderModel.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform::lm {

using Code = LanguageModelError::Code;

namespace {

// Formats a shape for error messages, e.g. {2, 3} becomes "[2, 3]".
std::string shapeText(const std::vector<std::uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Multiplies the factors and throws std::bad_alloc on size_t overflow, so a huge capacity fails
// like an allocation instead of yielding a short buffer.
std::size_t checkedProduct(std::initializer_list<std::size_t> factors) {
  std::size_t p = 1;
  for (std::size_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) throw std::bad_alloc();
  return p;
}

}  // namespace

// Reads the modules out of the weight set, checking each tensor against the configuration.
class DecoderModel::Builder {
 public:
  Builder(DecoderModel& m) : m_(m) {}

  [[noreturn]] void fail(const TensorRef& t, const std::string& what) {
    throw LanguageModelError(Code::invalidWeights, t.file->displayName() + ": tensor " + t.info->name + ": " + what);
  }

  // Throws invalidWeights when the tensor is absent; the returned reference points into the weight
  // set.
  const TensorRef& require(const std::string& name) {
    const TensorRef* t = m_.weights_->find(name);
    if (!t) throw LanguageModelError(Code::invalidWeights, "tensor " + name + " is missing from the weights");
    return *t;
  }

  // Exact match, rank included: a [4096] tensor fails against {4096, 1}.
  void expectShape(const TensorRef& t, std::vector<std::uint64_t> shape) {
    if (t.info->shape != shape) fail(t, "shape " + shapeText(t.info->shape) + " where " + shapeText(shape) + " is needed");
  }

  // The tensor's bytes at an address fit for its element type; copied when the file has them
  // at an odd offset.
  const void* aligned(const TensorRef& t) {
    // The address must be a multiple of the element size. Otherwise the bytes go into a vector of
    // 32-bit words rounded up (6 bytes become 2 words). A deque keeps earlier copies at fixed
    // addresses as later ones are added.
    const std::byte* p = t.data();
    if (reinterpret_cast<std::uintptr_t>(p) % dtypeSize(t.info->dtype) == 0) return p;
    auto& copy = m_.ownedWords_.emplace_back((t.info->bytes + 3) / 4);
    std::memcpy(copy.data(), p, t.info->bytes);
    return copy.data();
  }

  // F32 data is used in place. Other float dtypes are read as 16-bit values, F16 through
  // halfToFloat and anything else as bfloat16, into a model-owned vector.
  const float* floats(const TensorRef& t) {
    if (t.info->dtype == TensorDType::U32) fail(t, "dtype U32 where a float type is needed");
    const void* p = aligned(t);
    if (t.info->dtype == TensorDType::F32) return static_cast<const float*>(p);
    auto& out = m_.ownedFloats_.emplace_back(t.info->elementCount);
    const auto* h = static_cast<const std::uint16_t*>(p);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = t.info->dtype == TensorDType::F16 ? halfToFloat(h[i]) : bfloat16ToFloat(h[i]);
    return out.data();
  }

  const float* vector(const std::string& name, int n) {
    const TensorRef& t = require(name);
    expectShape(t, {static_cast<std::uint64_t>(n)});
    return floats(t);
  }

  // Quantized modules need U32 words packed cols*bits/32 per row, plus scales and biases of one
  // value per group. For example, cols 4096, 4 bits and group 64 give 512 words and 64 groups per
  // row. Plain modules need a [rows, cols] float matrix.
  LinearWeight linear(const std::string& module, int rows, int cols, bool withBias) {
    LinearWeight w;
    w.rows = rows;
    w.cols = cols;
    const auto R = static_cast<std::uint64_t>(rows), C = static_cast<std::uint64_t>(cols);
    const TensorRef& weight = require(module + ".weight");
    if (auto q = m_.config_.quantizationOf(module)) {
      // Both divisions must be exact, or rows would not end on group and word boundaries.
      if (cols % q->groupSize != 0 || (C * q->bits) % 32 != 0)
        fail(weight, std::to_string(cols) + " inputs do not split into groups of " + std::to_string(q->groupSize));
      if (weight.info->dtype != TensorDType::U32)
        fail(weight, std::string("dtype ") + dtypeName(weight.info->dtype) + " where U32 (quantized) is needed");
      expectShape(weight, {R, C * q->bits / 32});
      const TensorRef& scales = require(module + ".scales");
      const TensorRef& biases = require(module + ".biases");
      const std::uint64_t groups = C / q->groupSize;
      for (const TensorRef* t : {&scales, &biases}) {
        expectShape(*t, {R, groups});
        if (t->info->dtype == TensorDType::U32) fail(*t, "dtype U32 where a float type is needed");
      }
      if (scales.info->dtype != biases.info->dtype) fail(biases, "dtype differs from the scales'");
      w.bits = q->bits;
      w.groupSize = q->groupSize;
      w.wordsPerRow = C * q->bits / 32;
      w.words = static_cast<const std::uint32_t*>(aligned(weight));
      w.scales = aligned(scales);
      w.biases = aligned(biases);
      // Scales and biases share one dtype, checked above; any float dtype other than F32 or F16 is
      // taken as BF16.
      w.scaleType = scales.info->dtype == TensorDType::F32   ? ScaleType::F32
                    : scales.info->dtype == TensorDType::F16 ? ScaleType::F16
                                                             : ScaleType::BF16;
    } else {
      expectShape(weight, {R, C});
      w.values = floats(weight);
    }
    if (withBias) w.bias = vector(module + ".bias", rows);
    return w;
  }

 private:
  DecoderModel& m_;
};

// The configuration is read before the weights, since shapes and quantization are checked against
// it. A stop request is honoured before opening the weights and before each layer by throwing
// cancelled.
std::shared_ptr<const DecoderModel> DecoderModel::load(const std::filesystem::path& folder, std::stop_token stop) {
  auto model = std::shared_ptr<DecoderModel>(new DecoderModel());
  model->config_ = DecoderConfig::load(folder);
  if (stop.stop_requested()) throw LanguageModelError(Code::cancelled, "");
  model->weights_ = WeightSet::open(folder, stop);
  const DecoderConfig& c = model->config_;
  Builder b(*model);

  const int H = c.hiddenSize, hd = c.headDim;
  // The embedding is kept as a linear weight so that forward can read a single token's row,
  // quantized or not.
  model->embedding_ = b.linear("model.embed_tokens", c.vocabSize, H, false);
  for (int i = 0; i < c.layerCount; ++i) {
    if (stop.stop_requested()) throw LanguageModelError(Code::cancelled, "");
    const std::string p = "model.layers." + std::to_string(i) + ".";
    DecoderLayer l;
    l.inputNorm = b.vector(p + "input_layernorm.weight", H);
    l.postAttentionNorm = b.vector(p + "post_attention_layernorm.weight", H);
    l.q = b.linear(p + "self_attn.q_proj", c.headCount * hd, H, c.qkvBias);
    l.k = b.linear(p + "self_attn.k_proj", c.kvHeadCount * hd, H, c.qkvBias);
    l.v = b.linear(p + "self_attn.v_proj", c.kvHeadCount * hd, H, c.qkvBias);
    l.o = b.linear(p + "self_attn.o_proj", H, c.headCount * hd, c.outputBias);
    // q_norm and k_norm must come as a pair; when only one exists, `require` on the other throws.
    const bool qNorm = model->weights_->find(p + "self_attn.q_norm.weight") != nullptr;
    const bool kNorm = model->weights_->find(p + "self_attn.k_norm.weight") != nullptr;
    if (qNorm != kNorm) b.require(p + (qNorm ? "self_attn.k_norm.weight" : "self_attn.q_norm.weight"));
    if (qNorm) {
      l.qNorm = b.vector(p + "self_attn.q_norm.weight", hd);
      l.kNorm = b.vector(p + "self_attn.k_norm.weight", hd);
    }
    l.gate = b.linear(p + "mlp.gate_proj", c.intermediateSize, H, false);
    l.up = b.linear(p + "mlp.up_proj", c.intermediateSize, H, false);
    l.down = b.linear(p + "mlp.down_proj", H, c.intermediateSize, false);
    model->layers_.push_back(l);
  }
  model->finalNorm_ = b.vector("model.norm.weight", H);
  // With tied embeddings the head is a copy of the embedding's view, so both read the same tensor
  // data.
  model->head_ = c.tiedEmbeddings ? model->embedding_ : b.linear("lm_head", c.vocabSize, H, false);
  return model;
}

// A decode step reads the whole head but only one embedding row. Each layer adds its seven
// matrices and two norm vectors of H floats, and the final norm is added once. For example, H =
// 2048 makes each norm 8192 bytes.
std::uint64_t DecoderModel::bytesPerToken() const {
  std::uint64_t total = head_.bytes() + embedding_.bytes() / static_cast<std::uint64_t>(embedding_.rows);
  const std::uint64_t norm = static_cast<std::uint64_t>(config_.hiddenSize) * 4;
  for (const auto& l : layers_)
    total += l.q.bytes() + l.k.bytes() + l.v.bytes() + l.o.bytes() + l.gate.bytes() + l.up.bytes() + l.down.bytes() + 2 * norm;
  return total + norm;
}

// ---- forward pass ----

namespace {

// Squares are summed in double. `out` may alias `x`, as the in-place query and key norms do,
// because the scale is fixed before any write. For example, x = {3, 4} with eps near 0 gives a
// mean square of 12.5 and a scale of about 0.283.
void rmsNorm(const float* x, const float* weight, float* out, int n, float eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float scale = static_cast<float>(1.0 / std::sqrt(ss / n + eps));
  for (int i = 0; i < n; ++i) out[i] = x[i] * scale * weight[i];
}

// Rotates pairs (i, i + d/2) of one head by the position's angles (cos then sin, d/2 each).
void rotate(float* x, const float* cosSin, int d) {
  // `cosSin` has the layout `forward` writes into `rope_`: half cosines followed by half sines.
  const int half = d / 2;
  const float* cs = cosSin;
  const float* sn = cosSin + half;
  for (int i = 0; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    x[i] = a * cs[i] - b * sn[i];
    x[i + half] = a * sn[i] + b * cs[i];
  }
}

constexpr std::size_t kTileBytesPerThread = 4u << 20;
constexpr int kMinGemmTokens = 8;
// Target weight bytes per decode chunk, with `kMinBlockRows` as the floor on rows per chunk.
constexpr std::size_t kBlockBytes = 96u << 10;
constexpr std::size_t kMinBlockRows = 16;
// Attention with fewer multiply-adds than this runs on the calling thread: handing it out would
// cost about as much as it saves.
constexpr std::size_t kMinParallelAttention = 1u << 17;

}  // namespace

// `maxStep` is raised to at least 1. A `decodeThreads` of 0 or less means the whole pool, and
// larger values are capped at the pool size.
DecoderSession::DecoderSession(const DecoderModel& model, int capacity, int maxStep, ScratchCache& cache,
                               WorkerPool& pool, KernelLevel level, int decodeThreads)
    : model_(model),
      c_(model.config()),
      pool_(pool),
      level_(level),
      capacity_(capacity),
      maxStep_(std::max(1, maxStep)),
      decodeThreads_(decodeThreads > 0 ? std::min(decodeThreads, pool.size()) : pool.size()) {
  const std::size_t S = static_cast<std::size_t>(maxStep_);
  const std::size_t hd = c_.headDim, H = c_.hiddenSize, I = c_.intermediateSize;
  const std::size_t qd = static_cast<std::size_t>(c_.headCount) * hd, kvd = static_cast<std::size_t>(c_.kvHeadCount) * hd;
  // Keys and then values share one block. Each side is laid out
  // [layer][kvHead][position][headDim], so one side holds layers × kvd × capacity floats.
  const std::size_t perSide = checkedProduct({static_cast<std::size_t>(c_.layerCount), kvd, static_cast<std::size_t>(capacity)});
  kvBlock_ = cache.acquire(checkedProduct({perSide, 2, sizeof(float)}));
  keys_ = kvBlock_.floats();
  values_ = keys_ + perSide;

  const std::size_t threads = static_cast<std::size_t>(pool.size());
  // This list is in the same order as `slots` below. Each size is rounded up to 16 floats, so 100
  // floats take 112. `scores` gets `capacity` floats per pool thread because attention indexes it
  // by thread.
  const std::size_t sizes[] = {S * H, S * H, S * qd, S * kvd, S * kvd, S * qd, S * H, S * I, S * I,
                               threads * static_cast<std::size_t>(capacity), S * hd};
  std::size_t total = 0;
  for (std::size_t s : sizes) total += (s + 15) / 16 * 16;
  workBlock_ = cache.acquire(total * sizeof(float));
  float* p = workBlock_.floats();
  float** slots[] = {&h_, &xn_, &q_, &k_, &v_, &attn_, &tmp_, &gate_, &up_, &scores_, &rope_};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    *slots[i] = p;
    p += (sizes[i] + 15) / 16 * 16;
  }
  // Tiles are only needed when a step can reach `linear`'s sgemm path. For example, with a widest
  // width of 11008, 16 rows need 176,128 floats, below the 1,048,576 of 4 MiB, so each thread gets
  // 4 MiB.
  if (maxStep_ >= kMinGemmTokens) {
    // Room for at least 16 rows of the widest matrix per thread.
    const std::size_t widest = std::max({H, I, qd});
    const std::size_t perThread = std::max(kTileBytesPerThread / sizeof(float), 16 * widest);
    tileFloats_ = perThread * threads;
    tileBlock_ = cache.acquire(tileFloats_ * sizeof(float));
  }
}

// The input is prepared once from the first job's width, so every job must share it and at least
// one job is required.
void DecoderSession::matVecMany(std::initializer_list<std::pair<const LinearWeight*, float*>> jobs, const float* x) {
  input_.prepare(x, jobs.begin()->first->cols);
  std::size_t totalRows = 0, totalBytes = 0;
  for (const auto& j : jobs) {
    totalRows += static_cast<std::size_t>(j.first->rows);
    totalBytes += j.first->bytes();
  }
  // Small blocks of rows taken as threads come free, so that a thread the scheduler holds back
  // leaves little for the others to wait on: about kBlockBytes of weights each, and at least a
  // few per thread.
  const std::size_t rowBytes = std::max<std::size_t>(1, totalBytes / std::max<std::size_t>(1, totalRows));
  // For example, q, k and v of 4096 rows each on 8 decode threads give perThread ceil(12288/32) =
  // 384. If a row averages 2304 bytes, 98304/2304 gives 42, so grain = max(16, min(42, 384)) = 42.
  const std::size_t perThread = (totalRows + 4 * decodeThreads_ - 1) / (4 * static_cast<std::size_t>(decodeThreads_));
  const int grain = static_cast<int>(std::max<std::size_t>(kMinBlockRows, std::min(kBlockBytes / rowBytes, perThread)));
  chunks_.clear();
  for (const auto& [w, y] : jobs)
    for (int r = 0; r < w->rows; r += grain) chunks_.push_back({w, y, r, std::min(w->rows, r + grain)});
  pool_.parallelFor(
      chunks_.size(), 1,
      [&](std::size_t b, std::size_t e, int) {
        for (std::size_t i = b; i < e; ++i)
          matVecRows(*chunks_[i].w, input_, chunks_[i].y, chunks_[i].r0, chunks_[i].r1, level_);
      },
      decodeThreads_);
}

// `y` holds `count` rows of `rows` outputs each, one per token.
void DecoderSession::linear(const LinearWeight& w, const float* x, int count, float* y) {
  const int rows = w.rows, cols = w.cols;
  // A few tokens read the weights once each; dequantizing them all for the product would cost more.
  if (count < kMinGemmTokens) {
    for (int t = 0; t < count; ++t)
      matVecMany({{&w, y + static_cast<std::size_t>(t) * rows}}, x + static_cast<std::size_t>(t) * cols);
    return;
  }
  // Each worker takes tiles of rows, dequantizes one into its own buffer and multiplies it with
  // OpenBLAS in its own thread: one pool of threads, and no hand-over between two.
  if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);
  const std::size_t perThread = tileFloats_ / static_cast<std::size_t>(pool_.size());
  // At least two tiles per thread where the matrix allows, in multiples of 16 rows.
  const int fit = static_cast<int>(perThread / static_cast<std::size_t>(cols)) / 16 * 16;
  const int share = (rows + 2 * pool_.size() - 1) / (2 * pool_.size());
  const int tileRows = std::max(16, std::min(fit, (share + 15) / 16 * 16));
  const std::size_t tiles = static_cast<std::size_t>((rows + tileRows - 1) / tileRows);
  pool_.parallelFor(tiles, 1, [&](std::size_t begin, std::size_t end, int thread) {
    // Each worker uses its own slice of the tile block, found by its pool thread index.
    float* buffer = tileBlock_.floats() + perThread * static_cast<std::size_t>(thread);
    for (std::size_t t = begin; t < end; ++t) {
      const int r0 = static_cast<int>(t) * tileRows, r1 = std::min(rows, r0 + tileRows);
      const float* tile = w.values + static_cast<std::size_t>(r0) * cols;
      if (w.quantized()) {
        dequantizeRows(w, r0, r1, buffer, level_);
        tile = buffer;
      }
      // Writing at y + r0 with a row stride of `rows` fills columns r0..r1 of every token's output
      // row.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, r1 - r0, cols, 1.0f, x, cols, tile, cols, 0.0f, y + r0,
                  rows);
    }
  });
  // The bias is added serially once all tiles are done.
  if (w.bias)
    for (int t = 0; t < count; ++t)
      for (int r = 0; r < rows; ++r) y[static_cast<std::size_t>(t) * rows + r] += w.bias[r];
}

// Query heads share key-value heads in groups of perKv; with 32 and 8 heads, heads 0–3 read kv
// head 0. Token t attends causally to cached positions 0..position_+t, so `forward` must store
// this step's keys before calling.
void DecoderSession::attention(int layer, int count) {
  const int hd = c_.headDim, nh = c_.headCount, nkv = c_.kvHeadCount;
  const int perKv = nh / nkv;
  const std::size_t qd = static_cast<std::size_t>(nh) * hd;
  const std::size_t layerBase = static_cast<std::size_t>(layer) * nkv * capacity_ * hd;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const std::size_t work = static_cast<std::size_t>(count) * nh * static_cast<std::size_t>(position_ + count) * hd;
  // For example, one token with 32 heads, position 100 and headDim 128 gives 413,696
  // multiply-adds. That passes the threshold and runs on `decodeThreads_`.
  const int width = work < kMinParallelAttention ? 1 : count < kMinGemmTokens ? decodeThreads_ : pool_.size();
  pool_.parallelFor(static_cast<std::size_t>(count) * nh, 1, [&](std::size_t b, std::size_t e, int thread) {
    // Each thread has a row of `capacity` scores, so position_ + count must not exceed capacity.
    float* scores = scores_ + static_cast<std::size_t>(thread) * capacity_;
    for (std::size_t i = b; i < e; ++i) {
      const int t = static_cast<int>(i / nh), h = static_cast<int>(i % nh);
      const int kvh = h / perKv;
      const int last = position_ + t;  // attends to positions 0..last
      const float* q = q_ + t * qd + static_cast<std::size_t>(h) * hd;
      const float* K = keys_ + layerBase + static_cast<std::size_t>(kvh) * capacity_ * hd;
      const float* V = values_ + layerBase + static_cast<std::size_t>(kvh) * capacity_ * hd;
      // The largest score is subtracted before exponentiating so that `exp` cannot overflow.
      float maxScore = -std::numeric_limits<float>::infinity();
      for (int j = 0; j <= last; ++j) {
        scores[j] = dotProduct(q, K + static_cast<std::size_t>(j) * hd, hd, level_) * scale;
        maxScore = std::max(maxScore, scores[j]);
      }
      float sum = 0;
      for (int j = 0; j <= last; ++j) {
        scores[j] = std::exp(scores[j] - maxScore);
        sum += scores[j];
      }
      float* out = attn_ + t * qd + static_cast<std::size_t>(h) * hd;
      std::fill(out, out + hd, 0.0f);
      const float inv = 1.0f / sum;
      for (int j = 0; j <= last; ++j) axpy(scores[j] * inv, V + static_cast<std::size_t>(j) * hd, out, hd, level_);
    }
  }, width);
}

// The scratch is sized for `maxStep` tokens and the cache for `capacity` positions; `forward`
// itself checks neither.
void DecoderSession::forward(const int* tokens, int count, float* logits) {
  const int H = c_.hiddenSize, hd = c_.headDim, nh = c_.headCount, nkv = c_.kvHeadCount, I = c_.intermediateSize;
  const std::size_t qd = static_cast<std::size_t>(nh) * hd, kvd = static_cast<std::size_t>(nkv) * hd;
  const float eps = c_.rmsNormEps;
  const std::size_t grain = 4;

  // Each token's hidden state starts as its own embedding row.
  for (int t = 0; t < count; ++t) dequantizeRows(model_.embedding(), tokens[t], tokens[t] + 1, h_ + static_cast<std::size_t>(t) * H, level_);

  // cos and sin per position, shared by every layer and head.
  const int half = hd / 2;
  for (int t = 0; t < count; ++t) {
    float* cs = rope_ + static_cast<std::size_t>(t) * hd;
    for (int i = 0; i < half; ++i) {
      // invFreq = theta^(-2i/hd). For example, theta 10000, hd 128 and i = 32 give 0.01.
      const double invFreq = std::pow(static_cast<double>(c_.ropeTheta), -2.0 * i / hd);
      const double angle = static_cast<double>(position_ + t) * invFreq;
      cs[i] = static_cast<float>(std::cos(angle));
      cs[half + i] = static_cast<float>(std::sin(angle));
    }
  }

  // A single token runs inline; otherwise the pool takes tokens in grains of 4.
  auto rows = [&](auto&& body) {
    if (count == 1) return body(0, 1);
    pool_.parallelFor(static_cast<std::size_t>(count), grain, [&](std::size_t b, std::size_t e, int) {
      body(static_cast<int>(b), static_cast<int>(e));
    });
  };

  for (std::size_t li = 0; li < model_.layers().size(); ++li) {
    const DecoderLayer& L = model_.layers()[li];
    rows([&](int b, int e) {
      for (int t = b; t < e; ++t) rmsNorm(h_ + static_cast<std::size_t>(t) * H, L.inputNorm, xn_ + static_cast<std::size_t>(t) * H, H, eps);
    });
    if (count == 1) {
      // q, k and v all read `xn_` of width H, so a single dispatch can cover all three.
      matVecMany({{&L.q, q_}, {&L.k, k_}, {&L.v, v_}}, xn_);
    } else {
      linear(L.q, xn_, count, q_);
      linear(L.k, xn_, count, k_);
      linear(L.v, xn_, count, v_);
    }
    const std::size_t layerBase = li * kvd * static_cast<std::size_t>(capacity_);
    rows([&](int b, int e) {
      for (int t = b; t < e; ++t) {
        const float* cs = rope_ + static_cast<std::size_t>(t) * hd;
        for (int h = 0; h < nh; ++h) {
          float* q = q_ + t * qd + static_cast<std::size_t>(h) * hd;
          // The optional per-head norm is applied before the rotation.
          if (L.qNorm) rmsNorm(q, L.qNorm, q, hd, eps);
          rotate(q, cs, hd);
        }
        for (int h = 0; h < nkv; ++h) {
          float* k = k_ + t * kvd + static_cast<std::size_t>(h) * hd;
          if (L.kNorm) rmsNorm(k, L.kNorm, k, hd, eps);
          rotate(k, cs, hd);
          // Positions in the cache are absolute: slot position_ + t of this layer and kv head.
          const std::size_t at = layerBase + (static_cast<std::size_t>(h) * capacity_ + position_ + t) * hd;
          std::memcpy(keys_ + at, k, hd * sizeof(float));
          std::memcpy(values_ + at, v_ + t * kvd + static_cast<std::size_t>(h) * hd, hd * sizeof(float));
        }
      }
    });
    attention(static_cast<int>(li), count);
    linear(L.o, attn_, count, tmp_);
    // The attention output is added to the residual, and the result is normalized into `xn_` for
    // the MLP.
    rows([&](int b, int e) {
      for (int t = b; t < e; ++t) {
        float* h = h_ + static_cast<std::size_t>(t) * H;
        const float* o = tmp_ + static_cast<std::size_t>(t) * H;
        for (int i = 0; i < H; ++i) h[i] += o[i];
        rmsNorm(h, L.postAttentionNorm, xn_ + static_cast<std::size_t>(t) * H, H, eps);
      }
    });
    if (count == 1) {
      matVecMany({{&L.gate, gate_}, {&L.up, up_}}, xn_);
    } else {
      linear(L.gate, xn_, count, gate_);
      linear(L.up, xn_, count, up_);
    }
    rows([&](int b, int e) {
      for (std::size_t i = static_cast<std::size_t>(b) * I; i < static_cast<std::size_t>(e) * I; ++i) {
        const float g = gate_[i];
        // SiLU of the gate times up is written back into `gate_`, which then feeds the down
        // projection.
        gate_[i] = g / (1.0f + std::exp(-g)) * up_[i];
      }
    });
    linear(L.down, gate_, count, tmp_);
    rows([&](int b, int e) {
      for (std::size_t i = static_cast<std::size_t>(b) * H; i < static_cast<std::size_t>(e) * H; ++i) h_[i] += tmp_[i];
    });
  }
  // `position_` advances only after every layer, so all layers in this call place tokens from the
  // same starting position.
  position_ += count;
  if (logits) {
    // Only the last token's hidden state is normalized and projected to logits.
    const float* last = h_ + static_cast<std::size_t>(count - 1) * H;
    rmsNorm(last, model_.finalNorm(), xn_, H, eps);
    matVecMany({{&model_.head(), logits}}, xn_);
  }
}

}  // namespace platform::lm
