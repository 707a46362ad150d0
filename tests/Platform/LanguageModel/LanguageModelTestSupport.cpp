/*
 * Supports the language-model tests with a tokenizer built from a JSON token list, a UTF-8
 * checker, a stream collector and a test-data path helper. fromFolder fills the token byte
 * strings, a per-id special flag, the optional eos and the chat-template flag; encode, decode and
 * the id lookups then work on that list only. applyChatTemplate records its arguments under the
 * mutex before it renders, so lastChat can be read from another thread even when rendering throws.
 * The loader keeps the tokenizer it built last, so a test can reach it after a runtime loads a
 * model.
 */
#include "tests/Platform/LanguageModel/LanguageModelTestSupport.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

namespace {

// Turns each pair of hex digits into one byte, e.g. "4869" gives the bytes 0x48 and 0x69; an odd
// trailing digit is dropped, and a pair that is not hex makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Length a UTF-8 sequence must have, judged from its lead byte alone; 0 for continuation bytes,
// for the leads 0xC0 and 0xC1, and for bytes above 0xF4.
int sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Length of a valid sequence at `i`, 0 when there is none.
std::size_t validAt(const std::string& s, std::size_t i) {
  // A sequence that would run past the end counts as invalid, so a token cut in the middle of a
  // character yields 0 here.
  const int n = sequenceLength(static_cast<unsigned char>(s[i]));
  if (n == 0 || i + n > s.size()) return 0;
  for (int k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace

// Steps one whole sequence at a time and fails at the first invalid byte; the empty string is
// valid.
bool isValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::shared_ptr<TestTokenizer> TestTokenizer::fromFolder(const std::filesystem::path& folder, bool repairUtf8) {
  std::ifstream in(folder / "test_tokenizer.json");
  if (!in) throw std::runtime_error("no test tokenizer in the folder");
  auto j = nlohmann::json::parse(in);
  auto t = std::make_shared<TestTokenizer>();
  // A token's id is its position in the list, and tokens are given as hex so they may hold any
  // bytes, including part of a UTF-8 character.
  for (const auto& hex : j["tokens"]) t->tokens_.push_back(fromHex(hex.get<std::string>()));
  t->special_.assign(t->tokens_.size(), false);
  // Ids in "special" index special_ directly, so each must be below the token count.
  for (const auto& id : j["special"]) t->special_[id.get<int>()] = true;
  if (!j["eos"].is_null()) t->eos_ = j["eos"].get<std::string>();
  t->chatTemplate_ = j["chat_template"].get<bool>();
  t->repairUtf8_ = repairUtf8;
  return t;
}

// Greedy longest match: at each position every token is tried, and only a strictly longer match
// replaces the best, so ties keep the lowest id. A byte that no token starts with is skipped
// without an id, so decoding the result can lose text. addSpecialTokens is ignored.
std::vector<int> TestTokenizer::encode(const std::string& text, bool) const {
  std::vector<int> ids;
  for (std::size_t i = 0; i < text.size();) {
    int best = -1;
    std::size_t bestLength = 0;
    for (std::size_t id = 0; id < tokens_.size(); ++id) {
      const auto& tok = tokens_[id];
      if (tok.size() > bestLength && text.compare(i, tok.size(), tok) == 0) {
        best = static_cast<int>(id);
        bestLength = tok.size();
      }
    }
    if (best < 0) {
      ++i;
    } else {
      ids.push_back(best);
      i += bestLength;
    }
  }
  return ids;
}

std::string TestTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  // The hook runs once per call, before any token is joined, so a test can count decodes or hold
  // the generation thread there.
  if (onDecode) onDecode();
  std::string raw;
  for (int id : ids) {
    // Ids outside the token list are dropped instead of throwing.
    if (id < 0 || id >= static_cast<int>(tokens_.size())) continue;
    if (skipSpecialTokens && special_[id]) continue;
    raw += tokens_[id];
  }
  // Without repair the joined bytes come back as they are, possibly ending inside a character.
  if (!repairUtf8_) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (std::size_t n = validAt(raw, i)) {
      out.append(raw, i, n);
      i += n;
    } else {
      // Each byte that does not start a valid sequence gets its own replacement: the two bytes of
      // a cut three-byte sequence give two replacements, since the lead fails on length and the
      // continuation byte fails on its own.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Linear search for an exact byte match; with duplicate tokens the lowest id wins.
std::optional<int> TestTokenizer::tokenToId(const std::string& token) const {
  for (std::size_t id = 0; id < tokens_.size(); ++id)
    if (tokens_[id] == token) return static_cast<int>(id);
  return std::nullopt;
}

std::optional<std::string> TestTokenizer::idToToken(int id) const {
  if (id < 0 || id >= static_cast<int>(tokens_.size())) return std::nullopt;
  return tokens_[id];
}

std::vector<int> TestTokenizer::applyChatTemplate(const nlohmann::json& messages, const nlohmann::json& tools,
                                                  const nlohmann::json& additionalContext) const {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the template check, so a call that throws missingChatTemplate still shows in
    // lastChat.
    lastChat_ = {messages.dump(), tools.dump(), additionalContext.dump()};
  }
  if (!chatTemplate_)
    throw platform::LanguageModelTokenizerError(platform::LanguageModelTokenizerError::Code::missingChatTemplate);
  std::string text;
  // Messages are joined with no separator, e.g. user "hi" then assistant "yo" gives
  // "user:hiassistant:yo"; tools are recorded but not rendered, and a role or content that is not
  // a string makes get throw.
  for (const auto& m : messages) text += m["role"].get<std::string>() + ":" + m["content"].get<std::string>();
  if (additionalContext.value("add_generation_prompt", false)) text += "<start>";
  // The text is tokenized by the same longest-match encode, so "<start>" gives ids only as far as
  // the token list has matching tokens.
  return encode(text, true);
}

TestTokenizer::ChatCall TestTokenizer::lastChat() const {
  std::lock_guard lock(mutex_);
  return lastChat_;
}

std::shared_ptr<platform::LanguageModelTokenizer> TestTokenizerLoader::load(const std::filesystem::path& folder) {
  // Each load replaces last, so it always refers to the tokenizer of the most recent load.
  last = TestTokenizer::fromFolder(folder, repairUtf8_);
  return last;
}

// Drains the stream until next() returns empty, keeping text pieces both one by one and joined,
// and info items in arrival order; an exception from next() propagates.
CollectedGeneration collect(platform::GenerationStream& stream) {
  CollectedGeneration out;
  while (auto item = stream.next()) {
    if (auto* piece = std::get_if<std::string>(&*item)) {
      out.pieces.push_back(*piece);
      out.text += *piece;
    } else {
      out.infos.push_back(std::get<platform::GenerationInfo>(*item));
    }
  }
  return out;
}

std::filesystem::path languageModelData(const std::string& relative) { return testDataDir() / "languagemodel" / relative; }

}  // namespace parlune::testing
