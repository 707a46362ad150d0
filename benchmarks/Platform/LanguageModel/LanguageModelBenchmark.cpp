// Decode and prefill of the CPU language-model runtime on a 4-bit model many times the
// last-level cache, written at start into a temporary folder. In the same run:
// - decode seconds per token against (bytes read per token ÷ the read bandwidth of a
//   multi-threaded stream over the same mapped file on all N threads), at the runtime's default
//   and at 1, N/2 and N threads, each idle and with N/2 busy threads;
// - prefill GFLOP/s at 512 tokens against OpenBLAS sgemm of the same shapes.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Platform/LanguageModel/DecoderModel.hpp"
#include "Platform/LanguageModel/SafetensorsFile.hpp"
#include "Platform/LanguageModel/WorkerPool.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace platform;

// The per-layer shapes below are built from these sizes. Every column count must divide by kGroup:
// 4096/64 gives 64 groups per row and 11008/64 gives 172. At kBits = 4, a 4096-wide row packs into
// 4096·4/32 = 512 32-bit words.
constexpr int kHidden = 4096, kInter = 11008, kHeads = 32, kKvHeads = 8, kHeadDim = 128, kVocab = 32000;
constexpr int kBits = 4, kGroup = 64;

// One linear projection of a decoder layer: `rows` outputs by `cols` inputs, the layout in which
// the model file stores its weight.
struct Shape {
  const char* name;
  int rows, cols;
};
// The seven projections of each layer. writeModel, layerBytes, prefillFlops and Sgemm512 all
// iterate over this one table, so they always agree on shapes.
const Shape kLayerShapes[] = {{"self_attn.q_proj", kHeads * kHeadDim, kHidden}, {"self_attn.k_proj", kKvHeads * kHeadDim, kHidden},
                              {"self_attn.v_proj", kKvHeads * kHeadDim, kHidden}, {"self_attn.o_proj", kHidden, kHeads * kHeadDim},
                              {"mlp.gate_proj", kInter, kHidden}, {"mlp.up_proj", kInter, kHidden},
                              {"mlp.down_proj", kHidden, kInter}};

// Bytes of one quantized matrix on disk: the packed weights, plus a scales table and a biases
// table, each holding one F16 (2 bytes) per group of kGroup columns. For q_proj (4096×4096) that
// is 8,388,608 + 2·4096·64·2 = 9,437,184 bytes.
std::uint64_t quantizedBytes(int rows, int cols) {
  return static_cast<std::uint64_t>(rows) * cols * kBits / 8 + 2ull * rows * (cols / kGroup) * 2;
}

// Bytes one decoder layer adds to the file. These must match what writeModel emits per layer: the
// seven quantized projections plus two F16 layer norms of kHidden each (the 16,384 bytes in `b`).
// With these shapes a layer comes to 99,696,640 bytes.
std::uint64_t layerBytes() {
  std::uint64_t b = 2ull * kHidden * 2;
  for (const auto& s : kLayerShapes) b += quantizedBytes(s.rows, s.cols);
  return b;
}

// ---- the model file ----

struct TensorPlan {
  // Each tensor's `bytes` equals the product of its shape times the element size. writeModel
  // derives both the header offsets and the amount of data written from it.
  std::string name, dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t bytes;
  // Chooses what writeModel fills the tensor's data with.
  enum { words, scales, biases, ones } fill;
};

// Adds the three safetensors entries of one quantized module: a U32 weight holding eight 4-bit
// values per word, and its per-group scales and biases.
void addQuantized(std::vector<TensorPlan>& plan, const std::string& module, int rows, int cols) {
  const std::uint64_t r = rows, words = static_cast<std::uint64_t>(cols) * kBits / 32, groups = cols / kGroup;
  plan.push_back({module + ".weight", "U32", {r, words}, r * words * 4, TensorPlan::words});
  plan.push_back({module + ".scales", "F16", {r, groups}, r * groups * 2, TensorPlan::scales});
  plan.push_back({module + ".biases", "F16", {r, groups}, r * groups * 2, TensorPlan::biases});
}

void writeModel(const std::filesystem::path& folder, int layers) {
  std::vector<TensorPlan> plan;
  // The embedding and output head are quantized like the layers and sit outside them. setUp counts
  // them as the fixed part of the file.
  addQuantized(plan, "model.embed_tokens", kVocab, kHidden);
  addQuantized(plan, "lm_head", kVocab, kHidden);
  plan.push_back({"model.norm.weight", "F16", {kHidden}, kHidden * 2, TensorPlan::ones});
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    for (const auto& s : kLayerShapes) addQuantized(plan, p + s.name, s.rows, s.cols);
    plan.push_back({p + "input_layernorm.weight", "F16", {kHidden}, kHidden * 2, TensorPlan::ones});
    plan.push_back({p + "post_attention_layernorm.weight", "F16", {kHidden}, kHidden * 2, TensorPlan::ones});
  }
  // Offsets are assigned in plan order, and the write loop below emits data in that same order.
  // The two loops must walk the plan identically or every offset after a change will point at the
  // wrong bytes.
  nlohmann::json header = nlohmann::json::object();
  std::uint64_t offset = 0;
  for (const auto& t : plan) {
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  std::string text = header.dump();
  // Pads the JSON with spaces to a multiple of 8. The data then starts 8-byte aligned after the
  // 8-byte length: a 1001-character header gets 7 spaces and becomes 1008. A header already a
  // multiple of 8 gets (8−0)%8 = 0 spaces.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(folder / "model.safetensors", std::ios::binary);
  const std::uint64_t length = text.size();
  // The safetensors layout is an 8-byte header length, then the header text, then all tensor data
  // back to back.
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A 16 MiB staging buffer (8 Mi 16-bit values). Each tensor is written in chunks of at most this
  // size, so memory use stays flat however many layers there are.
  std::vector<std::uint16_t> buffer(8u << 20);
  // A xorshift generator with a fixed nonzero seed. The file's contents are therefore the same on
  // every run; a zero state would stay zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (const auto& t : plan) {
    for (std::uint64_t done = 0; done < t.bytes;) {
      // `n` is this chunk's byte count. Every tensor's size is even, so n/2 counts whole 16-bit
      // values.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(t.bytes - done, buffer.size() * 2));
      // Each 64-bit draw yields four 16-bit values. The inner bound stops early when fewer than
      // four remain, e.g. a 4096-value norm takes exactly 1024 draws.
      for (std::size_t i = 0; i < n / 2; i += 4) {
        const std::uint64_t r = next();
        for (std::size_t k = 0; k < 4 && i + k < n / 2; ++k) {
          const auto v = static_cast<std::uint16_t>(r >> (16 * k));
          switch (t.fill) {
            case TensorPlan::words: buffer[i + k] = v; break;
            // Only the low 8 bits vary, so every scale and every bias stays near one fixed value
            // and the random weights never produce runaway activations.
            case TensorPlan::scales: buffer[i + k] = static_cast<std::uint16_t>(0x2100 | (v & 0xFF)); break;  // ≈ 0.01
            case TensorPlan::biases: buffer[i + k] = static_cast<std::uint16_t>(0xAD00 | (v & 0xFF)); break;  // ≈ −0.08
            case TensorPlan::ones: buffer[i + k] = 0x3C00; break;
          }
        }
      }
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  // The configuration must match the tensors written above. num_hidden_layers is the number of
  // layer blocks written, and tie_word_embeddings is false because lm_head is stored as its own
  // tensor.
  nlohmann::json config = {{"model_type", "llama"}, {"hidden_size", kHidden}, {"intermediate_size", kInter},
                           {"num_hidden_layers", layers}, {"num_attention_heads", kHeads},
                           {"num_key_value_heads", kKvHeads}, {"head_dim", kHeadDim}, {"vocab_size", kVocab},
                           {"max_position_embeddings", 4096}, {"rms_norm_eps", 1e-5}, {"rope_theta", 10000.0},
                           {"tie_word_embeddings", false},
                           {"quantization", {{"bits", kBits}, {"group_size", kGroup}}}};
  std::ofstream(folder / "config.json") << config.dump();
}

// The benchmarks pass token ids directly, so encoding and special tokens are never needed. decode
// returns one character per id so that output text still grows with each token.
class BenchTokenizer : public LanguageModelTokenizer {
 public:
  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<int>& ids, bool) const override { return std::string(ids.size(), 't'); }
  std::optional<int> tokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> idToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const nlohmann::json&, const nlohmann::json&, const nlohmann::json&) const override {
    return {};
  }
};
// Hands out the stub for any folder, so the model folder needs no tokenizer files.
struct BenchLoader : LanguageModelTokenizerLoader {
  std::shared_ptr<LanguageModelTokenizer> load(const std::filesystem::path&) override {
    return std::make_shared<BenchTokenizer>();
  }
};

// ---- shared state of the run ----

// N: the hardware's thread count, or PARLUNE_LM_BENCH_THREADS (to measure on a share of the
// machine, e.g. under taskset). Every pool and bound below is taken at N threads.
int benchThreads() {
  // Computed once, on the first call. An unset, zero, negative or non-numeric variable falls
  // through to the hardware count. That count is floored at 2 because hardware_concurrency may
  // report 0.
  static const int n = [] {
    if (const char* e = std::getenv("PARLUNE_LM_BENCH_THREADS"); e && std::atoi(e) > 0) return std::atoi(e);
    return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

// Filled by setUp and by the benchmarks as they run, and read by main's summary. A benchmark left
// out by a filter leaves its fields at 0, and main then skips the lines that need them.
struct Setup {
  std::unique_ptr<parlune::testing::TempDir> dir;
  int layers = 0;
  std::uint64_t lastLevelCache = 0, fileBytes = 0, bytesPerToken = 0;
  std::unique_ptr<CpuLanguageModelRuntime> runtime;
  std::shared_ptr<ModelContainer> container;
  double streamBytesPerSecond = 0, decodeSecondsPerToken = 0, decodeCpuSecondsPerToken = 0, prefillSeconds = 0, sgemmSeconds = 0;
};
Setup g;

void setUp() {
  // sysconf may report 0 or −1 for this cache. The size then falls back to 32 MiB.
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  g.lastLevelCache = llc > 0 ? static_cast<std::uint64_t>(llc) : 32ull << 20;
  const std::uint64_t ram = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // The file aims at four times the last-level cache, at least 1 GiB, but never more than a
  // quarter of RAM. With a 32 MiB cache and 16 GiB RAM, the target is 1 GiB.
  const std::uint64_t target = std::min(std::max<std::uint64_t>(4 * g.lastLevelCache, 1ull << 30), ram / 4);
  const std::uint64_t fixed = 2 * quantizedBytes(kVocab, kHidden);
  // The layer count fills the target left after the embedding and head (147,456,000 bytes). For 1
  // GiB that is (1,073,741,824 − 147,456,000) / 99,696,640 = 9 layers. std::min keeps the
  // subtraction from wrapping when the target is below the fixed part, and at least 2 layers are
  // always written.
  g.layers = static_cast<int>(std::max<std::uint64_t>(2, (target - std::min(target, fixed)) / layerBytes()));
  g.dir = std::make_unique<parlune::testing::TempDir>("parlune-lm-bench");
  const auto start = std::chrono::steady_clock::now();
  writeModel(g.dir->path(), g.layers);
  g.fileBytes = std::filesystem::file_size(g.dir->path() / "model.safetensors");
  std::printf("model: %d layers, %.2f GB (last-level cache %.0f MB), written in %.1f s\n", g.layers, g.fileBytes / 1e9,
              g.lastLevelCache / 1048576.0,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  CpuLanguageModelRuntimeOptions options;
  options.threads = benchThreads();
  g.runtime = std::make_unique<CpuLanguageModelRuntime>(options);
  BenchLoader loader;
  g.container = g.runtime->loadModel(g.dir->path(), loader);
  // The bytes one token's decode step reads. main divides this by the measured stream bandwidth to
  // get the decode bound.
  g.bytesPerToken = lm::DecoderModel::load(g.dir->path())->bytesPerToken();
}

// ---- benchmarks ----

__attribute__((target("avx2"))) std::uint64_t streamSlice(const std::byte* p, std::size_t n) {
  // Two independent accumulators let consecutive loads overlap. Only whole 64-byte blocks are
  // read, and the XOR of two lanes is returned so that the compiler cannot drop the loads.
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm256_add_epi64(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    acc1 = _mm256_add_epi64(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
  }
  acc0 = _mm256_add_epi64(acc0, acc1);
  return static_cast<std::uint64_t>(_mm256_extract_epi64(acc0, 0) ^ _mm256_extract_epi64(acc0, 3));
}

void StreamRead(benchmark::State& state) {
  lm::MappedFile file(g.dir->path() / "model.safetensors", "model.safetensors");
  lm::WorkerPool pool(g.runtime->threadCount());
  const std::size_t threads = static_cast<std::size_t>(pool.size());
  // Each slice is rounded down to a multiple of 64 so that streamSlice reads every byte of it. A
  // 1,000,000,000-byte file on 16 threads gives 62,499,968 bytes per slice; the tail is left
  // unread.
  const std::size_t slice = file.size() / threads / 64 * 64;
  std::vector<std::uint64_t> sink(threads);
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Slice t starts at t·slice, so the slices are disjoint and together cover slice × threads
    // bytes.
    pool.run([&](int t) { sink[t] = streamSlice(file.data() + t * slice, slice); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
    benchmark::DoNotOptimize(sink.data());
  }
  // Bandwidth is taken from the fastest iteration, not the median, because the bound is meant as
  // the best the machine reaches.
  g.streamBytesPerSecond = static_cast<double>(slice * threads) / best;
  state.counters["GB/s"] = g.streamBytesPerSecond / 1e9;
  state.counters["threads"] = static_cast<double>(threads);
}

// CPU time of the whole process, summed over all its threads.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void Decode(benchmark::State& state) {
  // 33 tokens give 32 decode steps to average over.
  const int tokens = 33;
  std::vector<int> prompt = {1, 2, 3, 4};
  GenerateParameters p;
  p.maxTokens = tokens;
  double best = 1e9, bestCpu = 1e9;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    auto stream = g.container->generate(prompt, p);
    GenerationInfo info;
    while (auto item = stream.next())
      if (auto* i = std::get_if<GenerationInfo>(&*item)) info = *i;
    // The first token comes from the prompt's logits; each later one is one decode step.
    const double perToken = info.generateTime / (info.generationTokenCount - 1);
    state.SetIterationTime(perToken);
    best = std::min(best, perToken);
    // Processor time, spinning included, of the prompt and every step: what a shared machine pays.
    bestCpu = std::min(bestCpu, (processCpuSeconds() - cpu0) / (info.generationTokenCount + 3));
  }
  g.decodeSecondsPerToken = best;
  g.decodeCpuSecondsPerToken = bestCpu;
  state.counters["s/token"] = best;
  state.counters["CPU s/token"] = bestCpu;
  state.counters["MB/token"] = g.bytesPerToken / 1e6;
}

// Decode at 1, N/2 and N threads, each on an idle machine and with N/2 threads of busy work in
// the background (a dictation machine is never idle); and at the runtime's default share of a
// pool of N (decode threads 0).
std::map<std::pair<int, int>, double> loadedDecode;  // (decode threads or 0, busy) -> s/token

// Each call is a short burst of arithmetic, so a spinning thread checks its stop flag often.
std::uint64_t busyWork(std::uint64_t v) {
  for (int i = 0; i < 4096; ++i) v = v * 6364136223846793005ull + 1442695040888963407ull;
  return v;
}

// The parameter is a copy, so sorting leaves the caller's data untouched. For an even count it
// takes the upper middle: for 6 rounds that is index 3, the fourth-smallest. An empty vector gives
// 0.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The cases take turns, a few tokens each in a shuffled order every round, and each reports its
// median: the background load of a shared machine drifts, and then it drifts for all of them.
void DecodeUnderLoad(benchmark::State& state) {
  const int n = benchThreads();
  struct Case {
    int threads, busy;  // decode threads (0: the runtime's default share of N), busy threads
    std::shared_ptr<ModelContainer> container;
    std::vector<double> perToken;
  };
  std::vector<std::unique_ptr<CpuLanguageModelRuntime>> runtimes;
  std::vector<Case> cases;
  BenchLoader loader;
  // Four runtimes, each with its own loaded model: 1, N/2 and N decode threads, and a pool of N
  // whose decode count is left at 0 for the runtime to choose. Each contributes an idle case and a
  // loaded case; with N = 16 that is busy counts 0 and 8 over eight cases.
  for (int threads : {1, std::max(1, n / 2), n, 0}) {
    CpuLanguageModelRuntimeOptions options;
    options.threads = threads > 0 ? threads : n;
    options.decodeThreads = threads;
    runtimes.push_back(std::make_unique<CpuLanguageModelRuntime>(options));
    auto container = runtimes.back()->loadModel(g.dir->path(), loader);
    for (int busy : {0, n / 2}) cases.push_back({threads, busy, container, {}});
  }
  std::vector<int> prompt = {1, 2, 3, 4};
  GenerateParameters p;
  // Six tokens give five decode steps per case per round, and six rounds give six samples for each
  // median.
  p.maxTokens = 6;
  // A fixed seed, so the sequence of orders repeats from run to run.
  std::mt19937 rng(7);
  std::vector<std::size_t> order(cases.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t k : order) {
      Case& c = cases[k];
      std::atomic<bool> stop{false};
      std::vector<std::jthread> background;
      for (int i = 0; i < c.busy; ++i) {
        background.emplace_back([&stop, i] {
          std::uint64_t v = static_cast<std::uint64_t>(i);
          while (!stop.load(std::memory_order_relaxed)) v = busyWork(v);
          benchmark::DoNotOptimize(v);
        });
      }
      auto stream = c.container->generate(prompt, p);
      GenerationInfo info;
      while (auto item = stream.next())
        if (auto* i = std::get_if<GenerationInfo>(&*item)) info = *i;
      // The background lambdas ignore jthread's own stop request. This flag alone ends their
      // loops, so it must be set before `background` is destroyed at the end of the loop body,
      // where each thread is joined.
      stop = true;
      // The first token comes from the prompt's logits; each later one is one decode step.
      c.perToken.push_back(info.generateTime / (info.generationTokenCount - 1));
    }
    // An iteration's time is the whole round of all cases. The per-case figures come only from the
    // medians.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  for (const Case& c : cases) loadedDecode[{c.threads, c.busy}] = medianOf(c.perToken);
}

constexpr int kPrefill = 512;

// Multiply-adds count as 2 FLOPs. Per projection that is 2·512·rows·cols, which sums to about
// 181.5 GFLOP per layer. Causal attention forms Q·Kᵀ and the weighted sum of values over 512·513/2
// = 131,328 query–key pairs per head, adding about 2.15 GFLOP per layer.
double prefillFlops() {
  double linear = 0;
  for (const auto& s : kLayerShapes) linear += 2.0 * kPrefill * s.rows * s.cols;
  const double attention = 4.0 * kHeads * kHeadDim * (kPrefill * (kPrefill + 1) / 2.0);
  return g.layers * (linear + attention) + 2.0 * kHidden * kVocab;  // the head runs on the last token only
}

void Prefill512(benchmark::State& state) {
  std::vector<int> prompt(kPrefill);
  std::mt19937 rng(1);
  // Random ids below kVocab with a fixed seed, so every run prefills the same prompt.
  for (auto& t : prompt) t = static_cast<int>(rng() % kVocab);
  GenerateParameters p;
  // One token, so the run is essentially the prompt pass, which promptTime measures.
  p.maxTokens = 1;
  double best = 1e9;
  for (auto _ : state) {
    auto stream = g.container->generate(prompt, p);
    GenerationInfo info;
    while (auto item = stream.next())
      if (auto* i = std::get_if<GenerationInfo>(&*item)) info = *i;
    state.SetIterationTime(info.promptTime);
    best = std::min(best, info.promptTime);
  }
  g.prefillSeconds = best;
  state.counters["GFLOP/s"] = prefillFlops() / best / 1e9;
}

// The layers' matrix products as plain sgemm on float weights, same shapes, same machine.
void Sgemm512(benchmark::State& state) {
  // One weight buffer, sized for the largest projection, serves every shape. x and y are sized for
  // the widest input and output (kInter), so down_proj's 11008-column input fits as well as
  // gate_proj's 11008-row output.
  std::vector<float> weights(static_cast<std::size_t>(kInter) * kHidden), x(static_cast<std::size_t>(kPrefill) * kInter),
      y(static_cast<std::size_t>(kPrefill) * kInter);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> uni(-0.01f, 0.01f);
  for (auto& v : weights) v = uni(rng);
  for (auto& v : x) v = uni(rng);
  auto layer = [&] {
    // Computes X·Wᵀ: X is 512×cols and W is stored rows×cols like the model's weights, giving a
    // 512×rows result.
    for (const auto& s : kLayerShapes)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kPrefill, s.rows, s.cols, 1.0f, x.data(), s.cols,
                  weights.data(), s.cols, 0.0f, y.data(), s.rows);
  };
  // OpenBLAS with its own threads, as many as the runtime's (which runs it single-threaded
  // inside its workers, and sets that again when it next prefills).
  openblas_set_num_threads(g.runtime->threadCount());
  layer();  // warm up threads and pages
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    layer();
    // One layer's products times the layer count, to compare with a whole prefill. Attention and
    // the head are left out, as in the GFLOP figure below.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * g.layers;
    state.SetIterationTime(s);
    best = std::min(best, s);
  }
  g.sgemmSeconds = best;
  double linear = 0;
  for (const auto& s : kLayerShapes) linear += 2.0 * kPrefill * s.rows * s.cols;
  state.counters["GFLOP/s"] = g.layers * linear / best / 1e9;
}

// Benchmarks run in registration order. All of them rely on setUp, and main's decode bound needs
// StreamRead to have run.
BENCHMARK(StreamRead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeUnderLoad)->Iterations(6)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(Prefill512)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sgemm512)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The model is written after flags are parsed and before any benchmark runs.
  setUp();
  benchmark::RunSpecifiedBenchmarks();
  // A decode step can go no faster than reading its bytes at stream bandwidth: 1 GB per token at
  // 20 GB/s bounds it at 0.05 s, and a measured 0.08 s is then 62% efficiency.
  const double bound = g.streamBytesPerSecond > 0 ? g.bytesPerToken / g.streamBytesPerSecond : 0;
  if (bound > 0 && g.decodeSecondsPerToken > 0) {
    std::printf("decode: %.4f s/token on %d of %d threads, %.1f MB/token, stream %.1f GB/s (%d threads) -> bound %.4f "
                "s/token, efficiency %.0f%% (target 60%%); %.4f processor s/token (%.1f GB per processor second)\n",
                g.decodeSecondsPerToken, g.runtime->decodeThreadCount(), g.runtime->threadCount(), g.bytesPerToken / 1e6,
                g.streamBytesPerSecond / 1e9, g.runtime->threadCount(), bound, 100.0 * bound / g.decodeSecondsPerToken,
                g.decodeCpuSecondsPerToken, g.bytesPerToken / g.decodeCpuSecondsPerToken / 1e9);
  }
  const int defaultThreads = g.runtime->decodeThreadCount();
  for (const auto& [key, seconds] : loadedDecode) {
    const auto idle = loadedDecode.find({key.first, 0});
    // Each loaded entry is reported beside the idle entry with the same thread count; the idle
    // entries are themselves skipped.
    if (key.second == 0 || idle == loadedDecode.end()) continue;
    const std::string threads = key.first > 0 ? std::to_string(key.first) + " threads"
                                              : "the default (" + std::to_string(defaultThreads) + " threads)";
    std::printf("decode at %s: idle %.4f s/token (%.0f%% of the bound), with %d busy threads %.4f s/token (%.2fx idle%s)\n",
                threads.c_str(), idle->second, bound > 0 ? 100.0 * bound / idle->second : 0.0, key.second, seconds,
                seconds / idle->second, key.first > 0 ? "" : ", target 1.5x");
  }
  if (g.prefillSeconds > 0 && g.sgemmSeconds > 0) {
    double linear = 0;
    for (const auto& s : kLayerShapes) linear += 2.0 * kPrefill * s.rows * s.cols;
    std::printf("prefill %d tokens: %.2f s, %.0f GFLOP/s; sgemm of the same shapes %.0f GFLOP/s (%.0f%%)\n", kPrefill,
                g.prefillSeconds, prefillFlops() / g.prefillSeconds / 1e9, g.layers * linear / g.sgemmSeconds / 1e9,
                100.0 * (prefillFlops() / g.prefillSeconds) / (g.layers * linear / g.sgemmSeconds));
  }
  // The loaded model and runtime are released before the temporary folder, the last holder of the
  // files they were loaded from.
  g.container.reset();
  g.runtime.reset();
  g.dir.reset();
  benchmark::Shutdown();
  return 0;
}
