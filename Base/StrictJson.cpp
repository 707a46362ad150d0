#include "Base/StrictJson.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::files {

namespace {

// Checks the text without building it: the first nesting past the limit or repeated key stops the
// pass. Kept apart from building because the parser's callback road rescans a container's members
// each time one of its objects ends, quadratic in files with long lists of objects.
template <typename Json>
struct StrictCheck final : nlohmann::json_sax<Json> {
  using typename nlohmann::json_sax<Json>::number_integer_t;
  using typename nlohmann::json_sax<Json>::number_unsigned_t;
  using typename nlohmann::json_sax<Json>::number_float_t;
  using typename nlohmann::json_sax<Json>::string_t;
  using typename nlohmann::json_sax<Json>::binary_t;

  explicit StrictCheck(StrictJsonOptions options) : options(options) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!open()) return false;
    if (options.refuseDuplicateKeys) keys.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (options.refuseDuplicateKeys && !keys.back().insert(key).second) {
      problem = "key \"" + key + "\" appears twice";
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth;
    if (options.refuseDuplicateKeys) keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    problem = "not valid JSON";
    return false;
  }

  // A container opened inside `maxDepth` others is one too many.
  bool open() {
    if (depth >= options.maxDepth) {
      problem = "JSON nested too deeply";
      return false;
    }
    ++depth;
    return true;
  }

  StrictJsonOptions options;
  int depth = 0;
  std::vector<std::set<std::string>> keys;
  std::string problem;
};

template <typename Json>
bool parse(std::string_view text, Json& out, std::string& problem, StrictJsonOptions options) {
  StrictCheck<Json> check(options);
  if (!Json::sax_parse(text.begin(), text.end(), &check)) {
    out = nullptr;
    problem = check.problem.empty() ? "not valid JSON" : std::move(check.problem);
    return false;
  }
  out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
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
