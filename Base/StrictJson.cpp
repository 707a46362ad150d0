#include "Base/StrictJson.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::files {

namespace {

// Thrown from the parser's callback to stop it where the text is refused.
struct Refused {
  std::string problem;
};

template <typename Json>
bool parse(std::string_view text, Json& out, std::string& problem, StrictJsonOptions options) {
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
    using E = typename Json::parse_event_t;
    // `depth` counts the containers around the event: a container opened at depth 64 is the 65th.
    if ((event == E::object_start || event == E::array_start) && depth >= options.maxDepth)
      throw Refused{"JSON nested too deeply"};
    if (!options.refuseDuplicateKeys) return true;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.template get<std::string>()).second)
          throw Refused{"key \"" + parsed.template get<std::string>() + "\" appears twice"};
        break;
      default: break;
    }
    return true;
  };
  try {
    out = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  } catch (Refused& refused) {
    out = nullptr;
    problem = std::move(refused.problem);
    return false;
  }
  if (out.is_discarded()) {
    out = nullptr;
    problem = "not valid JSON";
    return false;
  }
  return true;
}

template <typename Json>
Json parseOrThrow(std::string_view text, StrictJsonOptions options) {
  Json value;
  std::string problem;
  if (parse(text, value, problem, options)) return value;
  // The plain parser names the position of a syntax error; it stops there, before any depth
  // the strict pass would have refused.
  if (problem == "not valid JSON") {
    const Json discarded = Json::parse(text.begin(), text.end());
    (void)discarded;
  }
  throw Json::parse_error::create(101, 0, problem, nullptr);
}

}  // namespace

nlohmann::json parseJson(std::string_view text, StrictJsonOptions options) {
  return parseOrThrow<nlohmann::json>(text, options);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text, StrictJsonOptions options) {
  return parseOrThrow<nlohmann::ordered_json>(text, options);
}

bool parseStrictJson(std::string_view text, nlohmann::json& out, std::string& problem, StrictJsonOptions options) {
  return parse(text, out, problem, options);
}

bool parseStrictJson(std::string_view text, nlohmann::ordered_json& out, std::string& problem,
                     StrictJsonOptions options) {
  return parse(text, out, problem, options);
}

}  // namespace platform::files
