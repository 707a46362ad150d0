#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Shared/AppLogger.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"

namespace sonalith {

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

  AppLogger logger_{"KokoroAneModelStore"};
  mutable std::mutex mutex_;
  std::map<KokoroAneStage, std::shared_ptr<platform::Model>> models_;
  std::optional<KokoroAneVocab> vocab_;
  std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
  std::optional<std::filesystem::path> repoDirectory_;
  // The load under way, which later first callers wait for instead of loading again.
  std::optional<std::shared_future<void>> loading_;
  const std::optional<std::filesystem::path> directory_;
  const KokoroAneComputeUnits computeUnits_;
  const KokoroAneVariant variant_;
};

}  // namespace sonalith
