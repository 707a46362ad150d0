/*
 * Builds the NeuTTS prefill token sequence and reads the speaker data it needs.
 * readSpeakerReference parses a speaker's JSON file into its transcript and its codec codes.
 * buildIds normalizes the reference transcript and the text, then encodes them with an optional
 * emotion token between. It wraps the result in start, end and generation markers and appends the
 * reference codes, shifted by the id of "<|speech_0|>". extractCodes undoes that shift on a token
 * sequence.
 */
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

namespace sonalith::NeuTtsPrompt {
namespace fs = std::filesystem;
namespace C = NeuTtsConstants;

namespace {

template <size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
  std::string out;
  // Names are joined with ", " and nothing before the first, so {"a", "b"} gives "a, b".
  for (size_t i = 0; i < N; ++i) out += (i ? ", " : "") + std::string(names[i]);
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int64_t special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token) {
  const auto id = tokenizer.tokenId(token);
  if (!id) throw PromptError::missingSpecialToken(token);
  return *id;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Casting to unsigned char keeps bytes above 0x7F valid for toupper. In the default C locale
  // only ASCII letters change, so "happy" becomes "HAPPY".
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

PromptError PromptError::unknownSpeaker(const std::string& name) {
  return {Kind::unknownSpeaker, "Unknown speaker '" + name + "'. Available: " + joined(C::speakers)};
}
PromptError PromptError::unknownEmotion(const std::string& name) {
  return {Kind::unknownEmotion, "Unknown emotion '" + name + "'. Available: " + joined(C::emotions)};
}
PromptError PromptError::missingSpecialToken(const std::string& token) {
  return {Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary"};
}
PromptError PromptError::promptTooLong(int64_t length, int64_t limit) {
  return {Kind::promptTooLong, "Prompt is " + std::to_string(length) + " tokens; prefill window is " +
                                   std::to_string(limit) + ". Use shorter text."};
}

SpeakerReference readSpeakerReference(const fs::path& file) {
  const auto parsed = readJsonFile(file);
  // Any empty result from readJsonFile is reported as a missing file, whatever the cause.
  if (!parsed) {
    throw fs::filesystem_error("speaker reference cannot be read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // fail builds the error without throwing it, so each use is written as throw fail(...).
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("Speaker reference " + file.string() + " " + why);
  };
  const auto& root = *parsed;
  if (!root.is_object()) throw fail("is not an object");
  const auto codes = root.find("codes");
  const auto text = root.find("text");
  if (codes == root.end() || !codes->is_array()) throw fail("lacks the array \"codes\"");
  if (text == root.end() || !text->is_string()) throw fail("lacks the string \"text\"");
  SpeakerReference reference;
  reference.text = text->get<std::string>();
  reference.codes.reserve(codes->size());
  for (const auto& code : *codes) {
    // is_number_integer accepts signed and unsigned JSON integers but refuses 3.0.
    if (!code.is_number_integer()) throw fail("holds a code that is not an integer");
    const auto value = code.get<int64_t>();
    // A downloaded code outside the codebook would become some other token of the vocabulary.
    if (value < 0 || value >= C::codebookSize) throw fail("holds code " + std::to_string(value) + " outside 0 to 65535");
    reference.codes.push_back(value);
  }
  return reference;
}

std::string normalizeText(std::string_view text) {
  std::string out(text);
  // Curly single and double quotes are turned into ASCII ones here, since NFKC by itself leaves
  // them as they are.
  out = replaceAll(std::move(out), "\u2018", "'");
  out = replaceAll(std::move(out), "\u2019", "'");
  out = replaceAll(std::move(out), "\u201C", "\"");
  out = replaceAll(std::move(out), "\u201D", "\"");
  return nfkc(out);
}

std::vector<int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                              const SpeakerReference& reference, std::string_view emotion) {
  // The emotion is checked first, so an unknown name throws before any encoding.
  if (std::find(C::emotions.begin(), C::emotions.end(), emotion) == C::emotions.end()) {
    throw PromptError::unknownEmotion(std::string(emotion));
  }
  const std::string referenceText = normalizeText(reference.text);
  const std::string spoken = normalizeText(text);
  std::vector<int64_t> textPart;
  // Neutral adds no marker: the reference transcript and the text are joined by one space and
  // encoded together. Other emotions encode the two parts separately with the upper-cased marker
  // between; "sad" uses "<|SAD|>".
  if (emotion == "neutral") {
    textPart = tokenizer.encode(referenceText + " " + spoken);
  } else {
    const int64_t emotionId = special(tokenizer, "<|" + upper(emotion) + "|>");
    textPart = tokenizer.encode(referenceText);
    textPart.push_back(emotionId);
    const auto rest = tokenizer.encode(spoken);
    textPart.insert(textPart.end(), rest.begin(), rest.end());
  }
  const int64_t base = special(tokenizer, "<|speech_0|>");
  const int64_t start = special(tokenizer, "<|TEXT_PROMPT_START|>");
  const int64_t end = special(tokenizer, "<|TEXT_PROMPT_END|>");
  const int64_t generation = special(tokenizer, "<|SPEECH_GENERATION_START|>");
  std::vector<int64_t> ids;
  // The 3 extra slots hold the start, end and generation markers.
  ids.reserve(textPart.size() + reference.codes.size() + 3);
  ids.push_back(start);
  ids.insert(ids.end(), textPart.begin(), textPart.end());
  ids.push_back(end);
  ids.push_back(generation);
  // Each code c becomes base + c. With "<|speech_0|>" at id b, code 7 becomes b + 7.
  for (const auto code : reference.codes) ids.push_back(base + code);
  // The limit counts the whole sequence, markers and reference codes included, so a longer
  // reference leaves less room for text.
  if (ids.size() > static_cast<size_t>(C::prefillLength)) {
    throw PromptError::promptTooLong(static_cast<int64_t>(ids.size()), C::prefillLength);
  }
  return ids;
}

std::vector<int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int64_t>& ids) {
  const auto base = tokenizer.tokenId("<|speech_0|>");
  if (!base) throw PromptError::missingSpecialToken("<|speech_0|>");
  std::vector<int64_t> codes;
  for (const auto t : ids) {
    // Only ids from base up to base + codebookSize - 1 are kept, as codes, in their original
    // order. Ids outside that range are dropped, which removes the markers and ordinary text
    // tokens there.
    const int64_t d = t - *base;
    if (d >= 0 && d < C::codebookSize) codes.push_back(d);
  }
  return codes;
}

}  // namespace sonalith::NeuTtsPrompt
