/*
 * Turns text into token ids and back for a tokenizer read from tokenizer.json. Encoding first
 * repairs invalid UTF-8 and splits out the added tokens that are matched on the raw text. Each
 * remaining stretch is normalized with ICU, and the added tokens matched on normalized text are
 * split out of it. The pre-tokenizer steps then cut what is left into pieces, and each piece goes
 * to the BPE model; the post-processing template wraps the result. Decoding turns byte-level
 * characters back into bytes and writes added tokens as their content. The constructor sorts both
 * matchers and parses the chat template, keeping any parse error to throw at each rendering.
 */
#include "Platform/Tokenizers/BpeTokenizer.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Tokenizers/ByteLevel.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform {

namespace {

// Used by the lstrip and rstrip options of added tokens; a fixed list of code points compared one
// by one, with no ICU lookup.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letters and digits of any script count as word characters, by ICU general category (L or N); a
// singleWord token touching one is not split out.
bool isWordChar(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// The code point that ends just before `pos` in well-formed text.
char32_t previousChar(std::string_view s, std::size_t pos, std::size_t& start) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the code point before pos;
  // pos must be above 0. For "aé" with pos 3, start goes to 2, a continuation byte, then to 1, the
  // lead byte, and é is decoded from there.
  start = pos;
  do --start;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
  // Decodes from a copy so that `start` still holds the lead byte for the caller.
  std::size_t p = start;
  return utf8::next(s, p);
}

}  // namespace

// ---- added tokens

void BpeTokenizer::AddedMatcher::add(const AddedToken* token) {
  // Bucketed by first byte, so split only tries tokens that can begin at the current byte.
  byFirstByte_[static_cast<unsigned char>(token->content[0])].push_back(token);
  ++count_;
}

void BpeTokenizer::AddedMatcher::finish() {
  // Longest first in each bucket; stable_sort keeps tokens of equal length in the order they were
  // added.
  for (auto& list : byFirstByte_)
    std::stable_sort(list.begin(), list.end(),
                     [](const AddedToken* a, const AddedToken* b) { return a->content.size() > b->content.size(); });
}

// Scans left to right, emitting text stretches and token ids in text order; the first match found
// at a position is the longest, because finish sorted each bucket.
template <class Text, class Token>
void BpeTokenizer::AddedMatcher::split(std::string_view s, Text&& text, Token&& token) const {
  // With no tokens the whole string is one text segment.
  if (count_ == 0) {
    text(s);
    return;
  }
  // `segment` is where pending text begins and `pos` is where the next match is tried; they differ
  // while bytes that start no token are skipped.
  std::size_t segment = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const AddedToken* found = nullptr;
    for (const AddedToken* t : byFirstByte_[static_cast<unsigned char>(s[pos])])
      if (s.compare(pos, t->content.size(), t->content) == 0) {
        found = t;
        break;
      }
    if (!found) {
      ++pos;
      continue;
    }
    std::size_t begin = pos;
    std::size_t end = pos + found->content.size();
    // A singleWord match counts only when neither neighbouring code point is a letter or digit.
    // For example "x" as a single word in "ax b" follows "a" and stays text.
    if (found->singleWord) {
      std::size_t before = 0;
      std::size_t after = end;
      const bool wordBefore = begin > 0 && isWordChar(previousChar(s, begin, before));
      const bool wordAfter = end < s.size() && isWordChar(utf8::next(s, after));
      if (wordBefore || wordAfter) {
        // Inside a word the token stays text; the search goes on after it.
        pos = end;
        continue;
      }
    }
    // lstrip widens the match leftwards over whitespace, but not past `segment`, so it cannot take
    // text already emitted or an earlier token.
    if (found->lstrip)
      while (begin > segment) {
        std::size_t start = 0;
        if (!isWhiteSpace(previousChar(s, begin, start))) break;
        begin = start;
      }
    // rstrip widens rightwards over whitespace up to the end of the string; the whitespace taken
    // is not encoded.
    if (found->rstrip)
      while (end < s.size()) {
        std::size_t next = end;
        if (!isWhiteSpace(utf8::next(s, next))) break;
        end = next;
      }
    // Pending text before the widened match goes out first, then the id; an empty stretch makes no
    // text call.
    if (begin > segment) text(s.substr(segment, begin - segment));
    token(found->id);
    segment = pos = end;
  }
  // Text after the last match.
  if (segment < s.size()) text(s.substr(segment));
}

// ---- building

BpeTokenizer::BpeTokenizer(TokenizerFile file, TokenizerConfig config) : file_(std::move(file)), config_(std::move(config)) {
  // A normalized token goes to the normalized matcher only when there are normalizers; otherwise
  // it is matched on the raw text.
  for (const AddedToken& t : file_.addedTokens) {
    (t.normalized && !file_.normalizers.empty() ? normalizedTokens_ : rawTokens_).add(&t);
    // emplace keeps the first token for a repeated id or content.
    addedById_.emplace(t.id, &t);
    addedByContent_.emplace(t.content, t.id);
  }
  // split relies on the longest-first order that finish sets up.
  rawTokens_.finish();
  normalizedTokens_.finish();
  for (NormalForm form : file_.normalizers) {
    UErrorCode status = U_ZERO_ERROR;
    // NFC or NFKC; the ICU instances are library-owned singletons and are not deleted here.
    const icu::Normalizer2* n =
        form == NormalForm::nfc ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFKCInstance(status);
    // Missing ICU data fails at construction rather than during encoding.
    if (U_FAILURE(status) || !n) throw TokenizerError(TokenizerError::Code::unsupported, "Unicode normalization (ICU data missing)");
    normalizers_.push_back(n);
  }
  if (config_.chatTemplate) {
    // A template that fails to parse does not stop construction; the error is kept and thrown by
    // applyChatTemplate.
    try {
      template_.emplace(ChatTemplate::parse(*config_.chatTemplate));
    } catch (const TokenizerError& e) {
      templateError_.emplace(e);
    }
  }
}

// ---- encoding

std::string BpeTokenizer::normalize(std::string_view text) const {
  // Applies each normalizer in file order to the previous one's output; text already in that form
  // is left as it is.
  std::string out(text);
  // normalizers_ holds only the ICU instances pushed by the constructor, so this cast gets them
  // back.
  for (const void* p : normalizers_) {
    const auto* n = static_cast<const icu::Normalizer2*>(p);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(out.data(), static_cast<int32_t>(out.size())));
    if (n->isNormalized(u, status) && U_SUCCESS(status)) continue;
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = n->normalize(u, status);
    // Because `out` is cleared only after success, a failed step keeps the earlier text.
    if (U_FAILURE(status)) continue;  // only memory exhaustion; the text stays as it is
    out.clear();
    normalized.toUTF8String(out);
  }
  return out;
}

void BpeTokenizer::encodeNormalized(std::string_view segment, std::vector<int32_t>& out) const {
  // Pieces are views into `segment` or into strings kept in `owned`.
  std::deque<std::string> owned;
  // `owned` is a deque because adding to it never moves the strings already there, so the views
  // taken into them stay valid.
  std::vector<std::string_view> pieces{segment};
  std::vector<std::string_view> next;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // Cuts a piece at each match of the pattern, keeping both the matches and the gaps as pieces;
  // matches are taken in order and must not overlap. With a match [2,4) in "abcdef" it gives "ab",
  // "cd", "ef".
  auto isolate = [&](const SplitPattern& pattern, std::string_view piece) {
    found.clear();
    pattern.matches(piece, found);
    std::size_t at = 0;
    for (const auto& [b, e] : found) {
      if (b > at) next.push_back(piece.substr(at, b - at));
      next.push_back(piece.substr(b, e - b));
      at = e;
    }
    if (at < piece.size()) next.push_back(piece.substr(at));
  };
  for (const PreTokenizerStep& step : file_.preTokenizers) {
    next.clear();
    for (std::string_view piece : pieces) {
      // Empty pieces are dropped before each step.
      if (piece.empty()) continue;
      // A byte-level step with addPrefixSpace puts a space before each piece that does not already
      // start with one.
      if (step.kind == PreTokenizerStep::Kind::byteLevel && step.addPrefixSpace && piece.front() != ' ') {
        owned.push_back(" " + std::string(piece));
        piece = owned.back();
      }
      if (step.pattern) isolate(*step.pattern, piece);
      else next.push_back(piece);
    }
    // The pieces of this step become the input of the next.
    pieces.swap(next);
  }
  for (std::string_view piece : pieces) file_.model->encodePiece(piece, out);
}

// Without normalizers the segment goes straight to pre-tokenization; otherwise it is normalized
// and split again by the tokens that match normalized text.
void BpeTokenizer::encodeRaw(std::string_view segment, std::vector<int32_t>& out) const {
  if (normalizers_.empty()) {
    encodeNormalized(segment, out);
    return;
  }
  const std::string normalized = normalize(segment);
  normalizedTokens_.split(
      normalized, [&](std::string_view s) { encodeNormalized(s, out); }, [&](int32_t id) { out.push_back(id); });
}

std::vector<int32_t> BpeTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  std::string repaired;
  // The matchers and the code-point walks assume well-formed UTF-8, so invalid input is replaced
  // by a sanitized copy first.
  if (!utf8::isValid(text)) {
    repaired = utf8::sanitized(text);
    text = repaired;
  }
  std::vector<int32_t> ids;
  // A guess of about one id per three bytes, only to avoid early reallocation.
  ids.reserve(text.size() / 3 + 4);
  rawTokens_.split(
      text, [&](std::string_view s) { encodeRaw(s, ids); }, [&](int32_t id) { ids.push_back(id); });
  // The post-processing template is used only when asked for and present. Each of its pieces is
  // either the encoded sequence or fixed ids, so pieces [bos, sequence] with ids [5, 6] give bos's
  // ids followed by 5, 6.
  if (!addSpecialTokens || !file_.postTemplate) return ids;
  std::vector<int32_t> result;
  result.reserve(ids.size() + 4);
  for (const TemplatePiece& piece : *file_.postTemplate) {
    if (piece.sequence) result.insert(result.end(), ids.begin(), ids.end());
    else result.insert(result.end(), piece.ids.begin(), piece.ids.end());
  }
  return result;
}

// ---- decoding and lookups

const AddedToken* BpeTokenizer::addedById(int32_t id) const {
  const auto it = addedById_.find(id);
  return it == addedById_.end() ? nullptr : it->second;
}

// Added tokens are written as their content unless they are special and skipped. Other ids are
// looked up in the vocabulary, and each character that stands for a byte in the byte-level table
// becomes that byte; other characters are copied as UTF-8. Ids found in neither are dropped.
std::string BpeTokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (int32_t id : ids) {
    if (const AddedToken* added = addedById(id)) {
      if (!(skipSpecialTokens && added->special)) bytes.append(added->content);
      continue;
    }
    const auto token = file_.model->vocabulary().token(id);
    if (!token) continue;
    for (std::size_t pos = 0; pos < token->size();) {
      const std::size_t start = pos;
      const char32_t c = utf8::next(*token, pos);
      const int b = bytelevel::byteOf(c);
      if (b >= 0) bytes.push_back(static_cast<char>(b));
      else bytes.append(token->substr(start, pos - start));
    }
  }
  // The joined bytes may end inside a code point or be invalid, so the result is sanitized.
  return utf8::sanitized(bytes);
}

std::optional<int32_t> BpeTokenizer::tokenToId(std::string_view token) const {
  // Added tokens take precedence over a vocabulary entry with the same text.
  if (const auto it = addedByContent_.find(std::string(token)); it != addedByContent_.end()) return it->second;
  return file_.model->vocabulary().find(token);
}

std::optional<std::string> BpeTokenizer::idToToken(int32_t id) const {
  if (const AddedToken* added = addedById(id)) return added->content;
  if (const auto token = file_.model->vocabulary().token(id)) return std::string(*token);
  return std::nullopt;
}

std::optional<std::string> BpeTokenizer::unknownToken() const {
  // The config's unknown token takes precedence over the model's.
  return config_.unknownToken ? config_.unknownToken : file_.modelUnknownToken;
}

// ---- chat

std::vector<int32_t> BpeTokenizer::applyChatTemplate(const std::vector<nlohmann::ordered_json>& messages,
                                                     const std::optional<std::vector<nlohmann::ordered_json>>& tools,
                                                     const std::optional<nlohmann::ordered_json>& additionalContext) const {
  // A kept parse error is rethrown on every call.
  if (templateError_) throw *templateError_;
  if (!template_) throw TokenizerError(TokenizerError::Code::missingChatTemplate, "");
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  // Variables are messages, tools (null when absent), add_generation_prompt (always true) and the
  // bos and eos tokens when configured.
  variables["messages"] = messages;
  variables["tools"] = tools ? nlohmann::ordered_json(*tools) : nlohmann::ordered_json(nullptr);
  variables["add_generation_prompt"] = true;
  if (config_.bosToken) variables["bos_token"] = *config_.bosToken;
  if (config_.eosToken) variables["eos_token"] = *config_.eosToken;
  // additionalContext is applied last, so its keys can replace any of the above; a non-object is
  // ignored.
  if (additionalContext && additionalContext->is_object())
    for (auto it = additionalContext->begin(); it != additionalContext->end(); ++it) variables[it.key()] = it.value();
  // The rendered text is encoded without the post-processing template; special tokens written by
  // the template are found as added tokens.
  return encode(template_->render(variables), false);
}

}  // namespace platform
