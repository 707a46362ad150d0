/*
 * Implements the template language's values: factories that build them, Python-style truthiness,
 * equality and ordering, str() and repr() text, JSON output, and conversion from parsed JSON.
 * Printing and JSON output recurse through lists and dicts with a depth count. Before each nested
 * value they check that the text so far is within 8 MiB. Equality also recurses, counting every
 * visited element in thread-local state that only the outermost equal() call resets. Dict lookups
 * and updates go through equal(), so the keys 1, 1.0 and True all reach the same entry.
 */
#include "Platform/Tokenizers/TemplateValue.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "Platform/Tokenizers/Utf8.hpp"

namespace platform::jinja {

namespace {

// Depth starts at 0 for the outermost value, so values nested up to 256 levels below it pass and
// level 257 throws.
constexpr int kDepthLimit = 256;
// 8u << 20 is 8,388,608 bytes.
constexpr std::size_t kTextLimit = 8u << 20;      // bytes of a printed value
// Counted across one outermost equal() call, including the nested lookups that dict comparison
// makes.
constexpr std::size_t kCompareLimit = 10'000'000;  // elements one comparison may visit

void checkDepth(int depth) {
  if (depth > kDepthLimit) throw RenderFailure{"a value is nested too deeply", 0};
}

// Shared lists can make a small value print as a huge text.
void checkSize(const std::string& out) {
  // Checked before each nested value is appended, so the finished text can pass the cap by as much
  // as the last value added.
  if (out.size() > kTextLimit) throw RenderFailure{"a printed value is larger than 8 MiB", 0};
}

// thread_local keeps renders on different threads from sharing or resetting each other's counts.
thread_local std::size_t comparisonVisits = 0;
thread_local int comparisonDepth = 0;  // dict comparisons compare again inside; only the outermost resets

// A code point prints as itself unless it is a control, format, surrogate, private-use, unassigned
// or separator character. The plain space is the one separator let through; U+00A0, for example,
// is in the space-separator category and so gets escaped as \xa0.
bool printable(char32_t c) {
  if (c == ' ') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                  U_GC_ZP_MASK | U_GC_ZS_MASK)) == 0;
}

// Writes exactly `digits` lowercase hex digits, most significant first: c = 0x7 with digits = 2
// gives "07".
void appendHex(std::string& out, char32_t c, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(c >> (4 * i)) & 0xF]);
}

// Uses double quotes only when the text has a single quote and no double quote, so that no quote
// needs escaping. Only the chosen quote and backslash are escaped. Example: it's gives "it's",
// while say "x'y gives 'say "x\'y'.
std::string stringRepr(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = single ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    // utf8::next moves pos past one code point; start keeps where it began, so printable code
    // points are copied as their original bytes.
    const char32_t c = utf8::next(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (!printable(c)) {
      if (c < 0x100) out += "\\x", appendHex(out, c, 2);
      else if (c < 0x10000) out += "\\u", appendHex(out, c, 4);
      else out += "\\U", appendHex(out, c, 8);
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back(quote);
  return out;
}

void reprInto(std::string& out, const Value& v, int depth);

// A one-element tuple gets a trailing comma, so it prints as (1,) and not as (1).
void reprSequence(std::string& out, const Value& v, int depth) {
  out.push_back(v.tuple ? '(' : '[');
  for (std::size_t i = 0; i < v.list->size(); ++i) {
    if (i) out += ", ";
    reprInto(out, (*v.list)[i], depth + 1);
  }
  if (v.tuple && v.list->size() == 1) out.push_back(',');
  out.push_back(v.tuple ? ')' : ']');
}

// Entries print in insertion order, with keys and values both in repr form.
void reprDict(std::string& out, const Dict& d, int depth) {
  out.push_back('{');
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    if (i) out += ", ";
    reprInto(out, d.entries[i].first, depth + 1);
    out += ": ";
    reprInto(out, d.entries[i].second, depth + 1);
  }
  out.push_back('}');
}

// Containers and strings are handled here. The remaining kinds go to str(), which does not call
// back into repr() for them, so the two functions cannot loop.
void reprInto(std::string& out, const Value& v, int depth) {
  checkDepth(depth);
  checkSize(out);
  switch (v.kind) {
    case Value::Kind::string: out += stringRepr(v.text); return;
    case Value::Kind::list: reprSequence(out, v, depth); return;
    case Value::Kind::dict: reprDict(out, *v.dict, depth); return;
    case Value::Kind::ns:
      out += "<Namespace ";
      reprDict(out, *v.dict, depth);
      out += ">";
      return;
    case Value::Kind::undefined: out += "Undefined"; return;
    // Reached for none, boolean, integer, real and callable.
    default: out += str(v); return;
  }
}

void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += "\\u", appendHex(out, c, 4);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Non-string keys are turned into text: 1 gives "1", 1.5 gives "1.5", True gives "true" and None
// gives "null". The result is then quoted by jsonString.
std::string jsonKey(const Value& k) {
  switch (k.kind) {
    case Value::Kind::string: return k.text;
    case Value::Kind::integer: return std::to_string(k.integer);
    case Value::Kind::real: return floatRepr(k.real);
    case Value::Kind::boolean: return k.boolean ? "true" : "false";
    case Value::Kind::none: return "null";
    default: throw RenderFailure{"keys must be str, int, float, bool or None, not " + typeName(k), 0};
  }
}

// Without indent the output stays on one line with ", " and ": " separators. With indent, each
// item goes on its own line, indented indent × level spaces, and items are separated by a bare
// ",". For example, [1,2] with indent 2 becomes "[\n  1,\n  2\n]".
void jsonInto(std::string& out, const Value& v, std::optional<int> indent, int depth) {
  checkDepth(depth);
  checkSize(out);
  // Dereferences indent, so it is called only when an indent is set.
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(*indent) * static_cast<std::size_t>(level), ' ');
  };
  switch (v.kind) {
    case Value::Kind::none: out += "null"; return;
    case Value::Kind::boolean: out += v.boolean ? "true" : "false"; return;
    case Value::Kind::integer: out += std::to_string(v.integer); return;
    case Value::Kind::real:
      // Non-finite floats are written as the bare words NaN, Infinity and -Infinity rather than
      // refused.
      if (std::isnan(v.real)) out += "NaN";
      else if (std::isinf(v.real)) out += v.real > 0 ? "Infinity" : "-Infinity";
      else out += floatRepr(v.real);
      return;
    case Value::Kind::string: jsonString(out, v.text); return;
    case Value::Kind::list: {
      // Empty containers print as [] or {} even with an indent, with no line breaks inside.
      if (v.list->empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < v.list->size(); ++i) {
        if (i) out += indent ? "," : ", ";
        if (indent) newline(depth + 1);
        jsonInto(out, (*v.list)[i], indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case Value::Kind::dict: {
      if (v.dict->entries.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      for (std::size_t i = 0; i < v.dict->entries.size(); ++i) {
        if (i) out += indent ? "," : ", ";
        if (indent) newline(depth + 1);
        jsonString(out, jsonKey(v.dict->entries[i].first));
        out += ": ";
        jsonInto(out, v.dict->entries[i].second, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
    // Undefined values, namespaces and callables end up here.
    default: throw RenderFailure{"Object of type " + typeName(v) + " is not JSON serializable", 0};
  }
}

// Object keys keep their document order because the input is ordered_json. Every key becomes a
// string Value.
Value fromJsonAt(const nlohmann::ordered_json& j, int depth) {
  checkDepth(depth);
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::none();
    case nlohmann::json::value_t::boolean: return Value::of(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::of(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      // Unsigned numbers above INT64_MAX become floats, so 18446744073709551615 turns into the
      // double 1.8446744073709552e+19.
      return u > static_cast<uint64_t>(INT64_MAX) ? Value::of(static_cast<double>(u)) : Value::of(static_cast<int64_t>(u));
    }
    case nlohmann::json::value_t::number_float: return Value::of(j.get<double>());
    case nlohmann::json::value_t::string: return Value::of(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(fromJsonAt(e, depth + 1));
      return Value::ofList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Dict d;
      d.entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) d.entries.emplace_back(Value::of(it.key()), fromJsonAt(it.value(), depth + 1));
      return Value::ofDict(std::move(d));
    }
    // Binary and discarded JSON values become None.
    default: return Value::none();
  }
}

// The caller makes sure v is a number. True counts as 1 and False as 0.
double asDouble(const Value& v) {
  return v.kind == Value::Kind::real ? v.real : v.kind == Value::Kind::boolean ? (v.boolean ? 1 : 0) : static_cast<double>(v.integer);
}

// Each call counts as one visit, including the top-level pair.
bool equalAt(const Value& a, const Value& b, int depth) {
  checkDepth(depth);
  if (++comparisonVisits > kCompareLimit) throw RenderFailure{"a comparison visits too many items", 0};
  // Numbers compare across kinds. When neither is a float, they compare exactly as integers, so
  // True == 1. Otherwise both become doubles, so 1 == 1.0.
  if (a.isNumber() && b.isNumber()) {
    if (a.kind != Value::Kind::real && b.kind != Value::Kind::real)
      return (a.kind == Value::Kind::boolean ? a.boolean : a.integer) == (b.kind == Value::Kind::boolean ? b.boolean : b.integer);
    return asDouble(a) == asDouble(b);
  }
  // Apart from numbers, different kinds are never equal: "1" is not equal to 1.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::undefined:
    // Two undefined values are equal whatever their messages.
    case Value::Kind::none: return true;
    case Value::Kind::string: return a.text == b.text;
    case Value::Kind::list:
      // The same shared list is equal to itself without visiting its elements, however long it is.
      if (a.list == b.list) return true;
      // A tuple never equals a list, even with the same items.
      if (a.tuple != b.tuple || a.list->size() != b.list->size()) return false;
      for (std::size_t i = 0; i < a.list->size(); ++i)
        if (!equalAt((*a.list)[i], (*b.list)[i], depth + 1)) return false;
      return true;
    case Value::Kind::dict:
      if (a.dict == b.dict) return true;
      if (a.dict->entries.size() != b.dict->entries.size()) return false;
      // Order does not matter: each key of a is looked up in b. Dict::find calls equal(), which
      // runs nested here, so its visits add to this comparison's count rather than resetting it.
      for (const auto& [k, v] : a.dict->entries) {
        const Value* other = b.dict->find(k);
        if (!other || !equalAt(v, *other, depth + 1)) return false;
      }
      return true;
    // Namespaces are equal only when they share one dict object.
    case Value::Kind::ns: return a.dict == b.dict;
    case Value::Kind::callable: return a.callable == b.callable;
    default: return false;
  }
}

}  // namespace

// A default Value is already undefined; only the message is filled in.
Value Value::undefined(std::string message) {
  Value v;
  v.text = std::move(message);
  return v;
}
Value Value::none() {
  Value v;
  v.kind = Kind::none;
  return v;
}
Value Value::of(bool b) {
  Value v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}
Value Value::of(int64_t i) {
  Value v;
  v.kind = Kind::integer;
  v.integer = i;
  return v;
}
Value Value::of(double d) {
  Value v;
  v.kind = Kind::real;
  v.real = d;
  return v;
}
Value Value::of(std::string s) {
  Value v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}
// The items are held behind a shared const pointer, so copies of the Value share one list.
Value Value::ofList(ValueList items, bool tuple) {
  Value v;
  v.kind = Kind::list;
  v.tuple = tuple;
  v.list = std::make_shared<const ValueList>(std::move(items));
  return v;
}
// The dict pointer is not const, so every copy of a namespace sees a change made through any of
// them.
Value Value::ofDict(Dict d) {
  Value v;
  v.kind = Kind::dict;
  v.dict = std::make_shared<Dict>(std::move(d));
  return v;
}
// Built as a dict and then relabelled, so a namespace shares the dict layout and storage rules.
Value Value::ofNamespace(Dict d) {
  Value v = ofDict(std::move(d));
  v.kind = Kind::ns;
  return v;
}
Value Value::ofCallable(std::shared_ptr<const Callable> c) {
  Value v;
  v.kind = Kind::callable;
  v.callable = std::move(c);
  return v;
}

// A linear scan using equal(), so looking up 1.0 or True finds an entry stored under 1.
const Value* Dict::find(const Value& key) const {
  for (const auto& e : entries)
    if (equal(e.first, key)) return &e.second;
  return nullptr;
}

// Matches only string keys by bytes. It skips equal(), so it never touches the comparison
// counters.
const Value* Dict::find(std::string_view key) const {
  for (const auto& e : entries)
    if (e.first.kind == Value::Kind::string && e.first.text == key) return &e.second;
  return nullptr;
}

// An equal key keeps both its position and its original key; only the value is replaced. So
// setting 1.0 where 1 exists leaves the key as 1. A new key is appended at the end.
void Dict::set(Value key, Value value) {
  for (auto& e : entries)
    if (equal(e.first, key)) {
      e.second = std::move(value);
      return;
    }
  entries.emplace_back(std::move(key), std::move(value));
}

// Returns the first named argument with that name, or null.
const Value* CallArgs::namedArg(std::string_view name) const {
  for (const auto& [k, v] : named)
    if (k == name) return &v;
  return nullptr;
}

std::string typeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined: return "Undefined";
    case Value::Kind::none: return "NoneType";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::integer: return "int";
    case Value::Kind::real: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::list: return v.tuple ? "tuple" : "list";
    case Value::Kind::dict: return "dict";
    case Value::Kind::ns: return "Namespace";
    case Value::Kind::callable: return "function";
  }
  // Reached only for a kind value outside the enum.
  return "object";
}

// Namespaces and callables are always true. A NaN float is true, because NaN != 0.
bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined:
    case Value::Kind::none: return false;
    case Value::Kind::boolean: return v.boolean;
    case Value::Kind::integer: return v.integer != 0;
    case Value::Kind::real: return v.real != 0;
    case Value::Kind::string: return !v.text.empty();
    case Value::Kind::list: return !v.list->empty();
    case Value::Kind::dict: return !v.dict->entries.empty();
    default: return true;
  }
}

// The guard object increments the depth and resets the visit count only on entry to the outermost
// call. Its destructor decrements the depth even when equalAt throws, so a failed comparison does
// not leave later ones nested.
bool equal(const Value& a, const Value& b) {
  struct Nesting {
    Nesting() {
      if (comparisonDepth++ == 0) comparisonVisits = 0;
    }
    ~Nesting() { --comparisonDepth; }
  } nesting;
  return equalAt(a, b, 0);
}

// Numbers order by the same rules as equal(), and strings by bytes. Lists and tuples order
// lexicographically, with a shorter prefix first, so [1,2] < [1,2,3] gives -1. Any other pairing
// throws, including a list against a tuple.
int compare(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind != Value::Kind::real && b.kind != Value::Kind::real) {
      const int64_t x = a.kind == Value::Kind::boolean ? a.boolean : a.integer;
      const int64_t y = b.kind == Value::Kind::boolean ? b.boolean : b.integer;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const double x = asDouble(a), y = asDouble(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isString() && b.isString()) {
    const int c = a.text.compare(b.text);  // UTF-8 byte order is code-point order
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.tuple == b.tuple) {
    const std::size_t n = std::min(a.list->size(), b.list->size());
    for (std::size_t i = 0; i < n; ++i) {
      // Equal elements are skipped before compare() is tried, so a pair such as None and None,
      // which compare() cannot order, does not throw.
      if (equal((*a.list)[i], (*b.list)[i])) continue;
      return compare((*a.list)[i], (*b.list)[i]);
    }
    return a.list->size() < b.list->size() ? -1 : a.list->size() > b.list->size() ? 1 : 0;
  }
  // Mixed kinds throw, for example 1 against "1".
  throw RenderFailure{"'<' not supported between instances of '" + typeName(a) + "' and '" + typeName(b) + "'", 0};
}

std::string floatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  // s is [-]d[.ddd]e(+|-)XX
  const bool negative = s.front() == '-';
  // The position of 'e' splits the mantissa from the exponent.
  const std::size_t e = s.find('e');
  std::string digits;
  // The mantissa digits, without the sign or the decimal point.
  for (char c : s.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // Example: 123.45 arrives as "1.2345e+02", giving digits "12345" and exponent 2, so whole is
      // "123" and frac is "45". For 1e15 the digits are "1", which is padded to 16 places, and
      // frac is "0".
      std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), static_cast<std::size_t>(exponent) + 1));
      whole.append(static_cast<std::size_t>(exponent) + 1 - whole.size(), '0');
      const std::string frac = digits.size() > static_cast<std::size_t>(exponent) + 1 ? digits.substr(exponent + 1) : "0";
      out += whole + "." + frac;
    } else {
      // Example: 0.00123 arrives as "1.23e-03", which gives "0." + "00" + "123".
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  // Example: 1.5e20 has digits "15" and exponent 20, giving "1.5e+20".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  const std::string exp = std::to_string(std::abs(exponent));
  // Exponents shorter than two digits are padded, as in "e-05".
  if (exp.size() < 2) out += "0";
  out += exp;
  return out;
}

// Undefined prints as empty text. Lists, dicts and namespaces go through repr(), so strings inside
// them are quoted: str of ["a"] is "['a']".
std::string str(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined: return "";
    case Value::Kind::none: return "None";
    case Value::Kind::boolean: return v.boolean ? "True" : "False";
    case Value::Kind::integer: return std::to_string(v.integer);
    case Value::Kind::real: return floatRepr(v.real);
    case Value::Kind::string: return v.text;
    case Value::Kind::callable: return "<function " + v.callable->name() + ">";
    default: return repr(v);
  }
}

std::string repr(const Value& v) {
  std::string out;
  reprInto(out, v, 0);
  return out;
}

std::string toJson(const Value& v, std::optional<int> indent) {
  std::string out;
  jsonInto(out, v, indent, 0);
  return out;
}

Value fromJson(const nlohmann::ordered_json& j) { return fromJsonAt(j, 0); }

// Each view points into s, so s must outlive the result.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    utf8::next(s, pos);
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx). For UTF-8 text that is the number
// of code points; a two-byte character counts once.
std::size_t codePointCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Besides tab through carriage return and space, the set includes 0x1C–0x1F and the listed Unicode
// spaces and separators. U+200B lies outside the range 0x2000–0x200A and is not a space here.
bool isPythonSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace platform::jinja
