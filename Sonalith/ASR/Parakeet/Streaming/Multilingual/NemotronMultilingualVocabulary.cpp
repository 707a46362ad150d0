// The custom vocabulary of the multilingual recognizer: building the bias and the logits step
// model it needs when only the fused-argmax one is loaded.
#include <charconv>
#include <cstdio>
#include <mutex>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/Environment.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace fs = std::filesystem;

namespace {

// std::to_chars without a precision writes the shortest text that reads back as the same float.
std::string shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

}  // namespace

// The environment is read once per process; any value other than empty, "0" or "false" (in any
// case) enables logging.
bool StreamingNemotronMultilingualAsrManager::biasLogEnabled() {
  static const bool enabled = [] {
    const auto value = Environment::get("SONALITH_BIAS_LOG");
    return value && !value->empty() && *value != "0" && lowercased(*value) != "false";
  }();
  return enabled;
}

// Writes straight to stderr, bypassing logger_, as one line per flip.
void StreamingNemotronMultilingualAsrManager::logBiasFlip(int64_t from, float fromLogit, int64_t to, float toLogit) {
  const std::string line = "bias-flip: " + std::to_string(from) + "(" + shortest(fromLogit) + ") -> " +
                           std::to_string(to) + "(" + shortest(toLogit) + ")\n";
  std::fputs(line.c_str(), stderr);
}

// operationMutex_ is held across the whole rebuild so no chunk decodes while the bias or step
// model is swapped; mutex_ is released first because the rebuild takes it itself.
void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(mutex_);
    vocabularyTerms_ = std::move(terms);
  }
  rebuildVocabularyBiasLocked();
}

bool StreamingNemotronMultilingualAsrManager::hasVocabularyBias() const {
  std::lock_guard lock(mutex_);
  return vocabularyBias_.has_value();
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
  std::lock_guard lock(mutex_);
  return vocabularyBiasPrefersLogitsLocked();
}

// The caller must already hold mutex_.
bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogitsLocked() const {
  return vocabularyBias_ && (models_.decoderJoint || (models_.decoder && models_.joint));
}

// Takes a snapshot under mutex_ and then works without it, so model loading and bias building do
// not block readers of the shared state.
void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBiasLocked() {
  std::vector<CustomVocabularyTerm> terms;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  Models m;
  int64_t vocabSize = 0;
  {
    std::lock_guard lock(mutex_);
    terms = vocabularyTerms_;
    tokenizer = tokenizer_;
    m = models_;
    vocabSize = config_.vocabSize;
  }
  auto clear = [&] {
    std::lock_guard lock(mutex_);
    vocabularyBias_.reset();
  };
  // With no terms or no tokenizer, any previous bias is dropped.
  if (terms.empty() || !tokenizer) return clear();
  // Only the fused-argmax step model is present, which gives no logits to bias, so decoder_joint
  // is loaded on demand.
  if (!m.decoderJointNoEncProj && m.decoderJointArgmax && !m.decoderJoint && !(m.decoder && m.joint)) {
    loadLogitsStepDecoderForVocabulary();
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because the load can fail silently or find no file.
    if (!models_.decoderJoint) {
      vocabularyBias_.reset();
      logger_.error(
          "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
          "decoder_joint_noencproj or decoder_joint asset to enable it.");
      return;
    }
  }
  // Counts the terms whose weight exceeds NemotronVocabularyBias::weightCap, only to warn about
  // them.
  int64_t heavy = 0;
  for (const auto& t : terms)
    if (t.weight() && *t.weight() > NemotronVocabularyBias::weightCap) ++heavy;
  if (heavy > 0)
    logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                    " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                    "rescoring value, not a per-token logit bonus)");
  std::map<int64_t, std::string> pieces;
  // Only ids in [0, vocabSize) are offered to the bias, so the blank id placed at vocabSize is
  // never a candidate.
  for (const auto& [id, piece] : tokenizer->base().vocabulary())
    if (id >= 0 && id < vocabSize) pieces.emplace(id, piece);
  // The result is stored even when empty, which replaces any earlier bias.
  auto bias = NemotronVocabularyBias::make(terms, pieces);
  if (!bias) logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
  else if (!m.decoderJointNoEncProj && m.decoderJointArgmax)
    logger_.info(
        "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
        "(decoder_joint_argmax) asset so emissions can be biased");
  std::lock_guard lock(mutex_);
  vocabularyBias_ = std::move(bias);
}

// Does nothing when decoderJoint is already loaded or no model directory is known. A load failure
// is only logged, which leaves decoderJoint empty for the caller to detect.
void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
  std::optional<fs::path> folder;
  platform::ModelConfiguration configuration;
  {
    std::lock_guard lock(mutex_);
    if (models_.decoderJoint || !modelDirectory_) return;
    folder = modelDirectory_;
    configuration = mlConfiguration_;
  }
  // Either the compiled bundle or the package is enough; without both, the method returns quietly.
  if (!fs::exists(*folder / "decoder_joint.mlmodelc") && !fs::exists(*folder / "decoder_joint.mlpackage")) return;
  try {
    auto model = ModelHub::loadModel(locateModelBundle(*folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage"),
                                       configuration);
    auto options = makePredictionOptions(model.get());
    std::lock_guard lock(mutex_);
    models_.decoderJoint = std::move(model);
    options_.decoderJoint = std::move(options);
    logger_.info(
        "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased "
        "decoding uses B1");
  } catch (const std::exception& e) {
    logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder->string() + ": " + e.what());
  }
}

}  // namespace sonalith
