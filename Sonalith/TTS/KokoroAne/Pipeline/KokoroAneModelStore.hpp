#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

namespace sonalith {

class FrenchG2P;
class JapaneseG2P;
class MandarinG2pwModel;

// Everything the Kokoro engine loads from disk for one variant: the seven stage models, the
// vocabulary and the voice packs, fetched on first use and kept until cleanup(). An actor: every
// operation may be called from any thread.
class KokoroAneModelStore {
 public:
  // `directory` is the models root; none: the downloader's default root.
  KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                      KokoroAneVariant variant);

  // Downloads what is missing, loads the seven stages and the vocabulary and commits them together,
  // then preloads the variant's default voice. Overlapping first calls share one load and its
  // outcome. A failed load keeps nothing.
  void loadIfNeeded(std::stop_token stop = {});

  // Throws ZureriZizIduru modelNotLoaded (the stage's bundle name / "vocab.json") before a load.
  std::shared_ptr<platform::Model> model(KokoroAneStage stage) const;
  KokoroAneVocab vocabulary() const;
  // Cached by the name as given; fetched and loaded on first use.
  KokoroAneVoicePack voicePack(const std::string& name, std::stop_token stop = {});

  bool isLoaded() const;

  // ---- front-end pieces, built on first request and kept until cleanup() ----
  // Overlapping first requests of one piece share one build and its outcome; a failed build keeps
  // nothing. A cached asset its reader rejects is fetched once more through the shared repair
  // pass (ModelHub::loadWithRecovery).

  // A copy of the kept pipeline. Throws inputProcessingFailed on another variant, modelNotLoaded
  // before loadIfNeeded(), and the pinyin dictionary's failures; the jieba tables and the g2pW
  // model are optional (one log line each when they cannot be had).
  MandarinG2P mandarinG2PPipeline(std::stop_token stop = {});
  // Works before loadIfNeeded(). Throws inputProcessingFailed on another variant and the assets'
  // failures.
  std::shared_ptr<JapaneseG2P> japaneseG2PPipeline(std::stop_token stop = {});
  std::shared_ptr<FrenchG2P> frenchG2PPipeline(std::stop_token stop = {});
  // Any variant; never throws (but a cancellation). When the lexicon cannot be had: one warning,
  // the empty lexicon, and no new attempt for 300 seconds on the store's clock.
  std::shared_ptr<const KokoroAneLexicon> spanishLexicon(std::stop_token stop = {});
  // Replaces the kept pipeline's lexicon in place; pipelines handed out keep theirs. Outlives
  // cleanup().
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  // The multilingual G2P bundles of the shared folder (default root) fetched, repaired when they
  // fail to load, and loaded into MultilingualG2PModel::shared(); nothing more once it holds
  // them.
  static void ensureMultilingualG2P(std::stop_token stop = {});

  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The clock of the Spanish lexicon's hold; an empty function restores steady_clock.
  void setClockForTesting(Clock clock);
  static constexpr std::chrono::seconds spanishLexiconRetryHold{300};

  std::optional<std::filesystem::path> repoDirectory() const;
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
  KokoroAneVariant variant() const { return variant_; }

  // Drops everything loaded; deletes no file.
  void cleanup();

 private:
  struct Loaded {
    std::map<KokoroAneStage, std::shared_ptr<platform::Model>> models;
    KokoroAneVocab vocab;
    std::filesystem::path repoDirectory;
  };
  Loaded loadFromDisk(std::stop_token stop) const;

  // A piece under the lock: kept, or being built by one caller that the others wait for.
  template <class T>
  struct Piece {
    std::optional<T> value;
    std::optional<std::shared_future<T>> building;
  };
  // The kept value, the build under way, or a new build whose result is kept when `keep` says so
  // and no cleanup() came in between.
  template <class T, class Build, class Keep>
  T buildOnce(Piece<T>& piece, Build build, Keep keep);

  MandarinG2P buildMandarinG2P(std::stop_token stop);
  std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory,
                                                                std::stop_token stop) const;
  std::shared_ptr<JapaneseG2P> buildJapaneseG2P(std::stop_token stop);
  std::shared_ptr<FrenchG2P> buildFrenchG2P(std::stop_token stop);
  std::shared_ptr<const KokoroAneLexicon> fetchSpanishLexicon(std::stop_token stop);
  // A lexicon cache of the shared folder, fetched, read and repaired once when it fails to read.
  static KokoroAneLexicon readSharedLexicon(std::string_view fileName, std::stop_token stop);
  std::chrono::steady_clock::time_point now() const;

  AppLogger logger_{"KokoroAneModelStore"};
  mutable std::mutex mutex_;
  std::map<KokoroAneStage, std::shared_ptr<platform::Model>> models_;
  std::optional<KokoroAneVocab> vocab_;
  std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
  std::optional<std::filesystem::path> repoDirectory_;
  Piece<MandarinG2P> mandarinG2P_;
  Piece<std::shared_ptr<JapaneseG2P>> japaneseG2P_;
  Piece<std::shared_ptr<FrenchG2P>> frenchG2P_;
  Piece<std::shared_ptr<const KokoroAneLexicon>> spanishLexiconCache_;
  std::optional<std::chrono::steady_clock::time_point> spanishLexiconRetryAfter_;
  MandarinCustomLexicon mandarinCustomLexicon_;
  // Counts cleanup() calls, so a build that ends after one keeps nothing.
  uint64_t generation_ = 0;
  Clock clock_;
  // The load under way, which later first callers wait for instead of loading again.
  std::optional<std::shared_future<void>> loading_;
  const std::optional<std::filesystem::path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;
};

}  // namespace sonalith
