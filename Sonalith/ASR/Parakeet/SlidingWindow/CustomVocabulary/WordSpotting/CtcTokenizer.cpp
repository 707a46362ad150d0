/*
 * Builds the CTC tokenizer from a folder's "tokenizer.json" through BpeTokenizer::load and turns
 * load failures into CtcTokenizer::Error. The load without a folder resolves the 110M model's
 * folder under the models root, and throws applicationSupportNotFound when there is no root. The
 * file check runs before the BPE load, so a missing file gives tokenizerNotFound rather than an
 * initialization error. Both encodings pass false as the second flag and differ only in the third,
 * and encodeVariants compares the two results.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {
namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
  return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
  std::string description = "unknown error";
  try {
    // The exception is rethrown only to read its what(); a non-standard one leaves "unknown
    // error", and the pointer is kept for underlying().
    if (underlying) std::rethrow_exception(underlying);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
  }
  return {Kind::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + description,
          std::move(underlying)};
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

fs::path CtcTokenizer::getCtcModelDirectory() {
  const auto root = MLModelConfigurationUtils::modelsRoot();
  if (!root) throw Error::applicationSupportNotFound();
  return *root / Repo(Repo::parakeetCtc110m).folderName();
}

CtcTokenizer CtcTokenizer::load() { return load(getCtcModelDirectory()); }

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
  // The error_code overload keeps a failing status query from throwing; such a failure counts as
  // not existing.
  std::error_code ec;
  if (!fs::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
  try {
    return CtcTokenizer(BpeTokenizer::load(folder));
  } catch (const std::exception&) {
    throw Error::initializationFailed(std::current_exception());
  }
}

std::vector<int64_t> CtcTokenizer::encode(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, true);
}

std::vector<int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
  return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
  auto marked = encode(text);
  auto plain = encodeWithoutBoundary(text);
  // Equal encodings collapse to one entry: if both give {5, 9}, the result is {{5, 9}} rather than
  // two copies.
  if (marked == plain) return {std::move(marked)};
  return {std::move(marked), std::move(plain)};
}

}  // namespace sonalith
