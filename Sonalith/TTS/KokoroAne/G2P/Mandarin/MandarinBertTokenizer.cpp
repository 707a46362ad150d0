/*
 * Loads a BERT vocabulary in which a token's id is its line index, then resolves the four special
 * token ids in the constructor, which throws if any is missing. `encode` then maps characters to
 * ids in a fixed-length, padded batch row, with a mask and the token position of each kept
 * character.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include <algorithm>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"

namespace sonalith {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
  return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
  return LoadError(Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
  // The size cap keeps the line count far below 2^31, so every id fits.
  const std::string text = readMandarinUtf8File(vocabFile);
  if (text.empty()) throw LoadError::emptyVocab(vocabFile);
  std::unordered_map<std::string, int32_t> vocab;
  int32_t id = 0;
  size_t begin = 0;
  // The `<=` reads a last line that has no newline. A trailing newline leaves an empty last
  // segment, which is skipped below.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + begin, end - begin);
    // This drops the CR of CRLF line endings.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Empty lines in the middle still take an id, under the key "". A token repeated on later
    // lines keeps its last id, because insert_or_assign overwrites.
    if (!(last && line.empty())) vocab.insert_or_assign(std::string(line), id);
    ++id;
    begin = end + 1;
  }
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab) : vocab_(std::move(vocab)) {
  const auto idOf = [&](const char* token) {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
    return found->second;
  };
  clsId_ = idOf("[CLS]");
  sepId_ = idOf("[SEP]");
  padId_ = idOf("[PAD]");
  unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars, int maxLength) const {
  // Two slots are always taken by [CLS] and [SEP].
  if (maxLength < 2) throw std::invalid_argument("BERT encode needs a maximum length of at least 2");
  const size_t length = static_cast<size_t>(maxLength);
  // Characters beyond `length − 2` are dropped. With maxLength 5 and 7 characters, 3 are kept and
  // the ids are [CLS, c0, c1, c2, SEP].
  const size_t kept = std::min(chars.size(), length - 2);
  Encoded encoded;
  encoded.inputIds.reserve(length);
  encoded.inputIds.push_back(clsId_);
  encoded.tokenPositionForChar.reserve(kept);
  for (size_t k = 0; k < kept; ++k) {
    // The position is read before the push, so character k sits at token k + 1.
    encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
    const auto found = vocab_.find(chars[k]);
    encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
  }
  encoded.inputIds.push_back(sepId_);
  // The mask is 1 over [CLS], the kept characters and [SEP], and 0 over padding. With 2 characters
  // and maxLength 6, the ids are [CLS, a, b, SEP, PAD, PAD] and the mask is 1 1 1 1 0 0.
  encoded.attentionMask.assign(encoded.inputIds.size(), 1);
  encoded.inputIds.resize(length, padId_);
  encoded.attentionMask.resize(length, 0);
  encoded.tokenTypeIds.assign(length, 0);
  return encoded;
}

}  // namespace sonalith
