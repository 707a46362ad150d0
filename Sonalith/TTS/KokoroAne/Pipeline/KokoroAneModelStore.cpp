/*
 * Loads and holds one Kokoro variant's stage models, vocabulary and voice packs behind a single
 * mutex. loadIfNeeded runs loadFromDisk outside the lock. Overlapping first callers wait on one
 * shared future, and the models, vocab and repo folder are committed together only when the whole
 * read succeeds; the default voice is preloaded after that. model, vocabulary and voicePack read
 * only the committed state, so they throw modelNotLoaded until a commit has happened. cleanup
 * drops every reference and bumps the generation counter so that front-end builds finishing
 * afterwards keep nothing.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// Elapsed time on the monotonic clock in fractional milliseconds, e.g. 1.5 for 1500 microseconds.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Formats with the given count of decimals, e.g. fixed(1234.567, 2) gives "1234.57"; snprintf
// truncates to the 64-byte buffer instead of writing past it.
std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant) {}

// Runs the read through ModelHub::loadWithRecovery. The ensure hook fetches or finds the variant's
// files and records their folder. The loader lambda reads every stage bundle and the vocabulary,
// so an asset its reader rejects can be fetched once more and read again. It touches none of the
// committed members.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadFromDisk(std::stop_token stop) const {
  const Repo variantRepo = repo(variant_);
  fs::path repoDirectory;
  ModelHub::LoadOptions options;
  options.stop = stop;
  // The loader below reads the folder this hook stores by reference, so it relies on the hook
  // having run first.
  options.ensure = [&] { repoDirectory = KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, stop); };
  auto required = ModelNames::getRequiredModelNames(variantRepo);
  // The vocabulary joins the required set so the hub checks and repairs it together with the stage
  // bundles.
  required.insert(std::string(ModelNames::KokoroAne::vocab));
  return ModelHub::loadWithRecovery(
      variantRepo, KokoroAneResourceDownloader::modelRoot(directory_), required, options, [&] {
        Loaded loaded;
        loaded.repoDirectory = repoDirectory;
        logger_.info("Loading 7 KokoroAne CoreML models from " + loaded.repoDirectory.string() + "...");
        const auto start = std::chrono::steady_clock::now();
        for (const auto stage : allKokoroAneStages()) {
          const std::string bundle(bundleName(stage));
          const auto path = loaded.repoDirectory / bundle;
          std::error_code ec;
          // A missing bundle throws before its model is loaded; the partial Loaded is then
          // dropped, because loadIfNeeded commits only a complete result.
          if (!fs::exists(path, ec)) throw ZureriZizIduru::modelNotLoaded(bundle);
          platform::ModelConfiguration configuration;
          // Each stage gets the compute units that computeUnits_ chooses for it, so stages may run
          // on different hardware.
          configuration.computeUnits = computeUnits_.units(stage);
          configuration.allowLowPrecisionAccumulationOnGPU = true;
          const auto stageStart = std::chrono::steady_clock::now();
          loaded.models[stage] = ModelHub::loadModel(path, configuration, stop);
          logger_.info("  loaded " + bundle + " in " + fixed(millisecondsSince(stageStart), 0) + " ms");
        }
        logger_.info("All 7 KokoroAne models loaded in " + fixed(millisecondsSince(start) / 1000.0, 2) + "s");
        const auto vocabPath = loaded.repoDirectory / ModelNames::KokoroAne::vocab;
        // Parsed through readAsset, so a vocab file that fails to parse is handled as a repairable
        // asset.
        loaded.vocab = ModelHub::readAsset(vocabPath, [&] { return KokoroAneVocab::load(vocabPath); });
        logger_.info("Loaded vocab (" + std::to_string(loaded.vocab.map().size()) + " entries)");
        return loaded;
      });
}

// Single-flight load. Under the lock, a store that already has models returns at once. If a load
// is under way, the caller copies its shared future and later waits on it. Otherwise the caller
// registers its own future and does the load itself.
void KokoroAneModelStore::loadIfNeeded(std::stop_token stop) {
  std::shared_future<void> pending;
  std::promise<void> outcome;
  {
    std::lock_guard lock(mutex_);
    if (!models_.empty()) return;
    if (loading_) {
      pending = *loading_;
    } else {
      loading_ = outcome.get_future().share();
    }
  }
  // The wait happens outside the lock, so the loading caller can still take the lock to commit.
  if (pending.valid()) {
    pending.get();  // the other caller's error, if it failed
    return;
  }
  try {
    // The slow read runs without the lock; only the commit below takes it.
    auto loaded = loadFromDisk(stop);
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded.models);
    vocab_ = std::move(loaded.vocab);
    repoDirectory_ = std::move(loaded.repoDirectory);
    // Cleared in the same critical section as the commit, so a new caller sees either the pending
    // load or the loaded models.
    loading_.reset();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // Cleared before the error is published. The next call starts a fresh load, while callers
      // already holding the future still receive this exception.
      loading_.reset();
    }
    outcome.set_exception(std::current_exception());
    throw;
  }
  // Set only after the commit, so released waiters find model() succeeding.
  outcome.set_value();
  // The commit stands when the default voice fails; it is asked for again on its next use.
  voicePack(std::string(defaultVoice(variant_)), stop);
}

// The caller's shared_ptr keeps the model alive even if cleanup() clears the map afterwards.
std::shared_ptr<platform::Model> KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  const auto it = models_.find(stage);
  if (it == models_.end()) throw ZureriZizIduru::modelNotLoaded(std::string(bundleName(stage)));
  return it->second;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw ZureriZizIduru::modelNotLoaded(std::string(ModelNames::KokoroAne::vocab));
  return *vocab_;
}

// The cache check and the copy of the folder happen under the lock, while the download and parse
// run without it. Two first requests for one name may therefore both fetch. std::map::emplace
// keeps the entry inserted first, and each caller returns its own pack.
KokoroAneVoicePack KokoroAneModelStore::voicePack(const std::string& name, std::stop_token stop) {
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = voicePacks_.find(name); it != voicePacks_.end()) return *it->second;
    if (!repoDirectory_) throw ZureriZizIduru::modelNotLoaded("voice pack (repo not initialized)");
    folder = *repoDirectory_;
  }
  const auto file = KokoroAneResourceDownloader::ensureVoicePack(name, folder, variant_, stop);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    voicePacks_.emplace(name, pack);
  }
  logger_.info("Loaded voice pack '" + name + "'");
  return *pack;
}

// Compares the count against the full stage list and also requires the vocabulary, rather than
// only testing for emptiness.
bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return models_.size() == allKokoroAneStages().size() && vocab_.has_value();
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
  std::lock_guard lock(mutex_);
  return repoDirectory_;
}

// Drops only the store's references; models, pipelines and lexicons already handed out live on
// with their holders. mandarinCustomLexicon_ is kept. Incrementing generation_ makes any buildOnce
// under way return its result without caching it.
void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
  mandarinG2P_.value.reset();
  japaneseG2P_.value.reset();
  frenchG2P_.value.reset();
  spanishLexiconCache_.value.reset();
  spanishLexiconRetryAfter_.reset();
  ++generation_;
}

}  // namespace sonalith
