/*
 * Groups token timings into word timings, and converts result, token and word types to and from
 * JSON. buildWordTimings walks the tokens once, keeping one open word: a token marked as a word
 * start closes it and opens another, and any other token extends it. Writers emit optional fields
 * only when present. Readers use at() for required keys and treat a missing or null optional key
 * as absent.
 */
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Base/AsciiText.hpp"

namespace sonalith {
namespace {

constexpr std::string_view kWordStart = "\u2581";

// Byte length of the first UTF-8 character.
size_t firstCharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  auto lead = static_cast<unsigned char>(text[0]);
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  return std::min(n, text.size());
}

template <typename T>
std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  // A missing or null key gives nullopt; a value of the wrong type still throws from get.
  if (it == json.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  // All other fields are copied unchanged, and passing nullopt clears a term list.
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string text;
  double start = 0, end = 0;
  // Trims spaces and tabs, and drops an empty word such as one made by a lone marker token.
  auto flush = [&] {
    std::string trimmed(ascii::trimmed(text, " \t"));
    if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
  };
  for (const auto& timing : tokenTimings) {
    const std::string& t = timing.token;
    // Filler tokens add neither text nor time.
    if (t.empty() || t == "<blank>" || t == "<pad>") continue;
    std::string_view view = t;
    if (view.starts_with(kWordStart) || view.starts_with(' ')) {
      flush();
      // The marker or space is removed by its byte length, so the multi-byte marker comes off
      // whole.
      text = std::string(view.substr(firstCharacterLength(view)));
      start = timing.startTime;
      end = timing.endTime;
    } else if (!text.empty()) {
      text += t;
      end = timing.endTime;
    } else {
      text = t;
      start = timing.startTime;
      end = timing.endTime;
    }
  }
  // Closes the last open word.
  flush();
  return words;
}

nlohmann::json toJson(const TokenTiming& t) {
  return {{"token", t.token}, {"tokenId", t.tokenId}, {"startTime", t.startTime},
          {"endTime", t.endTime}, {"confidence", t.confidence}};
}

nlohmann::json toJson(const WordTiming& w) {
  return {{"word", w.word}, {"startTime", w.startTime}, {"endTime", w.endTime}};
}

nlohmann::json toJson(const ASRResult& r) {
  nlohmann::json json = {{"text", r.text},
                         {"confidence", r.confidence},
                         {"duration", r.duration},
                         {"processingTime", r.processingTime}};
  // Written only when present, so a round trip keeps absence apart from an empty list.
  if (r.tokenTimings) {
    auto& array = json["tokenTimings"] = nlohmann::json::array();
    for (const auto& t : *r.tokenTimings) array.push_back(toJson(t));
  }
  if (r.performanceMetrics) json["performanceMetrics"] = *r.performanceMetrics;
  if (r.ctcDetectedTerms) json["ctcDetectedTerms"] = *r.ctcDetectedTerms;
  if (r.ctcAppliedTerms) json["ctcAppliedTerms"] = *r.ctcAppliedTerms;
  return json;
}

TokenTiming tokenTimingFromJson(const nlohmann::json& json) {
  // at() throws for a missing key, so all five fields are required.
  return {json.at("token").get<std::string>(), json.at("tokenId").get<int64_t>(),
          json.at("startTime").get<double>(), json.at("endTime").get<double>(),
          json.at("confidence").get<float>()};
}

WordTiming wordTimingFromJson(const nlohmann::json& json) {
  return {json.at("word").get<std::string>(), json.at("startTime").get<double>(),
          json.at("endTime").get<double>()};
}

ASRResult asrResultFromJson(const nlohmann::json& json) {
  ASRResult r;
  r.text = json.at("text").get<std::string>();
  r.confidence = json.at("confidence").get<float>();
  r.duration = json.at("duration").get<double>();
  r.processingTime = json.at("processingTime").get<double>();
  if (auto it = json.find("tokenTimings"); it != json.end() && !it->is_null()) {
    std::vector<TokenTiming> timings;
    // Throws if the field is present but not an array.
    for (const auto& t : it->get_ref<const nlohmann::json::array_t&>()) timings.push_back(tokenTimingFromJson(t));
    r.tokenTimings = std::move(timings);
  }
  if (auto it = json.find("performanceMetrics"); it != json.end() && !it->is_null()) {
    // Read only when present and not null; otherwise it stays absent.
    r.performanceMetrics = it->get<ASRPerformanceMetrics>();
  }
  r.ctcDetectedTerms = optionalField<std::vector<std::string>>(json, "ctcDetectedTerms");
  r.ctcAppliedTerms = optionalField<std::vector<std::string>>(json, "ctcAppliedTerms");
  return r;
}

}  // namespace sonalith
