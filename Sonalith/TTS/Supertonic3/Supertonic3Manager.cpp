/*
 * Drives Supertonic 3 end to end. initialize builds and loads the model store, loads the Unicode
 * processor with a download-backed recovery, and only then publishes the store and synthesizer
 * together under mutex_. synthesize takes a snapshot of the synthesizer and splits the text into
 * chunks whose encoded form fits 128 scalars. It predicts every chunk's duration first to size the
 * output once, then synthesizes each chunk and joins them with silence. cleanup withdraws both
 * pointers and unloads the store, after which initialize can build them again.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <stdexcept>

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/NumberFormat.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

namespace {

// "unknown" is reached only for a value outside the four enumerators.
std::string unitsName(platform::ComputeUnits units) {
  switch (units) {
    case platform::ComputeUnits::cpuOnly: return "cpuOnly";
    case platform::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case platform::ComputeUnits::all: return "all";
    case platform::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

// The fixed encoded text length of the models; every planned chunk must normalize to at most this
// many scalars.
constexpr int encodedLimit = Supertonic3Constants::textTFixed;

// Encoded scalars of a piece spoken alone; a piece that normalizes to nothing counts as none.
size_t encodedLength(const std::string& piece, const std::string& language, const Supertonic3UnicodeProcessor& p) {
  // Text that normalizes to nothing counts as 0 and so always fits; any other error, such as an
  // unsupported language, propagates.
  try {
    return p.identifiers(piece, language).size();
  } catch (const Supertonic3Error& e) {
    if (e.kind() == Supertonic3Error::Kind::emptyText) return 0;
    throw;
  }
}

// Packs `pieces` joined by `joiner` into parts whose encoded text fits; a piece that does not fit
// alone goes to `tooLong`.
template <typename TooLong>
void packEncoded(const std::vector<std::string>& pieces, const std::string& joiner, const std::string& language,
                 const Supertonic3UnicodeProcessor& processor, std::vector<std::string>& into, TooLong&& tooLong) {
  // Greedy: running is the part being built. Each piece is first tried joined to it, measured on
  // the whole joined text because normalization of the joined string need not equal the sum of its
  // pieces.
  std::string running;
  for (const auto& piece : pieces) {
    if (!running.empty()) {
      const auto joined = running + joiner + piece;
      if (encodedLength(joined, language, processor) <= encodedLimit) {
        running = joined;
        continue;
      }
      // The joined text overflows, so the finished part is emitted and the piece is tried on its
      // own below.
      into.push_back(running);
      running.clear();
    }
    if (encodedLength(piece, language, processor) <= encodedLimit) {
      running = piece;
    } else {
      // running is empty here, so every earlier part has already been emitted and the output keeps
      // text order.
      tooLong(piece);
    }
  }
  // The last open part is emitted only if non-empty; an empty `pieces` adds nothing.
  if (!running.empty()) into.push_back(running);
}

// Splits on whitespace scalars, so runs of whitespace yield no empty words. The words are repacked
// with single spaces, which replaces the original spacing. A word that alone exceeds the limit is
// packed by grapheme clusters with no joiner, and a single cluster over the limit throws
// textTooLong.
void splitToFit(const std::string& chunk, const std::string& language, const Supertonic3UnicodeProcessor& processor,
                std::vector<std::string>& into) {
  std::vector<std::string> words;
  std::u32string word;
  for (const char32_t c : scalars(chunk)) {
    if (isWhiteSpaceScalar(c)) {
      if (!word.empty()) words.push_back(fromScalars(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(fromScalars(word));
  packEncoded(words, " ", language, processor, into, [&](const std::string& longWord) {
    packEncoded(graphemeClusters(longWord), "", language, processor, into, [&](const std::string& cluster) {
      // Counted as the user wrote it: one character, against the language's chunk length in
      // characters (not the scalars it normalizes to).
      (void)cluster;
      throw Supertonic3Error::textTooLong(1, Supertonic3Constants::maxChunkLength(language));
    });
  });
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory,
                                       platform::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator, std::optional<uint64_t> noiseSeed)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      noiseSeed_(noiseSeed) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                          platform::ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
  manager->initialize();
  return manager;
}

bool Supertonic3Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize(std::stop_token stop) {
  // initializeMutex_ serializes whole initializations, so a second caller waits and then returns
  // here. isAvailable takes the separate mutex_, so synthesize and isAvailable are never held up
  // behind a load.
  std::lock_guard initializing(initializeMutex_);
  if (isAvailable()) return;
  // The store and processor are built in locals and published only at the end, so a throw anywhere
  // before leaves the manager unavailable.
  auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
  store->loadIfNeeded(stop);
  const auto indexer = store->unicodeIndexerURL();
  ModelHub::LoadOptions options;
  options.stop = stop;
  // The ensure step given to loadWithRecovery fetches this estimator's download variant of the
  // files into directory_.
  options.ensure = [&] {
    Supertonic3ResourceDownloader::ensureModels(directory_, vectorEstimatorOption_.downloadVariant(), {}, stop);
  };
  auto processor = ModelHub::loadWithRecovery(
      Repo::supertonic3, Supertonic3ResourceDownloader::modelRoot(directory_),
      {std::string(ModelNames::Supertonic3::unicodeIndexerFile)}, options,
      [&] { return ModelHub::readAsset(indexer, [&] { return Supertonic3UnicodeProcessor::load(indexer); }); });
  auto synthesizer = std::make_shared<Supertonic3Synthesizer>(
      store, std::move(processor), noiseSeed_ ? Supertonic3RandomSource(*noiseSeed_) : Supertonic3RandomSource());
  {
    // Both pointers are set under one lock so isAvailable and synthesize see both or neither.
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  logger_.info("Supertonic-3 ready (compute units: " + unitsName(computeUnits_) + ")");
}

// The chunker limits characters per language. Normalization can produce more scalars than
// characters, so each chunk is checked again against the 128-scalar limit, and only overlong ones
// are split further, in order.
std::vector<std::string> Supertonic3Manager::planChunks(const std::string& text, const std::string& language,
                                                        const Supertonic3UnicodeProcessor& processor) {
  std::vector<std::string> planned;
  for (const auto& chunk : Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language))) {
    if (encodedLength(chunk, language, processor) <= encodedLimit) {
      planned.push_back(chunk);
    } else {
      splitToFit(chunk, language, processor, planned);
    }
  }
  return planned;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
  // A shared_ptr snapshot keeps the synthesizer alive for this call even if cleanup resets
  // synthesizer_ meanwhile.
  std::shared_ptr<Supertonic3Synthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw Supertonic3Error::notInitialized();
  // Settings are checked before any chunking or model work.
  Supertonic3Synthesizer::checkSettings(totalSteps, speed);
  // An infinite or huge silence would ask for more memory than any machine has.
  if (!(silenceDuration >= 0.0f && silenceDuration <= Supertonic3Constants::maxSilenceDuration)) {
    throw std::invalid_argument("silenceDuration must be a finite number of seconds from 0 to " +
                                formatFloat(Supertonic3Constants::maxSilenceDuration) + " (got " +
                                formatFloat(silenceDuration) + ")");
  }
  const auto chunks = planChunks(text, language, synthesizer->processor());
  // Text that is empty or normalizes to nothing gives no chunks.
  if (chunks.empty()) throw Supertonic3Error::emptyText();
  const int sampleRate = synthesizer->store()->config().ae.sampleRate;
  const float silenceSamples = silenceDuration * static_cast<float>(sampleRate);
  // The silence is truncated to whole samples: 0.05 s at 44100 Hz gives 2205, and anything under
  // one sample gives none.
  const size_t silence = silenceSamples >= 1.0f ? static_cast<size_t>(silenceSamples) : 0;

  // The durations first, so that the result is sized once and each chunk's audio goes straight
  // into it: neither the chunks' audio nor a regrown copy is held beside the result.
  std::vector<Supertonic3Synthesizer::Durations> durations;
  durations.reserve(chunks.size());
  Result result;
  size_t total = 0;
  // The reserve total is each chunk's predicted sample count plus one silence before every chunk
  // after the first. A count of 0 from predictedSampleCount makes the reserve short, and appendTo
  // then grows the vector.
  for (size_t i = 0; i < chunks.size(); ++i) {
    durations.push_back(synthesizer->predictDurations(chunks[i], language, style, speed));
    const auto& seconds = durations.back().seconds;
    total += static_cast<size_t>(
                 Supertonic3Synthesizer::predictedSampleCount(seconds.empty() ? 0.0f : seconds[0], sampleRate)) +
             (i > 0 ? silence : 0);
    result.modelSeconds += durations.back().modelSeconds;
  }
  result.samples.reserve(total);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Passing the durations predicted above keeps the duration predictor from running a second
    // time.
    const auto audio = synthesizer->synthesizeAudio(chunks[i], language, style, totalSteps, speed, &durations[i]);
    if (i > 0) result.samples.insert(result.samples.end(), silence, 0.0f);
    audio.appendTo(result.samples);
    // Duration adds the exact silenceDuration rather than the truncated sample count, so it can
    // differ slightly from samples.size() divided by the rate.
    result.duration += audio.duration + (i > 0 ? silenceDuration : 0.0f);
    result.modelSeconds += audio.modelSeconds;
  }
  return result;
}

void Supertonic3Manager::cleanup() {
  std::shared_ptr<Supertonic3ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // Both pointers are withdrawn under the lock, and unload runs after it is released so
    // isAvailable is not blocked. Afterwards isAvailable is false and initialize loads again.
    store = std::move(store_);
    synthesizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace sonalith
