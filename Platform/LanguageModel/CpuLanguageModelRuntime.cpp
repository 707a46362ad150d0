#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/LanguageModel/DecoderModel.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/MatVecKernels.hpp"
#include "Platform/LanguageModel/ScratchCache.hpp"
#include "Platform/LanguageModel/StreamingDetokenizer.hpp"
#include "Platform/LanguageModel/WorkerPool.hpp"

namespace platform {

using Code = LanguageModelError::Code;

namespace {

lm::KernelLevel toLevel(LanguageModelKernels k) {
  switch (k) {
    case LanguageModelKernels::scalar: return lm::KernelLevel::scalar;
    case LanguageModelKernels::avx2: return lm::KernelLevel::avx2;
    case LanguageModelKernels::avx512:
    case LanguageModelKernels::automatic: break;
  }
  return lm::KernelLevel::avx512;
}

LanguageModelKernels fromLevel(lm::KernelLevel l) {
  switch (l) {
    case lm::KernelLevel::scalar: return LanguageModelKernels::scalar;
    case lm::KernelLevel::avx2: return LanguageModelKernels::avx2;
    case lm::KernelLevel::avx512: break;
  }
  return LanguageModelKernels::avx512;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct GenerationJob {
  std::vector<int> prompt;
  GenerateParameters parameters;
  std::stop_token stop;
  std::shared_ptr<GenerationChannel> channel;
};

// A loaded model: its decoder, its tokenizer and the one thread that runs its generations in turn.
class CpuModelContainer : public ModelContainer {
 public:
  CpuModelContainer(std::shared_ptr<const lm::DecoderModel> model, std::shared_ptr<LanguageModelTokenizer> tokenizer,
                    std::shared_ptr<lm::ScratchCache> cache, std::shared_ptr<lm::WorkerPool> pool, int decodeThreads,
                    lm::KernelLevel level)
      : model_(std::move(model)),
        tokenizer_(std::move(tokenizer)),
        cache_(std::move(cache)),
        pool_(std::move(pool)),
        decodeThreads_(decodeThreads),
        level_(level) {
    const auto& c = model_->config();
    stopTokens_.insert(c.eosTokenIds.begin(), c.eosTokenIds.end());
    if (auto eos = tokenizer_->eosToken())
      if (auto id = tokenizer_->tokenToId(*eos)) stopTokens_.insert(*id);
    worker_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~CpuModelContainer() override {
    worker_.request_stop();
    worker_.join();
    // Generations that never started end as cancelled.
    for (auto& job : queue_) finishCancelled(job, 0);
  }

  std::vector<int> encode(const std::string& text) override {
    std::lock_guard lock(tokenizerMutex_);
    return tokenizer_->encode(text, true);
  }

  std::vector<int> prepare(const ChatInput& input) override {
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : input.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
    nlohmann::json context = nlohmann::json::object();
    for (const auto& [key, value] : input.templateVariables)
      std::visit([&](const auto& v) { context[key] = v; }, value);
    context["add_generation_prompt"] = true;
    std::lock_guard lock(tokenizerMutex_);
    return tokenizer_->applyChatTemplate(messages, nlohmann::json(nullptr), context);
  }

  GenerationStream generate(const std::vector<int>& prompt, const GenerateParameters& parameters,
                            std::stop_token stop) override {
    checkGenerateParameters(parameters);
    const auto& c = model_->config();
    if (prompt.empty()) throw LanguageModelError(Code::invalidInput, "the prompt is empty");
    for (int id : prompt)
      if (id < 0 || id >= c.vocabSize)
        throw LanguageModelError(Code::invalidInput, "token id " + std::to_string(id) + " is outside the vocabulary of " +
                                                         std::to_string(c.vocabSize));
    if (static_cast<long long>(prompt.size()) >= c.contextLength)
      throw LanguageModelError(Code::invalidInput, "a prompt of " + std::to_string(prompt.size()) +
                                                       " tokens leaves no room in the context of " +
                                                       std::to_string(c.contextLength));
    auto channel = std::make_shared<GenerationChannel>();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({prompt, parameters, std::move(stop), channel});
    }
    wake_.notify_one();
    return GenerationStream(channel);
  }

 private:
  void run(std::stop_token st) {
    for (;;) {
      GenerationJob job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, st, [&] { return !queue_.empty(); });
        if (st.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        generateNow(job, st);
      } catch (...) {
        job.channel->fail(std::current_exception());
      }
    }
  }

  static void finishCancelled(GenerationJob& job, int generated) {
    GenerationInfo info;
    info.promptTokenCount = static_cast<int>(job.prompt.size());
    info.generationTokenCount = generated;
    info.stopReason = GenerationStopReason::cancelled;
    job.channel->send(info);
    job.channel->finish();
  }

  void generateNow(GenerationJob& job, const std::stop_token& containerStop) {
    GenerationInfo info = produce(job, containerStop);
    // Scratch is back in the cache before the caller sees the end.
    job.channel->send(info);
    job.channel->finish();
  }

  GenerationInfo produce(GenerationJob& job, const std::stop_token& containerStop) {
    const auto& c = model_->config();
    const auto& p = job.parameters;
    const int promptLength = static_cast<int>(job.prompt.size());
    auto cancelled = [&] {
      return job.stop.stop_requested() || containerStop.stop_requested() || job.channel->consumerGone();
    };
    GenerationInfo info;
    info.promptTokenCount = promptLength;
    info.stopReason = GenerationStopReason::cancelled;
    if (cancelled()) return info;
    const int room = c.contextLength - promptLength;
    const int maxNew = p.maxTokens ? std::min(*p.maxTokens, room) : room;
    if (maxNew == 0) {
      info.stopReason = GenerationStopReason::length;
      return info;
    }

    // The prompt and every generated token but the last go through the model.
    const int capacity = promptLength + maxNew - 1;
    const int step = std::min(p.prefillStepSize, promptLength);
    lm::DecoderSession session(*model_, capacity, step, *cache_, *pool_, level_, decodeThreads_);
    auto logitsBlock = cache_->acquire(static_cast<std::size_t>(c.vocabSize) * sizeof(float));
    float* logits = logitsBlock.floats();

    const auto promptStart = std::chrono::steady_clock::now();
    for (int at = 0; at < promptLength; at += step) {
      if (cancelled()) return info;
      const int n = std::min(step, promptLength - at);
      session.forward(job.prompt.data() + at, n, at + n == promptLength ? logits : nullptr);
    }
    info.promptTime = secondsSince(promptStart);

    const auto generateStart = std::chrono::steady_clock::now();
    lm::StreamingDetokenizer detokenizer(*tokenizer_);
    info.stopReason = GenerationStopReason::length;
    for (;;) {
      // Greedy: the highest logit, the lowest id among equals.
      int token = 0;
      for (int i = 1; i < c.vocabSize; ++i)
        if (logits[i] > logits[token]) token = i;
      if (stopTokens_.count(token)) {
        info.stopReason = GenerationStopReason::stop;
        break;
      }
      ++info.generationTokenCount;
      std::string piece;
      {
        std::lock_guard lock(tokenizerMutex_);
        piece = detokenizer.add(token);
      }
      if (!piece.empty() && !job.channel->send(std::move(piece))) {
        info.stopReason = GenerationStopReason::cancelled;
        break;
      }
      if (info.generationTokenCount >= maxNew) break;
      if (cancelled()) {
        info.stopReason = GenerationStopReason::cancelled;
        break;
      }
      session.forward(&token, 1, logits);
    }
    std::string rest;
    {
      std::lock_guard lock(tokenizerMutex_);
      rest = detokenizer.flush();
    }
    if (!rest.empty()) job.channel->send(std::move(rest));
    info.generateTime = secondsSince(generateStart);
    return info;
  }

  std::shared_ptr<const lm::DecoderModel> model_;
  std::shared_ptr<LanguageModelTokenizer> tokenizer_;
  std::shared_ptr<lm::ScratchCache> cache_;
  std::shared_ptr<lm::WorkerPool> pool_;
  int decodeThreads_;
  lm::KernelLevel level_;
  std::set<int> stopTokens_;

  std::mutex tokenizerMutex_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<GenerationJob> queue_;
  std::jthread worker_;
};

}  // namespace

namespace {

// The processors this process may run on (a container or taskset may give it fewer than the
// machine has).
int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

CpuLanguageModelRuntime::CpuLanguageModelRuntime(CpuLanguageModelRuntimeOptions options)
    : cache_(lm::ScratchCache::create()) {
  const int threads = std::max(1, options.threads > 0 ? options.threads : availableProcessors());
  pool_ = std::make_shared<lm::WorkerPool>(threads);
  decodeThreads_ = options.decodeThreads > 0 ? std::min(options.decodeThreads, threads) : std::max(1, threads / 2);
  lm::KernelLevel level = toLevel(options.kernels);
  const lm::KernelLevel best = lm::bestKernelLevel();
  if (static_cast<int>(level) > static_cast<int>(best)) level = best;
  kernels_ = fromLevel(level);
}

CpuLanguageModelRuntime::~CpuLanguageModelRuntime() = default;

std::shared_ptr<ModelContainer> CpuLanguageModelRuntime::loadModel(const std::filesystem::path& folder,
                                                                   LanguageModelTokenizerLoader& tokenizerLoader,
                                                                   std::stop_token stop) {
  auto model = lm::DecoderModel::load(folder, stop);
  if (stop.stop_requested()) throw LanguageModelError(Code::cancelled, "");
  auto tokenizer = tokenizerLoader.load(folder);
  if (!tokenizer) throw LanguageModelError(Code::modelNotFound, "the tokenizer loader gave no tokenizer");
  if (stop.stop_requested()) throw LanguageModelError(Code::cancelled, "");
  return std::make_shared<CpuModelContainer>(std::move(model), std::move(tokenizer), cache_, pool_, decodeThreads_,
                                             toLevel(kernels_));
}

void CpuLanguageModelRuntime::setCacheLimit(std::size_t bytes) { cache_->setLimit(bytes); }
std::size_t CpuLanguageModelRuntime::cacheLimit() const { return cache_->limit(); }
std::size_t CpuLanguageModelRuntime::cachedBytes() const { return cache_->cachedBytes(); }
int CpuLanguageModelRuntime::threadCount() const { return pool_->size(); }
int CpuLanguageModelRuntime::decodeThreadCount() const { return decodeThreads_; }
LanguageModelKernels CpuLanguageModelRuntime::kernels() const { return kernels_; }

}  // namespace platform
