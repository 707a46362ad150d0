/*
 * Turns tokenizer.json into a TokenizerFile in two passes. First a SAX Reader streams the text:
 * vocabulary entries and merges go straight into their tables, added tokens are built one at a
 * time, and only the parts later read are kept in a small JSON document. Then parseTokenizerJson
 * checks that document in order: model, pre-tokenizers, normalizers, added tokens, post-processor
 * and decoder. It throws TokenizerError invalidFile for broken data and unsupported for features
 * it does not handle. The Reader keeps only the first error and stops the parse by returning false
 * from a callback.
 */
#include "Platform/Tokenizers/TokenizerFile.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform {

namespace {

using nlohmann::json;

// Both helpers are [[noreturn]], so a function may end by calling one without returning a value,
// as readFileCapped does.
[[noreturn]] void invalid(const std::string& detail) { throw TokenizerError(TokenizerError::Code::invalidFile, detail); }
[[noreturn]] void unsupported(const std::string& detail) { throw TokenizerError(TokenizerError::Code::unsupported, detail); }

// Used as the Split pattern of a ByteLevel pre-tokenizer whose use_regex is true, which is the
// default.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The parts of tokenizer.json that are read, each with what its members are. A value no part
// reads is skipped as it streams past: only a small stand-in of its kind is kept, where its being
// there is checked ("dropout", or an unknown key refused when strict).
enum class Part {
  // listed_ is indexed by these values and sized by skip + 1, so skip must stay the last
  // enumerator.
  root, model, normalizer, normalizers, preTokenizer, preTokenizers, pattern, addedTokens, addedToken,
  postProcessor, templatePieces, templatePiece, templateBody, specialTokens, specialToken, ids, decoder,
  scalar,  // a value read as text, a flag or a number
  skip,    // a value nothing reads
};

// The five parts read as JSON arrays. Every other kept part is an object or a scalar.
bool isList(Part p) {
  return p == Part::normalizers || p == Part::preTokenizers || p == Part::addedTokens || p == Part::templatePieces ||
         p == Part::ids;
}

template <typename Keys>
bool among(std::string_view key, const Keys& keys) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}
// A braced list cannot deduce the template's Keys, so this overload lets calls write among(key,
// {"a", "b"}).
bool among(std::string_view key, std::initializer_list<std::string_view> keys) { return among<decltype(keys)>(key, keys); }

// Only these root keys are kept. In strict mode any other root key is refused as soon as the key
// arrives.
constexpr std::array<std::string_view, 9> kRootKeys{
    "version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer", "post_processor", "decoder",
    "model"};

// What a member of an object part is.
Part memberPart(Part object, std::string_view key) {
  // Maps a key inside an object part to the part of its value. Keys not listed become skip.
  switch (object) {
    case Part::root:
      if (key == "added_tokens") return Part::addedTokens;
      if (key == "normalizer") return Part::normalizer;
      if (key == "pre_tokenizer") return Part::preTokenizer;
      if (key == "post_processor") return Part::postProcessor;
      if (key == "decoder") return Part::decoder;
      if (key == "model") return Part::model;
      return Part::skip;
    case Part::model:
      // vocab and merges are normally captured by the Reader before reaching here. Listing them as
      // scalars means a value of the wrong shape is still kept, so the later checks see it.
      return among(key, {"type", "unk_token", "continuing_subword_prefix", "end_of_word_suffix", "fuse_unk",
                         "byte_fallback", "ignore_merges", "vocab", "merges"})
                 ? Part::scalar
                 : Part::skip;
    case Part::normalizer:
      if (key == "normalizers") return Part::normalizers;
      return key == "type" ? Part::scalar : Part::skip;
    case Part::preTokenizer:
      // A Sequence's children arrive under "pretokenizers" and a Split's pattern under "pattern".
      // The other listed keys are read as plain values.
      if (key == "pretokenizers") return Part::preTokenizers;
      if (key == "pattern") return Part::pattern;
      return among(key, {"type", "behavior", "invert", "add_prefix_space", "use_regex"}) ? Part::scalar : Part::skip;
    case Part::pattern: return among(key, {"Regex", "String"}) ? Part::scalar : Part::skip;
    case Part::addedToken:
      return among(key, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"}) ? Part::scalar
                                                                                                       : Part::skip;
    case Part::postProcessor:
      if (key == "single") return Part::templatePieces;
      if (key == "special_tokens") return Part::specialTokens;
      return key == "type" ? Part::scalar : Part::skip;
    // Any key of a piece, such as "Sequence" or "SpecialToken", leads to its body.
    case Part::templatePiece: return Part::templateBody;
    case Part::templateBody: return key == "id" ? Part::scalar : Part::skip;
    case Part::specialTokens: return Part::specialToken;
    // Only "ids" is read. "id" and "tokens" are skipped but still kept as false, so the strict key
    // check sees them.
    case Part::specialToken: return key == "ids" ? Part::ids : Part::skip;
    case Part::decoder: return key == "type" ? Part::scalar : Part::skip;
    default: return Part::skip;
  }
}

// The parts that are objects, as errors name them.
const char* partName(Part p) {
  // Used in the error raised when an object has more keys than kTokenizerMemberLimit.
  switch (p) {
    case Part::model: return "the model";
    case Part::normalizer: return "a normalizer";
    case Part::preTokenizer: return "a pre_tokenizer";
    case Part::pattern: return "a Split pattern";
    case Part::addedToken: return "an added token";
    case Part::postProcessor: return "the post_processor";
    case Part::templatePiece:
    case Part::templateBody: return "a TemplateProcessing piece";
    case Part::specialTokens: return "the TemplateProcessing special_tokens";
    case Part::specialToken: return "a TemplateProcessing special token";
    case Part::decoder: return "the decoder";
    default: return "an object";
  }
}

// How many items the lists of a kind hold together, through every nested Sequence.
struct ListLimit {
  std::size_t count;
  const char* what;
};
// The counters in listed_ are per kind and are not reset between lists. Nested Sequences therefore
// share one cap: an outer list of 3 normalizers holding a Sequence of 2 counts 5.
ListLimit listLimit(Part list) {
  switch (list) {
    case Part::normalizers: return {kTokenizerStepLimit, "normalizers"};
    case Part::preTokenizers: return {kTokenizerStepLimit, "pre-tokenizers"};
    case Part::templatePieces: return {kTokenizerStepLimit, "TemplateProcessing pieces"};
    case Part::ids: return {kTemplateIdLimit, "TemplateProcessing ids"};
    default: return {kAddedTokenLimit, "added tokens"};
  }
}

// Declared ahead because the Reader builds each added token as its object closes.
AddedToken addedTokenOf(const nlohmann::json& a, bool strict);

// What each item of a list part is. The items of ids are plain ids.
Part itemPart(Part list) {
  switch (list) {
    case Part::normalizers: return Part::normalizer;
    case Part::preTokenizers: return Part::preTokenizer;
    case Part::addedTokens: return Part::addedToken;
    case Part::templatePieces: return Part::templatePiece;
    case Part::ids: return Part::scalar;
    default: return Part::skip;
  }
}

// Reads tokenizer.json as a stream: the vocabulary and the merges, which are nearly all of the file,
// go straight into their tables; the parts read become a small document, and what no part reads is
// passed over without being built.
class Reader {
 public:
  // strict makes an unknown root key fail the parse when its key arrives.
  explicit Reader(bool strict) : strict_(strict) {}

  // Holds the parts that are read; the vocabulary, the merges and each added token's fields are
  // not stored in it.
  json root;
  TokenTable vocabulary;
  MergeTable merges;
  bool sawVocab = false;
  bool sawMerges = false;
  // The first failure only. While it is empty no failure has happened.
  std::string error;
  bool refused = false;  // the error is something this library does not support, not a broken file
  // Each added token is made as its object closes, so the list is never held as a document. The
  // first fault and an overlong list are reported where the list is checked, after the model.
  std::vector<AddedToken> addedTokens;
  std::optional<TokenizerError> addedTokenError;
  bool tooManyAddedTokens = false;

  // The nlohmann SAX callbacks. Returning false from any of them stops sax_parse.
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) {
    // In vocab mode, each integer is the id of the token whose text is in key_.
    if (mode_ == Mode::vocab) return vocabEntry(v);
    return value(json(v));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // Unsigned values beyond kIdLimit are mapped to -1, so vocabEntry rejects them as out of range
    // instead of narrowing them.
    if (mode_ == Mode::vocab) return vocabEntry(v > static_cast<uint64_t>(kIdLimit) ? -1 : static_cast<int64_t>(v));
    return value(json(v));
  }
  // In vocab mode, value() rejects a float as "not an id".
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool string(std::string& v) {
    // In merges mode a string is the older "left right" form. Inside a pair it is one of the
    // pair's two halves.
    if (mode_ == Mode::merges) return mergeText(v);
    if (mode_ == Mode::mergePair) {
      if (pair_.size() == 2) return fail("a merge pair has more than two parts");
      pair_.push_back(std::move(v));
      return true;
    }
    if (skipping_ > 0) return true;
    return value(json(std::move(v)));
  }
  bool key(std::string& k) {
    // Keys inside a skipped value are ignored.
    if (skipping_ > 0) return true;
    key_ = std::move(k);
    // Refused before its value is read at all.
    if (mode_ == Mode::dom && parts_.size() == 1 && strict_ && !among(key_, kRootKeys)) {
      refused = true;
      return fail("unknown key '" + key_ + "' in tokenizer.json");
    }
    return true;
  }
  bool start_object(std::size_t) {
    // Inside a skipped value, an object only deepens the skip.
    if (skipping_ > 0) return skipDeeper();
    if (mode_ != Mode::dom) return fail(mode_ == Mode::vocab ? "a vocabulary entry is not an id" : "a merge is not text");
    // Only "vocab" directly under the model switches to vocab mode, with no document built. depth_
    // still counts the level.
    if (!parts_.empty() && parts_.back() == Part::model && key_ == "vocab") {
      if (sawVocab) return fail("the model has two vocabularies");
      sawVocab = true;
      mode_ = Mode::vocab;
      ++depth_;
      return true;
    }
    return open(json::object(), false);
  }
  bool end_object() {
    if (skipping_ > 0) return skipShallower();
    // Closing the vocabulary resolves the merges that arrived before it.
    if (mode_ == Mode::vocab) {
      mode_ = Mode::dom;
      --depth_;
      return resolveStashed();
    }
    return close();
  }
  bool start_array(std::size_t) {
    if (skipping_ > 0) return skipDeeper();
    if (mode_ == Mode::vocab) return fail("a vocabulary entry is not an id");
    if (mode_ == Mode::mergePair) return fail("a merge is not text");
    // Inside the merge list, an inner array begins a ["left", "right"] pair.
    if (mode_ == Mode::merges) {
      mode_ = Mode::mergePair;
      pair_.clear();
      return true;
    }
    // Only "merges" directly under the model switches to merges mode.
    if (!parts_.empty() && parts_.back() == Part::model && key_ == "merges") {
      if (sawMerges) return fail("the model has two merge lists");
      sawMerges = true;
      mode_ = Mode::merges;
      ++depth_;
      return true;
    }
    return open(json::array(), true);
  }
  bool end_array() {
    if (skipping_ > 0) return skipShallower();
    if (mode_ == Mode::mergePair) {
      mode_ = Mode::merges;
      // Each pair must have exactly two strings, so ["a"] and ["a","b","c"] both fail.
      if (pair_.size() != 2) return fail("a merge pair does not have two parts");
      return merge(pair_[0], pair_[1]);
    }
    if (mode_ == Mode::merges) {
      mode_ = Mode::dom;
      --depth_;
      return true;
    }
    return close();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the file; the position is enough.
    if (error.empty()) error = "not valid JSON (at byte " + std::to_string(position) + ")";
    // Returning false stops the parse. sax_parse then reports failure.
    return false;
  }

 private:
  enum class Mode { dom, vocab, merges, mergePair };

  // Keeps the first message only. It returns false, so callbacks can return fail(...) directly.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // What the value about to arrive is, from where it stands.
  Part incoming() const {
    // Called only while a container is open, so parts_ is not empty.
    const Part parent = parts_.back();
    return isList(parent) ? itemPart(parent) : memberPart(parent, key_);
  }

  // Whether the value about to arrive is kept in the document. An unknown top-level key is
  // not (when strict it was refused already). A list is read up to its first item of the wrong
  // kind and no further, and an object that must hold one key is refused for a second; so
  // neither keeps more than that. Past a list's or an object's cap the read fails (`error` says so).
  bool keeps(bool wrongKind) {
    const json& parent = *stack_.back();
    const Part part = parts_.back();
    // At the root only the known keys are kept.
    if (part == Part::root) return among(key_, kRootKeys);
    if (part == Part::addedTokens) return keepsAddedToken(wrongKind);
    // Per list, only the first item of the wrong kind is kept. Interpreting that item later fails
    // with a clear message, so the items after it are not needed.
    if (isList(part) && wrongKind) {
      if (wrongItemSeen_.back()) return false;
      wrongItemSeen_.back() = true;
    }
    // A piece must have one key, so two kept keys already mark it malformed and any further
    // distinct key is dropped.
    if (part == Part::templatePiece && parent.size() >= 2 && !parent.contains(key_)) return false;
    return withinLimits(parent, part);
  }

  // Each list item counts against its kind's shared cap. An object may hold up to
  // kTokenizerMemberLimit distinct keys; a repeated key replaces its old value and is not counted
  // again.
  bool withinLimits(const json& parent, Part part) {
    if (isList(part)) {
      const ListLimit limit = listLimit(part);
      if (++listed_[static_cast<std::size_t>(part)] > limit.count)
        return fail("more than " + std::to_string(limit.count) + " " + limit.what);
    } else if (parent.is_object() && parent.size() >= kTokenizerMemberLimit && !parent.contains(key_)) {
      return fail(std::string(partName(part)) + " has more than " + std::to_string(kTokenizerMemberLimit) + " keys");
    }
    return true;
  }

  bool keepsAddedToken(bool wrongKind) {
    // Every item counts, even past the cap, so the overflow is recorded. After an overflow or a
    // fault, no further token is kept.
    if (++listed_[static_cast<std::size_t>(Part::addedTokens)] > kAddedTokenLimit) tooManyAddedTokens = true;
    if (tooManyAddedTokens || addedTokenError) return false;
    // An item that is not an object is recorded as the held fault and dropped.
    if (wrongKind) addedTokenError = TokenizerError(TokenizerError::Code::invalidFile, "an added token is not an object");
    return !wrongKind;
  }

  // In an object a repeated key overwrites the earlier value. In an array the value is appended.
  // The stored value is returned so open() can enter it.
  json& place(json v) {
    json& parent = *stack_.back();
    if (parent.is_object()) return parent[key_] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
  }

  // A container opens: read when its part is a container of its kind; otherwise passed over,
  // leaving a stand-in of its kind (or `false` where only its being there counts).
  bool open(json container, bool isArray) {
    // The first container is the root and must be an object.
    if (stack_.empty()) {
      if (isArray) return fail("the top level is not an object");
      root = std::move(container);
      return enter(&root, Part::root);
    }
    const Part part = incoming();
    // Arrays are read only where a list is expected, and objects only where an object part is
    // expected.
    const bool read = isArray ? isList(part) : part != Part::skip && part != Part::scalar && !isList(part);
    // A dropped container is skipped whole. If keeps() set an error, the parse stops instead.
    if (!keeps(!read && part != Part::skip)) return error.empty() && skipFrom();
    if (!read) {
      // A value that is kept but not read stays only as a marker: false for a skipped key, or an
      // empty container of its kind for a scalar or wrong-kind value. Its contents are then
      // skipped.
      place(part == Part::skip ? json(false) : std::move(container));
      return skipFrom();
    }
    if (part == Part::addedTokens) {
      // A later "added_tokens" replaces an earlier one, as in the document.
      addedTokens.clear();
      addedTokenError.reset();
      tooManyAddedTokens = false;
      listed_[static_cast<std::size_t>(Part::addedTokens)] = 0;
    }
    if (part == Part::addedToken) {
      // Each token is built in addedToken_ and not in the document, so the root's added_tokens
      // stays an empty array. That array only shows the key was there and was a list.
      addedToken_ = json::object();
      return enter(&addedToken_, part);
    }
    return enter(&place(std::move(container)), part);
  }
  bool enter(json* container, Part part) {
    stack_.push_back(container);
    parts_.push_back(part);
    wrongItemSeen_.push_back(false);
    // The cap counts every open level, including the vocab and merges levels.
    if (++depth_ > 64) return fail("nesting deeper than 64 levels");
    return true;
  }
  bool close() {
    const Part part = parts_.back();
    stack_.pop_back();
    parts_.pop_back();
    wrongItemSeen_.pop_back();
    --depth_;
    // The finished token object is converted at once.
    if (part == Part::addedToken) takeAddedToken();
    return true;
  }
  // A failure is stored and not thrown. keepsAddedToken refuses all later tokens once one is
  // stored, so only the first fault is kept. addedToken_ is cleared for the next token.
  void takeAddedToken() {
    try {
      addedTokens.push_back(addedTokenOf(addedToken_, strict_));
    } catch (const TokenizerError& e) {
      addedTokenError = e;
    }
    addedToken_ = json();
  }
  bool skipFrom() {
    // The container just opened counts as the first skipped level.
    skipping_ = 0;
    return skipDeeper();
  }
  bool skipDeeper() {
    // depth_ plus skipping_ holds skipped values to the same 64-level cap as read ones.
    if (depth_ + ++skipping_ > 64) return fail("nesting deeper than 64 levels");
    return true;
  }
  bool skipShallower() {
    --skipping_;
    return true;
  }

  bool value(json v) {
    // A scalar inside a skipped value is ignored.
    if (skipping_ > 0) return true;
    if (mode_ != Mode::dom) return fail(mode_ == Mode::vocab ? "a vocabulary entry is not an id" : "a merge is not text");
    if (stack_.empty()) return fail("the top level is not an object");
    const Part part = incoming();
    // A skipped key keeps false. A null stays null, so member() treats it as absent and "dropout":
    // null is accepted.
    if (part == Part::skip && !v.is_null()) v = json(false);
    if (keeps(part != Part::scalar && part != Part::skip)) place(std::move(v));
    // keeps() may have set an error, and in that case the parse stops.
    return error.empty();
  }

  bool vocabEntry(int64_t id) {
    // The token text is in key_. insert returning false means either the token or the id is
    // already present.
    if (id < 0 || id >= kIdLimit) return fail("a vocabulary id is out of range");
    if (!utf8::isValid(key_)) return fail("a vocabulary token is not UTF-8");
    if (!vocabulary.insert(key_, static_cast<int32_t>(id))) return fail("the vocabulary gives a token or an id twice");
    return true;
  }

  bool mergeText(const std::string& text) {
    // Needs exactly one space: "h e" splits into "h" and "e", while "he" and "a b c" fail. rank_
    // in the message is this merge's index.
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
      return fail("merge " + std::to_string(rank_) + " is not two tokens apart by one space");
    return merge(std::string_view(text).substr(0, space), std::string_view(text).substr(space + 1));
  }

  bool merge(std::string_view left, std::string_view right) {
    if (rank_ >= kIdLimit) return fail("too many merges");
    // Ranks follow the order the merges appear in, starting at 0.
    const int32_t rank = rank_++;
    // Before the vocabulary has closed, the halves cannot be looked up, so they are copied and
    // kept for later.
    if (!stashDone_) {
      stash_.emplace_back(std::string(left), std::string(right));
      return true;
    }
    return resolve(left, right, rank);
  }

  // Both halves and their concatenation must be vocabulary tokens: "h" + "e" needs "h", "e" and
  // "he". joined_ is reused to avoid a new allocation per merge.
  bool resolve(std::string_view left, std::string_view right, int32_t rank) {
    const auto l = vocabulary.find(left);
    const auto r = vocabulary.find(right);
    joined_.assign(left).append(right);
    const auto m = vocabulary.find(joined_);
    if (!l || !r || !m) return fail("merge " + std::to_string(rank) + " refers to a token missing from the vocabulary");
    merges.insert(*l, *r, rank, *m);
    return true;
  }

  bool resolveStashed() {
    stashDone_ = true;
    // Every merge read before the vocabulary is stashed, in order, from rank 0, so the index i is
    // its rank.
    for (std::size_t i = 0; i < stash_.size(); ++i)
      if (!resolve(stash_[i].first, stash_[i].second, static_cast<int32_t>(i))) return false;
    stash_.clear();
    // Frees the stash, which is no longer needed.
    stash_.shrink_to_fit();
    return true;
  }

  Mode mode_ = Mode::dom;
  bool strict_;
  std::vector<json*> stack_;
  std::vector<Part> parts_;          // the part of each container on the stack
  std::vector<bool> wrongItemSeen_;  // per container: a list has had an item of the wrong kind
  int skipping_ = 0;                 // depth inside a value that is passed over
  std::string key_;
  // Open levels of the document, the vocabulary and the merge list.
  int depth_ = 0;
  bool stashDone_ = false;  // merges read before the vocabulary wait for it
  // The rank the next merge will get.
  int32_t rank_ = 0;
  std::vector<std::string> pair_;
  std::string joined_;
  std::vector<std::pair<std::string, std::string>> stash_;
  json addedToken_;  // the added token being read
  std::array<std::size_t, static_cast<std::size_t>(Part::skip) + 1> listed_{};  // items read, per kind of list
};

// ---- reading the document

class Interpreter {
 public:
  Interpreter(bool strict) : strict_(strict) {}

  template <typename Known = std::initializer_list<std::string_view>>
  void keys(const json& object, const Known& known, const std::string& where) const {
    // Only strict mode refuses unknown keys. The first unknown key throws unsupported.
    if (!strict_) return;
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!among(it.key(), known)) unsupported("unknown key '" + it.key() + "' in " + where);
  }

  static const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    // A null member counts as absent. The result points into object.
    return it == object.end() || it->is_null() ? nullptr : &*it;
  }

  static bool flag(const json& object, const char* key, bool fallback, const std::string& where) {
    const json* v = member(object, key);
    if (!v) return fallback;
    // Absent or null gives the fallback, and any other non-boolean is invalid: "lstrip": 1 fails.
    if (!v->is_boolean()) invalid(where + "." + key + " is not true or false");
    return v->get<bool>();
  }

  static std::string text(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key);
    // The member is required and must be a string.
    if (!v || !v->is_string()) invalid(where + "." + key + " is missing or not text");
    return v->get<std::string>();
  }

  static std::string type(const json& object, const std::string& where) {
    if (!object.is_object()) invalid(where + " is not an object");
    return text(object, "type", where);
  }

  // NFC and NFKC are appended in document order. A Sequence is flattened recursively, so nested
  // sequences become one flat list.
  void normalizer(const json& n, std::vector<NormalForm>& out) const {
    const std::string t = type(n, "normalizer");
    if (t == "NFC" || t == "NFKC") {
      keys(n, {"type"}, "normalizer " + t);
      out.push_back(t == "NFC" ? NormalForm::nfc : NormalForm::nfkc);
    } else if (t == "Sequence") {
      keys(n, {"type", "normalizers"}, "normalizer Sequence");
      const json* list = member(n, "normalizers");
      if (!list || !list->is_array()) invalid("normalizer Sequence has no list");
      for (const json& item : *list) normalizer(item, out);
    } else {
      unsupported("normalizer '" + t + "'");
    }
  }

  void preTokenizer(const json& p, std::vector<PreTokenizerStep>& out) const {
    const std::string t = type(p, "pre_tokenizer");
    // ByteLevel must be the last step overall. Any later node, including a Sequence after it, is
    // refused.
    if (!out.empty() && out.back().kind == PreTokenizerStep::Kind::byteLevel)
      unsupported("a pre-tokenizer after ByteLevel");
    if (t == "Sequence") {
      keys(p, {"type", "pretokenizers"}, "pre_tokenizer Sequence");
      const json* list = member(p, "pretokenizers");
      if (!list || !list->is_array()) invalid("pre_tokenizer Sequence has no list");
      for (const json& item : *list) preTokenizer(item, out);
    } else if (t == "Split") {
      keys(p, {"type", "pattern", "behavior", "invert"}, "pre_tokenizer Split");
      // behavior is required, since text() throws when it is missing. Only Isolated is supported.
      const std::string behavior = text(p, "behavior", "Split");
      if (behavior != "Isolated") unsupported("Split behavior '" + behavior + "'");
      if (flag(p, "invert", false, "Split")) unsupported("Split with invert");
      const json* pattern = member(p, "pattern");
      if (!pattern || !pattern->is_object()) invalid("Split has no pattern");
      keys(*pattern, {"Regex", "String"}, "Split pattern");
      PreTokenizerStep step;
      // When both are present, Regex wins over String.
      if (const json* r = member(*pattern, "Regex"); r && r->is_string())
        step.pattern = std::make_shared<SplitPattern>(SplitPattern::regex(r->get<std::string>()));
      else if (const json* s = member(*pattern, "String"); s && s->is_string())
        step.pattern = std::make_shared<SplitPattern>(SplitPattern::literal(s->get<std::string>()));
      else
        invalid("Split pattern is neither Regex nor String");
      out.push_back(std::move(step));
    } else if (t == "ByteLevel") {
      keys(p, {"type", "add_prefix_space", "trim_offsets", "use_regex"}, "pre_tokenizer ByteLevel");
      PreTokenizerStep step;
      step.kind = PreTokenizerStep::Kind::byteLevel;
      // add_prefix_space defaults to true. Setting use_regex to false leaves the step with no
      // pattern.
      step.addPrefixSpace = flag(p, "add_prefix_space", true, "ByteLevel");
      if (flag(p, "use_regex", true, "ByteLevel"))
        step.pattern = std::make_shared<SplitPattern>(SplitPattern::regex(kByteLevelPattern));
      out.push_back(std::move(step));
    } else {
      unsupported("pre-tokenizer '" + t + "'");
    }
  }

  bool strict() const { return strict_; }

 private:
  bool strict_;
};

int32_t idValue(const json& v, const std::string& where) {
  // is_number_integer accepts both signed and unsigned numbers. The id must be in [0, kIdLimit).
  if (!v.is_number_integer()) invalid(where + " is not an id");
  const auto id = v.get<int64_t>();
  if (id < 0 || id >= kIdLimit) invalid(where + " is out of range");
  return static_cast<int32_t>(id);
}

AddedToken addedTokenOf(const json& a, bool strict) {
  Interpreter(strict).keys(a, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"},
                           "an added token");
  AddedToken t;
  // const operator[] must not be used for a missing key, so contains() is checked first. A missing
  // id becomes null and fails as "not an id".
  t.id = idValue(a.contains("id") ? a["id"] : json(), "an added token's id");
  t.content = Interpreter::text(a, "content", "added token");
  if (t.content.empty() || !utf8::isValid(t.content)) invalid("an added token is empty or not UTF-8");
  t.special = Interpreter::flag(a, "special", false, "added token");
  t.singleWord = Interpreter::flag(a, "single_word", false, "added token");
  t.lstrip = Interpreter::flag(a, "lstrip", false, "added token");
  t.rstrip = Interpreter::flag(a, "rstrip", false, "added token");
  // normalized defaults to the opposite of special: special tokens are not normalized unless the
  // file says so.
  t.normalized = Interpreter::flag(a, "normalized", !t.special, "added token");
  return t;
}

}  // namespace

std::optional<std::string> readFileCapped(const std::filesystem::path& path, std::uintmax_t limit) {
  using files::FileProblem;
  std::string data;
  // A missing file gives nullopt. Every other problem throws invalid, naming the file.
  const FileProblem problem = files::readSmallFile(path, static_cast<std::size_t>(limit), data);
  const std::string name = path.filename().string();
  switch (problem) {
    case FileProblem::none: return data;
    case FileProblem::missing: return std::nullopt;
    // The MiB figure comes from limit >> 20, so a limit of 64 << 20 reads "64 MiB".
    case FileProblem::tooLarge: invalid(name + " is larger than " + std::to_string(limit >> 20) + " MiB");
    case FileProblem::notRegular:
    case FileProblem::unreadable: break;
  }
  invalid(name + " " + files::describe(problem));
}

TokenizerFile parseTokenizerJson(std::string_view text, bool strict) {
  // The size is checked before any parsing.
  if (text.size() > kTokenizerJsonLimit) invalid("tokenizer.json is larger than 64 MiB");
  Reader reader(strict);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
  // refused is checked first, so a strict unknown root key is reported as unsupported and not as
  // invalid.
  if (reader.refused) unsupported(reader.error);
  if (!parsed || !reader.error.empty())
    invalid("tokenizer.json: " + (reader.error.empty() ? std::string("not valid JSON") : reader.error));
  const json& root = reader.root;
  const Interpreter in(strict);
  in.keys(root, kRootKeys, "tokenizer.json");
  if (strict) {
    // Both shape what callers get back; being strict means refusing rather than silently not doing it.
    if (Interpreter::member(root, "truncation")) unsupported("truncation (left aside by this library)");
    if (Interpreter::member(root, "padding")) unsupported("padding (left aside by this library)");
  }

  TokenizerFile file;

  // The model.
  const json* model = Interpreter::member(root, "model");
  if (!model || !model->is_object()) invalid("tokenizer.json has no model");
  // A model with no type is accepted as BPE only when it has merges.
  if (const json* t = Interpreter::member(*model, "type")) {
    if (!t->is_string()) invalid("model.type is not text");
    if (t->get<std::string>() != "BPE") unsupported("model '" + t->get<std::string>() + "'");
  } else if (!reader.sawMerges) {
    unsupported("a model without a type");
  }
  in.keys(*model, {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix", "fuse_unk",
                   "byte_fallback", "ignore_merges", "vocab", "merges"},
          "model");
  // The vocabulary was read by the Reader, so the document does not hold it.
  if (!reader.sawVocab) invalid("model has no vocab");
  // A null dropout counts as absent. Any other value is refused.
  if (Interpreter::member(*model, "dropout")) unsupported("BPE dropout");
  if (Interpreter::flag(*model, "byte_fallback", false, "model")) unsupported("BPE byte_fallback");
  // Each affix may be absent, null or an empty string. Anything else is unsupported.
  for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json* v = Interpreter::member(*model, affix);
    if (v && (!v->is_string() || !v->get<std::string>().empty())) unsupported(std::string("BPE ") + affix);
  }
  BpeOptions options;
  options.ignoreMerges = Interpreter::flag(*model, "ignore_merges", false, "model");
  options.fuseUnknown = Interpreter::flag(*model, "fuse_unk", false, "model");
  if (const json* unk = Interpreter::member(*model, "unk_token")) {
    if (!unk->is_string()) invalid("model.unk_token is not text");
    file.modelUnknownToken = unk->get<std::string>();
    // The unknown token must be in the vocabulary. Its id becomes the model's fallback.
    options.unknownId = reader.vocabulary.find(*file.modelUnknownToken);
    if (!options.unknownId) invalid("model.unk_token is not in the vocabulary");
  }

  // Pre-tokenizers decide whether pieces are spelled byte by byte.
  if (const json* p = Interpreter::member(root, "pre_tokenizer")) in.preTokenizer(*p, file.preTokenizers);
  // Since preTokenizer refuses any step after ByteLevel, a ByteLevel step can only be the last
  // one.
  options.byteLevel = !file.preTokenizers.empty() && file.preTokenizers.back().kind == PreTokenizerStep::Kind::byteLevel;
  // The Reader's vocabulary and merge tables are moved into the model.
  file.model = std::make_unique<BpeModel>(std::move(reader.vocabulary), std::move(reader.merges), options);

  if (const json* n = Interpreter::member(root, "normalizer")) in.normalizer(*n, file.normalizers);

  // Added tokens, checked in their order: those the reader made, then its first fault.
  std::unordered_set<int32_t> addedIds;
  // The document holds only an empty array here. The tokens themselves come from the Reader.
  if (const json* added = Interpreter::member(root, "added_tokens")) {
    if (!added->is_array()) invalid("added_tokens is not a list");
    // An overflow is reported before any duplicate.
    if (reader.tooManyAddedTokens) invalid("too many added tokens");
    std::unordered_set<std::string_view> contents;
    for (const AddedToken& t : reader.addedTokens) {
      // An added token may reuse a vocabulary id only when its text is the same.
      if (auto existing = file.model->vocabulary().token(t.id); existing && *existing != t.content)
        invalid("added token " + std::to_string(t.id) + " has another token's id");
      // Both the ids and the texts must be unique among added tokens.
      if (!addedIds.insert(t.id).second || !contents.insert(t.content).second)
        invalid("added token " + std::to_string(t.id) + " is given twice");
    }
    // The held fault is thrown only after the tokens before it pass the duplicate checks.
    if (reader.addedTokenError) throw *reader.addedTokenError;
    file.addedTokens = std::move(reader.addedTokens);
  }
  // An id is known if the vocabulary or an added token defines it.
  const auto knownId = [&](int32_t id) { return file.model->vocabulary().containsId(id) || addedIds.contains(id); };

  // The post-processor.
  if (const json* p = Interpreter::member(root, "post_processor")) {
    const std::string t = Interpreter::type(*p, "post_processor");
    // A ByteLevel post-processor is accepted with nothing stored.
    if (t == "ByteLevel") {
      in.keys(*p, {"type", "add_prefix_space", "trim_offsets", "use_regex"}, "post_processor ByteLevel");
    } else if (t == "TemplateProcessing") {
      in.keys(*p, {"type", "single", "pair", "special_tokens"}, "post_processor TemplateProcessing");
      const json* single = Interpreter::member(*p, "single");
      const json* specials = Interpreter::member(*p, "special_tokens");
      if (!single || !single->is_array()) invalid("TemplateProcessing has no single template");
      std::vector<TemplatePiece> pieces;
      // Only the single template is used. The pair template is allowed as a key and not read.
      for (const json& item : *single) {
        // Each piece is a one-key object such as {"Sequence": {"id": "A"}} or {"SpecialToken":
        // {"id": name}}.
        if (!item.is_object() || item.size() != 1) invalid("a TemplateProcessing piece is malformed");
        const std::string kind = item.begin().key();
        const json& body = item.begin().value();
        if (!body.is_object()) invalid("a TemplateProcessing piece is malformed");
        in.keys(body, {"id", "type_id"}, "a TemplateProcessing piece");
        const std::string name = Interpreter::text(body, "id", "TemplateProcessing piece");
        TemplatePiece piece;
        if (kind == "Sequence") {
          if (name != "A") unsupported("TemplateProcessing single template with sequence '" + name + "'");
          piece.sequence = true;
        } else if (kind == "SpecialToken") {
          // The piece's id names an entry in special_tokens.
          const json* entry = specials && specials->is_object() ? Interpreter::member(*specials, name.c_str()) : nullptr;
          if (!entry || !entry->is_object()) invalid("TemplateProcessing names a special token it does not define");
          in.keys(*entry, {"id", "ids", "tokens"}, "a TemplateProcessing special token");
          const json* ids = Interpreter::member(*entry, "ids");
          if (!ids || !ids->is_array()) invalid("a TemplateProcessing special token has no ids");
          // Every id of the entry is appended in order, and each must be known.
          for (const json& id : *ids) {
            const int32_t v = idValue(id, "a TemplateProcessing id");
            if (!knownId(v)) invalid("TemplateProcessing id " + std::to_string(v) + " is not in the vocabulary");
            piece.ids.push_back(v);
          }
        } else {
          invalid("a TemplateProcessing piece is neither Sequence nor SpecialToken");
        }
        pieces.push_back(std::move(piece));
      }
      file.postTemplate = std::move(pieces);
    } else {
      unsupported("post-processor '" + t + "'");
    }
  }

  // The decoder.
  const json* decoder = Interpreter::member(root, "decoder");
  // A decoder is required, and only ByteLevel is supported.
  if (!decoder) unsupported("a tokenizer without a decoder");
  const std::string d = Interpreter::type(*decoder, "decoder");
  if (d != "ByteLevel") unsupported("decoder '" + d + "'");
  in.keys(*decoder, {"type", "add_prefix_space", "trim_offsets", "use_regex"}, "decoder ByteLevel");
  return file;
}

}  // namespace platform
