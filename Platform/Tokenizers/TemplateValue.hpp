#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::jinja {

// A failure while rendering; `raised` marks the template's own raise_exception, whose message
// is passed on as it is.
struct RenderFailure {
  std::string message;
  int line = 0;
  bool raised = false;
};

class Interpreter;
struct Value;
struct Dict;
struct Callable;
using ValueList = std::vector<Value>;

// A value of the template language, with Python's meaning: lists and dicts are shared and never
// changed once built, except a namespace's dict, which `set ns.x` changes.
struct Value {
  enum class Kind : uint8_t { undefined, none, boolean, integer, real, string, list, dict, ns, callable };
  Kind kind = Kind::undefined;
  bool tuple = false;  // a list shown as a tuple
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // a string; for an undefined value the message an error about it gives
  std::shared_ptr<const ValueList> list;
  std::shared_ptr<Dict> dict;
  std::shared_ptr<const Callable> callable;

  static Value undefined(std::string message);
  static Value none();
  static Value of(bool b);
  static Value of(int64_t i);
  static Value of(double d);
  static Value of(std::string s);
  static Value ofList(ValueList items, bool tuple = false);
  static Value ofDict(Dict d);
  static Value ofNamespace(Dict d);
  static Value ofCallable(std::shared_ptr<const Callable> c);

  bool isUndefined() const { return kind == Kind::undefined; }
  bool isString() const { return kind == Kind::string; }
  bool isNumber() const { return kind == Kind::integer || kind == Kind::real || kind == Kind::boolean; }
  bool isMapping() const { return kind == Kind::dict || kind == Kind::ns; }
};

struct Dict {
  std::vector<std::pair<Value, Value>> entries;
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  void set(Value key, Value value);
};

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  const Value* namedArg(std::string_view name) const;
};

struct Callable {
  virtual ~Callable() = default;
  virtual Value call(Interpreter& interpreter, const CallArgs& args, int line) const = 0;
  virtual std::string name() const = 0;
};

// Python's type name, for messages ("str", "int", "dict", ...).
std::string typeName(const Value& v);
bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);
// -1, 0, 1; throws RenderFailure (line 0) for values Python does not order.
int compare(const Value& a, const Value& b);
// Python's str() and repr().
std::string str(const Value& v);
std::string repr(const Value& v);
std::string floatRepr(double d);
// JSON as chat templates print it: keys in their order, text as it is (not escaped to ASCII).
std::string toJson(const Value& v, std::optional<int> indent);
Value fromJson(const nlohmann::ordered_json& j);

// Code points of UTF-8 text.
std::vector<std::string_view> codePoints(std::string_view s);
std::size_t codePointCount(std::string_view s);
bool isPythonSpace(char32_t c);

}  // namespace platform::jinja
