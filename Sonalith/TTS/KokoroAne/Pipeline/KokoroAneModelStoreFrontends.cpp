// The model store's per-language front-end pieces.
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace K = KokoroAneConstants;
namespace Downloader = KokoroAneResourceDownloader;

namespace {

// Reads a front-end piece through the repair pass: `ensure` has the files (repository-folder
// names below `root`) fetched, `read` reads them, each file through ModelHub::readAsset so that
// a repair fetches the failing one again. `ownLayout`: the files do not sit where the hub keeps
// them, so no listing can check them.
template <class Read>
auto readRepaired(Repo repo, const fs::path& root, std::set<std::string> files, bool ownLayout,
                  std::function<void()> ensure, std::stop_token stop, Read read) {
  // Packs the stop token, ensure hook and layout flag into the hub's options; the return type
  // follows whatever read returns.
  ModelHub::LoadOptions options;
  options.stop = stop;
  options.ensure = std::move(ensure);
  options.ownLayout = ownLayout;
  return ModelHub::loadWithRecovery(repo, root, files, options, read);
}

// Joins with a forward slash into a repo-relative file key, e.g. inFolder("a", "b.txt") gives
// "a/b.txt".
std::string inFolder(std::string_view folder, std::string_view file) {
  return std::string(folder) + "/" + std::string(file);
}

}  // namespace

// Copies the clock under the lock and calls it after the lock is released; an empty function falls
// back to steady_clock.
std::chrono::steady_clock::time_point KokoroAneModelStore::now() const {
  Clock clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void KokoroAneModelStore::setClockForTesting(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// Single-flight build of one piece. Under the lock, a kept value returns at once and a build under
// way is joined through its shared future. Otherwise this caller registers its own future and
// notes the current generation. The build itself runs outside the lock.
template <class T, class Build, class Keep>
T KokoroAneModelStore::buildOnce(Piece<T>& piece, Build build, Keep keep) {
  std::shared_future<T> pending;
  std::promise<T> outcome;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (piece.value) return *piece.value;
    if (piece.building) {
      pending = *piece.building;
    } else {
      piece.building = outcome.get_future().share();
      generation = generation_;
    }
  }
  // Waiters receive the builder's value, or its exception rethrown by get().
  if (pending.valid()) return pending.get();
  try {
    T built = build();
    {
      std::lock_guard lock(mutex_);
      piece.building.reset();
      // The result is kept only when no cleanup() ran during the build and keep accepts it; it is
      // still returned and published either way. E.g. the build starts at generation 3 and a
      // cleanup makes it 4: the pipeline reaches callers but is not cached.
      if (generation == generation_ && keep(built)) piece.value = built;
    }
    outcome.set_value(built);
    return built;
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      // Cleared before the exception is published, so the next request starts a fresh build
      // instead of rethrowing this failure.
      piece.building.reset();
    }
    outcome.set_exception(std::current_exception());
    throw;
  }
}

// ---- Mandarin ----

MandarinG2P KokoroAneModelStore::mandarinG2PPipeline(std::stop_token stop) {
  {
    // The fast path runs before the variant check. variant_ is const and a value is stored only
    // after that check passes, so on another variant every call reaches the throw.
    std::lock_guard lock(mutex_);
    if (mandarinG2P_.value) return *mandarinG2P_.value;
  }
  if (variant_ != KokoroAneVariant::mandarin) {
    throw ZureriZizIduru::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
  }
  // keep always returns true, so every completed build is cached unless a cleanup intervened;
  // callers get copies of the pipeline.
  return buildOnce(mandarinG2P_, [&] { return buildMandarinG2P(stop); }, [](const MandarinG2P&) { return true; });
}

MandarinG2P KokoroAneModelStore::buildMandarinG2P(std::stop_token stop) {
  const auto repoDir = repoDirectory();
  // Needs the committed repo folder, so it throws modelNotLoaded until loadIfNeeded has succeeded.
  if (!repoDir) throw ZureriZizIduru::modelNotLoaded("Mandarin G2P (repo not initialized)");
  const auto root = Downloader::modelRoot(directory_);
  const auto folder = *repoDir / K::g2pSubdir;
  const auto singlesFile = folder / K::g2pPinyinSingleFile;
  const auto phrasesFile = folder / K::g2pPinyinPhrasesFile;
  // The pinyin dictionary is required, so its failures propagate. ownLayout is true because these
  // files sit outside the hub's own layout, and the ensure hook places them under the repo folder.
  const auto dict = readRepaired(
      repo(variant_), root,
      {inFolder(K::g2pSubdir, K::g2pPinyinSingleFile), inFolder(K::g2pSubdir, K::g2pPinyinPhrasesFile)}, true, [&] { Downloader::ensureMandarinG2P(*repoDir, {}, stop); }, stop, [&] {
        auto singles = ModelHub::readAsset(
            singlesFile, [&] { return MandarinPinyinDict::parseSingles(readMandarinAssetFile(singlesFile)); });
        auto phrases = ModelHub::readAsset(
            phrasesFile, [&] { return MandarinPinyinDict::parsePhrases(readMandarinAssetFile(phrasesFile)); });
        // The constructor takes phrases first and singles second, the reverse of the read order
        // above.
        return std::make_shared<const MandarinPinyinDict>(std::move(phrases), std::move(singles));
      });

  std::shared_ptr<const MandarinJiebaHmm> hmm;
  // The jieba tables are optional. No folder skips them, and any non-cancellation failure below
  // only logs and leaves hmm null.
  if (const auto hmmFolder = Downloader::ensureMandarinJiebaHmm(*repoDir, stop)) {
    const std::vector<fs::path> tables{*hmmFolder / K::jiebaHmmStartFile, *hmmFolder / K::jiebaHmmTransFile,
                                       *hmmFolder / K::jiebaHmmEmitFile};
    try {
      hmm = readRepaired(
          repo(variant_), root,
          {inFolder(K::g2pSubdir, K::jiebaHmmStartFile), inFolder(K::g2pSubdir, K::jiebaHmmTransFile),
           inFolder(K::g2pSubdir, K::jiebaHmmEmitFile)},
          true,
          [&] {
            // Inside the repair pass a missing folder becomes an error, so it reaches the catch
            // below as a failure.
            if (!Downloader::ensureMandarinJiebaHmm(*repoDir, stop))
              throw ZureriZizIduru::downloadFailed("jieba HMM tables could not be fetched");
          },
          stop, [&] {
            std::vector<std::string> texts;
            for (const auto& table : tables)
              texts.push_back(ModelHub::readAsset(table, [&] { return readMandarinAssetFile(table); }));
            // The tables are only judged together; a failure names none of them.
            return std::make_shared<const MandarinJiebaHmm>(
                MandarinJiebaHmmTables::parse(texts[0], texts[1], texts[2]));
          });
      logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(hmm->tables().emit().size()) + ")");
    } catch (const std::exception&) {
      // Cancellation is rethrown so that a stop request is not logged as missing tables.
      if (isCancellation(std::current_exception())) throw;
      logger_.warning("Jieba HMM tables failed to parse (" + describe(std::current_exception()) +
                      "); HMM segmentation disabled.");
    }
  }
  // Optional like the jieba tables; a null result means the pipeline runs without g2pW.
  auto g2pw = loadG2pwIfAvailable(*repoDir, stop);

  MandarinG2P pipeline(dict, hmm, g2pw);
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock because setMandarinCustomLexicon may replace it from another thread.
    pipeline.setCustomLexicon(mandarinCustomLexicon_);
  }
  logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(dict->phrases().size()) +
               ", singles=" + std::to_string(dict->singles().size()) + ", jieba=" + (hmm ? "true" : "false") +
               ", g2pw=" + (g2pw ? "on" : "off") + ")");
  return pipeline;
}

std::shared_ptr<const MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory,
                                                                                   std::stop_token stop) const {
  // Returns null without trying to read when the g2pW assets cannot be fetched. Any later
  // non-cancellation failure is logged and also yields null.
  const auto folder = Downloader::ensureMandarinG2pw(repoDirectory, stop);
  if (!folder) return nullptr;
  try {
    const auto vocabFile = *folder / K::g2pwVocabFile;
    const auto charsFile = *folder / K::g2pwPolyphonicCharsFile;
    const auto bundle = *folder / K::g2pwModelBundle;
    // The texts and the bundle keep the hub's layout below the variant's folder.
    return readRepaired(
        repo(variant_), Downloader::modelRoot(directory_),
        {inFolder(K::g2pwSubdir, K::g2pwVocabFile), inFolder(K::g2pwSubdir, K::g2pwPolyphonicCharsFile),
         inFolder(K::g2pwSubdir, K::g2pwModelBundle)},
        false,
        [&] {
          if (!Downloader::ensureMandarinG2pw(repoDirectory, stop))
            throw ZureriZizIduru::downloadFailed("g2pW assets could not be fetched");
        },
        stop, [&] {
          auto tokenizer = ModelHub::readAsset(vocabFile, [&] { return MandarinBertTokenizer::load(vocabFile); });
          auto catalog = ModelHub::readAsset(
              charsFile, [&] { return MandarinPolyphoneCatalog(readMandarinUtf8File(charsFile)); });
          platform::ModelConfiguration configuration;
          // Pinned to CPU and neural engine instead of the store's per-stage compute units; the
          // other arguments come from the reads above.
          configuration.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
          auto model = ModelHub::loadModel(bundle, configuration, stop);
          return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                           512);
        });
  } catch (const std::exception&) {
    if (isCancellation(std::current_exception())) throw;
    logger_.info("g2pW load failed (" + describe(std::current_exception()) + ") \u2014 Mandarin G2P will run dict-only");
    return nullptr;
  }
}

// Stored even when no pipeline is kept yet, so buildMandarinG2P applies it to the next pipeline it
// builds.
void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  std::lock_guard lock(mutex_);
  mandarinCustomLexicon_ = std::move(lexicon);
  if (mandarinG2P_.value) mandarinG2P_.value->setCustomLexicon(mandarinCustomLexicon_);
}

// ---- Japanese ----

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::japaneseG2PPipeline(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (japaneseG2P_.value) return *japaneseG2P_.value;
  }
  if (variant_ != KokoroAneVariant::japanese) {
    throw ZureriZizIduru::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
  }
  // keep always returns true; every caller gets the same shared JapaneseG2P rather than a copy.
  return buildOnce(japaneseG2P_, [&] { return buildJapaneseG2P(stop); }, [](const auto&) { return true; });
}

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::buildJapaneseG2P(std::stop_token stop) {
  // Without a committed load it falls back to the downloader's folder for the Japanese variant,
  // which is why this works before loadIfNeeded().
  const auto repoDir = repoDirectory().value_or(Downloader::repositoryDirectory(KokoroAneVariant::japanese, directory_));
  const auto folder = repoDir / K::g2pSubdir;
  std::set<std::string> files;
  // Every Japanese asset is keyed under the g2p subfolder so the repair pass can single out the
  // one that fails.
  for (const auto name : K::japaneseG2PFiles) files.insert(inFolder(K::g2pSubdir, name));
  auto g2p = readRepaired(
      repo(KokoroAneVariant::japanese), Downloader::modelRoot(directory_), files, true,
      [&] { Downloader::ensureJapaneseG2P(repoDir, stop); }, stop, [&] {
        // Each file checked first, so that a repair fetches only the one at fault.
        for (const auto name : K::japaneseG2PFiles) {
          const auto local = folder / name;
          ModelHub::readAsset(local, [&] { JapaneseMecabDictionary::validateAsset(name, local); });
        }
        return std::make_shared<JapaneseG2P>(folder);
      });
  logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
  return g2p;
}

// ---- the shared folder ----

KokoroAneLexicon KokoroAneModelStore::readSharedLexicon(std::string_view fileName, std::stop_token stop) {
  // Always uses Repo::kokoro and the default root, whatever this store's directory or variant. The
  // ensure hook records the fetched file's path, and the reader depends on that hook having run
  // first.
  const std::string name(fileName);
  fs::path file;
  return readRepaired(
      Repo::kokoro, Downloader::modelRoot(std::nullopt), {name}, false,
      [&] { file = Downloader::ensureLexiconCache(name, std::nullopt, stop); }, stop,
      [&] { return ModelHub::readAsset(file, [&] { return KokoroAneLexicon::load(file); }); });
}

void KokoroAneModelStore::ensureMultilingualG2P(std::stop_token stop) {
  // Once loaded the model stays; the pass is not run again for every word.
  if (MultilingualG2PModel::shared().isLoaded()) return;
  const auto& bundles = ModelNames::MultilingualG2P::requiredModels();
  // The reader only makes the shared model load its bundles; there is no return value.
  readRepaired(
      Repo::kokoro, Downloader::modelRoot(std::nullopt), std::set<std::string>(bundles.begin(), bundles.end()), false,
      [&] { Downloader::ensureMultilingualG2PAssets(std::nullopt, {}, stop); }, stop,
      [] { MultilingualG2PModel::shared().ensureModelsAvailable(); });
}

// ---- French ----

std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchG2PPipeline(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (frenchG2P_.value) return *frenchG2P_.value;
  }
  if (variant_ != KokoroAneVariant::french) {
    throw ZureriZizIduru::inputProcessingFailed("French G2P requested on a non-french store");
  }
  // As with Japanese, one shared instance is cached for all callers.
  return buildOnce(frenchG2P_, [&] { return buildFrenchG2P(stop); }, [](const auto&) { return true; });
}

std::shared_ptr<FrenchG2P> KokoroAneModelStore::buildFrenchG2P(std::stop_token stop) {
  // Failures propagate here with no empty fallback, unlike Spanish, so frenchG2PPipeline throws
  // and buildOnce caches nothing.
  auto lexicon = readSharedLexicon(K::frenchLexiconCacheFile, stop);
  // Counted before the lexicon is moved into the converter.
  const auto entries = lexicon.lower.size();
  // Captures nothing of the store: the converter calls it from wherever it runs.
  FrenchG2P::Fallback fallback = [](const std::string& word) -> std::optional<std::string> {
    // The first word may run the repair pass; once the shared model holds its bundles this returns
    // at once. Its exceptions propagate out of the fallback.
    ensureMultilingualG2P();
    const auto pieces = MultilingualG2PModel::shared().phonemize(word, MultilingualG2PLanguage::french);
    if (!pieces) return std::nullopt;
    std::string joined;
    // The phonemized pieces are concatenated with no separator.
    for (const auto& piece : *pieces) joined += piece;
    return joined;
  };
  auto g2p = std::make_shared<FrenchG2P>(std::move(lexicon), std::move(fallback));
  logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
  return g2p;
}

// ---- Spanish ----

std::shared_ptr<const KokoroAneLexicon> KokoroAneModelStore::spanishLexicon(std::stop_token stop) {
  // A single empty lexicon, shared by every store and call, is returned during the hold and after
  // a failed fetch.
  static const auto empty = std::make_shared<const KokoroAneLexicon>();
  {
    std::lock_guard lock(mutex_);
    if (spanishLexiconCache_.value) return *spanishLexiconCache_.value;
  }
  // Read before the lock is taken, because now() takes mutex_ itself.
  const auto time = now();
  {
    std::lock_guard lock(mutex_);
    // During the hold no fetch is tried. E.g. a failure at t=10s sets the hold to end at 310s, so
    // calls until then get the empty lexicon.
    if (spanishLexiconRetryAfter_ && time < *spanishLexiconRetryAfter_) return empty;
  }
  auto lexicon = buildOnce(spanishLexiconCache_, [&] { return fetchSpanishLexicon(stop); },
                           [](const std::shared_ptr<const KokoroAneLexicon>& built) { return built != nullptr; });
  return lexicon ? lexicon : empty;
}

std::shared_ptr<const KokoroAneLexicon> KokoroAneModelStore::fetchSpanishLexicon(std::stop_token stop) {
  const std::string name(K::spanishLexiconCacheFile);
  try {
    auto lexicon = std::make_shared<const KokoroAneLexicon>(readSharedLexicon(name, stop));
    logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon->lower.size()) + " exceptions)");
    return lexicon;
  } catch (const std::exception&) {
    if (isCancellation(std::current_exception())) throw;
    logger_.warning("Spanish lexicon unavailable (" + describe(std::current_exception()) +
                    "); using spelling rules only");
    // The hold end is computed before taking the lock, since now() locks mutex_.
    const auto until = now() + spanishLexiconRetryHold;
    std::lock_guard lock(mutex_);
    spanishLexiconRetryAfter_ = until;
    // Returning null instead of throwing lets buildOnce publish a value, not an error, to waiting
    // callers.
    return nullptr;
  }
}

}  // namespace sonalith
