/*
 * Binds a custom vocabulary to a CTC model set and runs rescoring for each transcript.
 * Construction tokenizes every term that lacks CTC token ids, using the tokenizer beside the
 * models. It drops terms that yield no ids, hands the rest to a VocabularyRescorer and keeps a
 * copy for spotting. Each rescore call spots keywords in the audio to get per-frame log
 * probabilities and detections, turns token timings into word timings, lets the rescorer rewrite
 * the text and attaches the detected terms. Any failure while spotting ends in an empty result
 * rather than an exception.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// Passed to the rescorer as its margin in seconds on every call; all transcripts share this one
// value.
constexpr double kMarginSeconds = 0.5;

// The tokenizer of the folder the models were loaded from; their variant's default folder when
// they do not say.
std::filesystem::path tokenizerFolder(const CtcModels& models) {
  // An empty directory means the models did not record where they were loaded from.
  return models.directory.empty() ? CtcModels::defaultCacheDirectory(models.variant) : models.directory;
}

// Holds the vocabulary after tokenization together with the tokenizer that produced the ids, so
// both move into the rescorer as a pair.
struct Prepared {
  CustomVocabularyContext vocabulary;
  CtcTokenizer tokenizer;
};

// Loading the tokenizer comes first, so its exceptions leave the vocabulary untouched.
Prepared prepareVocabulary(CustomVocabularyContext vocabulary, const CtcModels& models, const AppLogger& logger) {
  CtcTokenizer tokenizer = CtcTokenizer::load(tokenizerFolder(models));
  // The list is rebuilt only when some term lacks ids; a vocabulary whose terms all carry ids
  // passes through unchanged and nothing is logged.
  const bool needsTokens = std::any_of(vocabulary.terms.begin(), vocabulary.terms.end(), [](const auto& t) {
    return !t.ctcTokenIds() || t.ctcTokenIds()->empty();
  });
  if (needsTokens) {
    std::vector<CustomVocabularyTerm> kept;
    std::vector<std::string> dropped;
    int encoded = 0;
    // Terms are moved out one by one and the list is replaced wholesale afterwards, so surviving
    // terms keep their order.
    for (auto& term : vocabulary.terms) {
      if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
        kept.push_back(std::move(term));
        continue;
      }
      auto ids = tokenizer.encode(term.text());
      if (ids.empty()) {
        dropped.push_back(term.text());
        continue;
      }
      ++encoded;
      // Rebuilds the term with every other field copied and only its CTC token ids replaced by the
      // fresh encoding.
      kept.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), std::move(ids),
                        term.minSimilarity());
    }
    vocabulary.terms = std::move(kept);
    logger.info("Tokenized " + std::to_string(encoded) + " vocabulary term(s) with the CTC tokenizer");
    for (const auto& text : dropped) logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
  }
  // Also reached when the input held no terms at all; the session is still built.
  if (vocabulary.terms.empty()) {
    logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
  }
  return {std::move(vocabulary), std::move(tokenizer)};
}

}  // namespace

// Built once, on the first call, and returned by reference afterwards. The positional fields are,
// in order: adaptive thresholds on, a reference count of 3, the taper pivot and exponent, rescue
// similarities of 0.3 for one word and 0.5 for two to four words, and the rescue switch.
const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
  namespace C = ContextBiasingConstants;
  static const VocabularyRescorer::Config config{true,
                                                 3,
                                                 C::defaultShortTermCbwTaperPivot(),
                                                 C::defaultShortTermCbwTaperExponent(),
                                                 0.3f,
                                                 0.5f,
                                                 C::defaultSpotterRescueEnabled()};
  return config;
}

// Members initialize in header declaration order (logger, vocabulary, spotter, rescorer, size
// config), and this constructor depends on that order. The lambda logs through logger_, overwrites
// the already-built empty vocabulary_ and copies spotter_. vocabSizeConfig_ is then sized from the
// filtered term count. Reordering the members would make these reads happen before the members
// exist.
VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : logger_("VocabBoosting"),
      vocabulary_(),
      spotter_(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size())),
      rescorer_([&] {
        Prepared prepared = prepareVocabulary(std::move(vocabulary), ctcModels, logger_);
        // The copy lets the session spot keywords against the same filtered terms the rescorer
        // uses.
        vocabulary_ = prepared.vocabulary;
        return VocabularyRescorer(spotter_, std::move(prepared.vocabulary), std::move(prepared.tokenizer),
                                  config.value_or(VocabularyRescorer::Config::defaultConfig()));
      }()),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(vocabulary_.terms.size()))) {}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples) const {
  // Without token timings no word timings can be built, and without audio there is nothing to
  // spot.
  if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;

  CtcKeywordSpotter::SpotKeywordsResult spotted;
  // Every exception from spotting, including the blank-column check below, is caught and logged,
  // so rescore itself does not throw.
  try {
    spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_);
    // A blank beyond the rows would be scored as certain in every frame.
    const auto blank = static_cast<size_t>(spotter_.blankId());
    // For example, with a blank id of 1024, any row of 1024 or fewer columns fails.
    if (std::any_of(spotted.logProbs.begin(), spotted.logProbs.end(), [&](const auto& row) { return row.size() <= blank; })) {
      throw std::runtime_error("the CTC output has no column for the blank id " + std::to_string(blank));
    }
  } catch (...) {
    logger_.warning("Vocabulary rescoring failed: " + describe(std::current_exception()));
    return std::nullopt;
  }
  // Checked outside the try, so an empty but successful spot is logged at debug level, not as a
  // failure.
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }

  const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
  // The stricter of the vocabulary's own threshold and the one chosen for the vocabulary's size
  // wins.
  const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
  auto output = rescorer_.rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs,
                                                               spotted.frameDuration, vocabSizeConfig_.cbw,
                                                               kMarginSeconds, minSimilarity, nullptr);
  auto detected = detectedTermTexts(std::move(spotted.detections));

  if (output.wasModified) {
    // The count only: the words are the user's.
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
    output.detectedTerms = std::move(detected);
    return output;
  }
  // Unmodified text with nothing heard gives no result at all.
  if (detected.empty()) return std::nullopt;
  // Detections alone still produce a result, carrying the original text unchanged with wasModified
  // false.
  return VocabularyRescorer::RescoreOutput{std::string(text), std::move(output.replacements), false,
                                           std::move(detected)};
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    std::vector<CtcKeywordSpotter::KeywordDetection> detections) {
  // The sort is stable, so detections with equal start times keep the spotter's order and the
  // first one's spelling wins.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
  for (const auto& d : detections) {
    // Deduplication ignores case: "Foo" and "FOO" count once, reported as first seen.
    if (seen.insert(lowercased(d.term.text())).second) texts.push_back(d.term.text());
  }
  return texts;
}

}  // namespace sonalith
