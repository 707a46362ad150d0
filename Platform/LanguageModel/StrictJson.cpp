/*
 * Parses JSON through nlohmann's parse callback, which sees every event and records the first key
 * repeated within one object and whether any depth passed the limit. It then reports a single
 * problem in this order: not JSON, too deep, duplicate key. readSmallFile reads a whole file after
 * std::filesystem shows it exists, is regular and fits `maxBytes`.
 */
#include "Platform/LanguageModel/StrictJson.hpp"

#include <fstream>
#include <set>
#include <system_error>
#include <vector>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace platform::lm {

bool parseStrictJson(std::string_view text, nlohmann::json& out, std::string& problem, int maxDepth) {
  // One key set per open object, pushed and popped with it, so equal keys in sibling or nested
  // objects never clash.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  bool tooDeep = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // Parsing goes on past the limit; the callback always returns true and the depth is judged
    // afterwards.
    if (depth > maxDepth) tooDeep = true;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  out = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    problem = "not valid JSON";
  } else if (tooDeep) {
    problem = "JSON nested too deeply";
  } else if (!duplicate.empty()) {
    problem = "key \"" + duplicate + "\" appears twice";
  } else {
    return true;
  }
  // Every failure leaves `out` null.
  out = nullptr;
  return false;
}

ReadFileResult readSmallFile(const std::string& path, std::size_t maxBytes, std::string& out) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return ReadFileResult::missing;
  if (!std::filesystem::is_regular_file(status)) return ReadFileResult::unreadable;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return ReadFileResult::unreadable;
  if (size > maxBytes) return ReadFileResult::tooLarge;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadFileResult::unreadable;
  out.assign(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  // A short read, such as from a file that shrank after its size was taken, counts as unreadable.
  if (static_cast<std::uint64_t>(in.gcount()) != size) return ReadFileResult::unreadable;
  return ReadFileResult::ok;
}

}  // namespace platform::lm
