/*
 * Parses and runs a Jinja chat template with a small interpreter. parse checks size and UTF-8,
 * builds the tree and rejects unknown filter and test names; render turns the JSON variables into
 * interpreter values and runs one Interpreter over the tree, writing into a string. The
 * Interpreter keeps a stack of frames for local names and counts loop steps, macro nesting and a
 * work total, failing with a RenderFailure when a limit is passed. parse and render turn that
 * failure into a TokenizerError that names the line, unless the template raised it itself. Lists
 * and dicts are held through pointers, so a namespace changed in one place is changed everywhere
 * it is referenced.
 */
#include "Platform/Tokenizers/ChatTemplate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Tokenizers/TemplateSyntax.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform {

// Keeps the parsed tree behind the ChatTemplate's pointer.
struct ChatTemplate::Program {
  jinja::Body body;
};

namespace jinja {

namespace {

// One string may be as large as the whole output.
constexpr std::size_t kValueLimit = ChatTemplate::kOutputLimit;  // bytes of one string
constexpr std::size_t kListLimit = 100'000;                      // elements of one list
// Charged roughly per element made or touched, so a template with few loop steps but heavy filters
// still stops.
constexpr std::size_t kWorkLimit = 4'000'000;                    // elements made or touched by filters, tests and operators

// Filter names the interpreter accepts; checkNames rejects others at parse time, and map rejects
// others at run time.
const std::set<std::string, std::less<>> kFilters = {
    "abs", "attr", "capitalize", "count", "d", "default", "dictsort", "first", "float", "indent", "int", "items",
    "join", "last", "length", "list", "lower", "map", "max", "min", "reject", "rejectattr", "replace", "reverse",
    "round", "safe", "select", "selectattr", "sort", "string", "sum", "title", "tojson", "trim", "unique", "upper"};

// Test names, including the operator spellings that select and selectattr accept as test names.
const std::set<std::string, std::less<>> kTests = {
    "boolean", "callable", "defined", "divisibleby", "eq", "equalto", "even", "false", "float", "ge", "gt", "in",
    "integer", "iterable", "le", "lower", "lt", "mapping", "ne", "none", "number", "odd", "sameas", "sequence",
    "string", "true", "undefined", "upper", "==", "!=", "<", "<=", ">", ">="};

// Every render error goes through here; a line of 0 is filled in by run with the current line.
[[noreturn]] void fail(int line, std::string message) { throw RenderFailure{std::move(message), line}; }

// ---- text helpers (Python's str methods)

std::string icuCase(std::string_view s, bool upper) {
  // Uses the root locale, so case mapping does not depend on the process locale; the length can
  // change, for example "ß" upper-cases to "SS".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Drives titleCase: after a cased code point the next one is lower-cased.
bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

// Works like Python's str.title: a code point after a cased one is lower-cased, and any other is
// title-cased. "they're" gives "They'Re", because the apostrophe is not cased.
std::string titleCase(std::string_view s) {
  std::string out;
  bool previousCased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(s, pos);
    const std::string one(s.substr(start, pos - start));
    // Lower-cases through ICU on the code point's own text, since a full mapping can give several
    // code points.
    if (previousCased) out += icuCase(one, false);
    else utf8::append(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(c))));
    previousCased = isCased(c);
  }
  return out;
}

// First code point title-cased and the rest lower-cased, as Python's capitalize does; empty stays
// empty.
std::string capitalized(std::string_view s) {
  if (s.empty()) return "";
  std::size_t pos = 0;
  const char32_t c = utf8::next(s, pos);
  std::string out;
  utf8::append(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(c))));
  return out + icuCase(s.substr(pos), false);
}

// Strips whole code points: with no `chars`, those isPythonSpace accepts, otherwise any code point
// whose UTF-8 appears in `chars`.
std::string stripped(std::string_view s, const std::optional<std::string>& chars, bool left, bool right) {
  const auto cps = codePoints(s);
  auto strip = [&](std::string_view cp) {
    if (!chars) {
      std::size_t p = 0;
      return isPythonSpace(utf8::next(cp, p));
    }
    return chars->find(cp) != std::string::npos && !cp.empty();
  };
  // b and e close in from both ends and e never passes b, so a string made only of strip
  // characters becomes empty.
  std::size_t b = 0, e = cps.size();
  if (left)
    while (b < e && strip(cps[b])) ++b;
  if (right)
    while (e > b && strip(cps[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(cps[i]);
  return out;
}

// Works like Python's str.split. With a separator, every occurrence splits and empty parts are
// kept, so "a,,b" on "," gives ["a", "", "b"]. Without one, runs of whitespace split and outer
// whitespace gives no parts, so " a  b " gives ["a", "b"]. A negative maxSplit means no limit.
std::vector<std::string> splitText(std::string_view s, const std::optional<std::string>& sep, int64_t maxSplit, int line) {
  std::vector<std::string> out;
  if (sep) {
    if (sep->empty()) fail(line, "empty separator");
    std::size_t at = 0;
    while (maxSplit < 0 || static_cast<int64_t>(out.size()) < maxSplit) {
      const std::size_t f = s.find(*sep, at);
      if (f == std::string_view::npos) break;
      out.emplace_back(s.substr(at, f - at));
      at = f + sep->size();
    }
    // The rest after the last split is always a part, so "" split on "," gives [""].
    out.emplace_back(s.substr(at));
    return out;
  }
  std::size_t pos = 0;
  auto spaceAt = [&](std::size_t p) {
    std::size_t q = p;
    return isPythonSpace(utf8::next(s, q));
  };
  auto skip = [&] {
    while (pos < s.size() && spaceAt(pos)) utf8::next(s, pos);
  };
  skip();
  while (pos < s.size()) {
    // Once maxSplit parts are made, the rest without trailing whitespace is the last part: "a b  c
    // " with maxSplit 1 gives ["a", "b  c"].
    if (maxSplit >= 0 && static_cast<int64_t>(out.size()) == maxSplit) {
      std::string rest(s.substr(pos));
      out.push_back(stripped(rest, std::nullopt, false, true));
      return out;
    }
    const std::size_t start = pos;
    while (pos < s.size() && !spaceAt(pos)) utf8::next(s, pos);
    out.emplace_back(s.substr(start, pos - start));
    skip();
  }
  return out;
}

// Works like Python's splitlines without keepends: each listed break ends a line and is dropped,
// "\r\n" counts as one break, and a final break adds no empty line. "a\r\nb\n" gives ["a", "b"].
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = utf8::next(s, pos);
    const bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                          c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) continue;
    out.emplace_back(s.substr(start, at - start));
    if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    start = pos;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

// Works like Python's str.replace, with at most count replacements when count is not negative. An
// empty `from` inserts `to` before every code point and at the end: "ab" with "-" gives "-a-b-",
// and with count 2 gives "-a-b".
std::string replaced(std::string_view s, std::string_view from, std::string_view to, int64_t count) {
  std::string out;
  if (from.empty()) {
    const auto cps = codePoints(s);
    int64_t done = 0;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out.append(to);
        ++done;
      }
      if (i < cps.size()) out.append(cps[i]);
    }
    return out;
  }
  std::size_t at = 0;
  int64_t done = 0;
  // The search resumes after each replacement, so a `to` that contains `from` is not replaced
  // again.
  while (count < 0 || done < count) {
    const std::size_t f = s.find(from, at);
    if (f == std::string_view::npos) break;
    out.append(s.substr(at, f - at)).append(to);
    at = f + from.size();
    ++done;
  }
  out.append(s.substr(at));
  return out;
}

bool allChars(std::string_view s, bool (*pred)(char32_t)) {
  // As in Python's is-methods, the empty string is false.
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();)
    if (!pred(utf8::next(s, pos))) return false;
  return true;
}

// Python's floor division and modulo.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero, so one is taken off when the signs differ and there is a
  // remainder: -7 // 2 goes from -3 to -4. Callers rule out a zero divisor and INT64_MIN by -1.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floorMod(int64_t a, int64_t b) {
  // The remainder takes the divisor's sign: -7 % 2 goes from -1 to 1, and 7 % -2 goes from 1 to
  // -1.
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double asDouble(const Value& v) {
  // Booleans count as 0 and 1, as in Python.
  return v.kind == Value::Kind::real ? v.real : v.kind == Value::Kind::boolean ? (v.boolean ? 1.0 : 0.0) : static_cast<double>(v.integer);
}
int64_t asInteger(const Value& v) { return v.kind == Value::Kind::boolean ? (v.boolean ? 1 : 0) : v.integer; }
bool isIntegral(const Value& v) { return v.kind == Value::Kind::integer || v.kind == Value::Kind::boolean; }

}  // namespace

// ---- the interpreter

class Interpreter {
 public:
  // root_ is a reference, so the tree must outlive the interpreter; render keeps both in one
  // scope.
  Interpreter(const Body& root, Dict variables) : root_(root), variables_(std::move(variables)) {}
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;
  // A namespace can come to hold itself (`set ns.a = ns`, or through a list or another namespace),
  // a cycle of shared pointers: emptying every namespace of the render frees them all.
  ~Interpreter() {
    // Namespaces already freed have expired and are skipped.
    for (const auto& weak : namespaces_)
      if (const auto ns = weak.lock()) {
        // Moved out first: destroying the entries may release this very namespace.
        const auto entries = std::move(ns->entries);
        // A moved-from container is only valid, not known to be empty, so it is cleared; the moved
        // entries are destroyed at the end of the block.
        ns->entries.clear();
      }
  }

  // Records a namespace the render made, for the destructor to empty.
  Value adopt(Value ns) {
    // Keeps only a weak pointer, so this record does not itself keep the namespace alive.
    namespaces_.push_back(ns.dict);
    return ns;
  }

  // out_ points at this local string during the run; the first frame holds the template's
  // top-level assignments.
  std::string run() {
    std::string out;
    out_ = &out;
    frames_.emplace_back();
    try {
      exec(root_);
    } catch (RenderFailure& f) {
      // A failure raised without a line gets the line of the last node or expression started.
      if (f.line == 0) f.line = line_;
      throw;
    }
    return out;
  }

  void charge(std::size_t work, int line) {
    // work_ only grows, so the limit covers the whole render, not a single operation.
    work_ += work;
    if (work_ > kWorkLimit) fail(line, "the template does too much work");
  }

  Value callMacro(const Node& macro, const CallArgs& args, int line);

 private:
  // break and continue travel back up through exec as Flow values until the enclosing loop handles
  // them.
  enum class Flow { normal, breakLoop, continueLoop };
  using Frame = std::vector<std::pair<std::string, Value>>;

  // ---- scopes

  const Value* findIn(const Frame& f, std::string_view name) const {
    // Searched from the newest entry down.
    for (auto it = f.rbegin(); it != f.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  // Lookup order: frames from the top down to floor_, then the template's first frame, then the
  // render variables, then the builtins. Inside a macro, floor_ hides the caller's frames, so the
  // macro sees its own locals and top-level names but not its caller's locals. An unknown name
  // gives an undefined value, not an error.
  Value lookup(const std::string& name) const {
    for (std::size_t i = frames_.size(); i-- > floor_;)
      if (const Value* v = findIn(frames_[i], name)) return *v;
    if (floor_ > 0)
      if (const Value* v = findIn(frames_[0], name)) return *v;
    if (const Value* v = variables_.find(std::string_view(name))) return *v;
    if (const Value* v = builtins().find(std::string_view(name))) return *v;
    return Value::undefined("'" + name + "' is undefined");
  }

  // Always writes into the top frame and replaces an entry of the same name, so a set inside a
  // loop body does not change the name outside the loop, as in Jinja.
  void assign(const std::string& name, Value v) {
    Frame& f = frames_.back();
    for (auto& [k, old] : f)
      if (k == name) {
        old = std::move(v);
        return;
      }
    f.emplace_back(name, std::move(v));
  }

  static const Dict& builtins();

  // ---- statements

  void write(std::string_view s, int line) {
    // Checks against the current target, which may be a capture buffer of a set block or macro,
    // not only the final output.
    if (out_->size() + s.size() > ChatTemplate::kOutputLimit) fail(line, "the output is larger than 8 MiB");
    out_->append(s);
  }

  // Stops at the first Flow other than normal and passes it up, so a break skips the rest of the
  // body.
  Flow exec(const Body& body) {
    for (const auto& n : body) {
      const Flow f = exec(*n);
      if (f != Flow::normal) return f;
    }
    return Flow::normal;
  }

  Flow exec(const Node& n) {
    // Recorded so that a failure raised without a line points at this node.
    line_ = n.line;
    switch (n.kind) {
      case Node::Kind::text: write(n.text, n.line); return Flow::normal;
      case Node::Kind::output: {
        const Value v = eval(*n.expr);
        write(str(v), n.line);
        return Flow::normal;
      }
      case Node::Kind::branch:
        for (const auto& [cond, body] : n.branches)
          if (truthy(eval(*cond))) return exec(body);
        return exec(n.elseBody);
      case Node::Kind::loop: return loop(n);
      case Node::Kind::set: {
        Value v = eval(*n.expr);
        // set ns.attr = v writes into the namespace's shared dict, so the change is seen through
        // every reference, in any frame.
        if (!n.attribute.empty()) {
          const Value target = lookup(n.targets[0]);
          if (target.kind != Value::Kind::ns) fail(n.line, "cannot assign an attribute of a non-namespace object");
          target.dict->set(Value::of(n.attribute), std::move(v));
        } else if (n.targets.size() == 1) {
          assign(n.targets[0], std::move(v));
        } else {
          // set a, b = [1, 2] unpacks, and the counts must match exactly.
          const ValueList items = unpack(v, n.targets.size(), n.line);
          for (std::size_t i = 0; i < items.size(); ++i) assign(n.targets[i], items[i]);
        }
        return Flow::normal;
      }
      case Node::Kind::setBlock: {
        // Captures the block's output by pointing out_ at a local string; out_ is restored on both
        // paths, so later writes never go to the dead buffer.
        std::string captured;
        std::string* saved = out_;
        out_ = &captured;
        try {
          exec(n.body);
        } catch (...) {
          out_ = saved;
          throw;
        }
        out_ = saved;
        assign(n.targets[0], Value::of(std::move(captured)));
        return Flow::normal;
      }
      case Node::Kind::macro: {
        struct Macro : Callable {
          const Node* node;
          Value call(Interpreter& in, const CallArgs& args, int line) const override { return in.callMacro(*node, args, line); }
          std::string name() const override { return node->text; }
        };
        // The callable keeps a pointer to its node in the tree being run; the name is bound in the
        // current frame like any set.
        auto m = std::make_shared<Macro>();
        m->node = &n;
        assign(n.text, Value::ofCallable(std::move(m)));
        return Flow::normal;
      }
      case Node::Kind::breakLoop: return Flow::breakLoop;
      case Node::Kind::continueLoop: return Flow::continueLoop;
    }
    return Flow::normal;
  }

  ValueList unpack(const Value& v, std::size_t n, int line) {
    // Only lists unpack (tuples are lists with a flag); strings and dicts do not.
    if (v.kind != Value::Kind::list) fail(line, "cannot unpack a " + typeName(v) + " value");
    if (v.list->size() != n)
      fail(line, v.list->size() > n ? "too many values to unpack" : "not enough values to unpack");
    return *v.list;
  }

  // Undefined iterates as empty, a string as one-code-point strings, and a dict as its keys in
  // stored order. A list is returned as a copy of its elements, so the loop keeps the items it
  // started with even if the body changes the list.
  ValueList iterate(const Value& v, int line) {
    switch (v.kind) {
      case Value::Kind::undefined: return {};
      case Value::Kind::list: return *v.list;
      case Value::Kind::string: {
        ValueList out;
        for (std::string_view cp : codePoints(v.text)) out.push_back(Value::of(std::string(cp)));
        return out;
      }
      case Value::Kind::dict: {
        ValueList out;
        for (const auto& e : v.dict->entries) out.push_back(e.first);
        return out;
      }
      default: fail(line, "'" + typeName(v) + "' object is not iterable");
    }
  }

  // The iterable is evaluated once. The loop filter (for x in xs if cond) runs first, each test in
  // its own frame, so the loop variables count only the kept items.
  Flow loop(const Node& n) {
    const Value iterable = eval(*n.expr);
    ValueList items = iterate(iterable, n.line);
    // Charged once for the whole iterable, before any filtering.
    charge(items.size(), n.line);
    auto bind = [&](const Value& item) {
      if (n.targets.size() == 1) {
        assign(n.targets[0], item);
      } else {
        const ValueList parts = unpack(item, n.targets.size(), n.line);
        for (std::size_t i = 0; i < parts.size(); ++i) assign(n.targets[i], parts[i]);
      }
    };
    if (n.filter) {
      ValueList kept;
      for (const Value& item : items) {
        step(n.line);
        frames_.emplace_back();
        bind(item);
        const bool keep = truthy(eval(*n.filter));
        frames_.pop_back();
        if (keep) kept.push_back(item);
      }
      items.swap(kept);
    }
    // The else body runs when no item is left after filtering.
    if (items.empty()) return exec(n.elseBody);
    const auto length = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < length; ++i) {
      step(n.line);
      // Each iteration gets a fresh frame holding the targets and loop; it is popped even when the
      // body throws, so frames_ stays balanced.
      frames_.emplace_back();
      bind(items[static_cast<std::size_t>(i)]);
      assign("loop", loopValue(items, i));
      Flow f;
      try {
        f = exec(n.body);
      } catch (...) {
        frames_.pop_back();
        throw;
      }
      frames_.pop_back();
      // continue needs nothing here, since exec already stopped the body; only break ends the
      // loop.
      if (f == Flow::breakLoop) break;
    }
    return Flow::normal;
  }

  // Builds Jinja's loop object for item i of n. For i 0 of 3: index 1, revindex 3, revindex0 2,
  // first true, last false. depth is always 1 and depth0 always 0.
  Value loopValue(const ValueList& items, int64_t i) {
    struct Cycle : Callable {
      int64_t index;
      Value call(Interpreter&, const CallArgs& args, int line) const override {
        if (args.positional.empty()) fail(line, "no items for cycling given");
        // Picks argument i modulo their count: in the third iteration (i 2), cycle("a", "b") gives
        // "a".
        return args.positional[static_cast<std::size_t>(index % static_cast<int64_t>(args.positional.size()))];
      }
      std::string name() const override { return "cycle"; }
    };
    const auto n = static_cast<int64_t>(items.size());
    Dict d;
    d.entries.reserve(12);
    auto put = [&](const char* k, Value v) { d.entries.emplace_back(Value::of(std::string(k)), std::move(v)); };
    put("index", Value::of(i + 1));
    put("index0", Value::of(i));
    put("revindex", Value::of(n - i));
    put("revindex0", Value::of(n - i - 1));
    put("first", Value::of(i == 0));
    put("last", Value::of(i == n - 1));
    put("length", Value::of(n));
    put("depth", Value::of(int64_t{1}));
    put("depth0", Value::of(int64_t{0}));
    put("previtem", i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value::undefined("there is no previous item"));
    put("nextitem", i + 1 < n ? items[static_cast<std::size_t>(i + 1)] : Value::undefined("there is no next item"));
    auto c = std::make_shared<Cycle>();
    c->index = i;
    put("cycle", Value::ofCallable(std::move(c)));
    return Value::ofDict(std::move(d));
  }

  void step(int line) {
    // Counts loop iterations, loop-filter tests and macro calls over the whole render.
    if (++steps_ > ChatTemplate::kStepLimit) fail(line, "the template runs more than 1000000 loop steps");
  }

 public:
  // ---- expressions

  Value eval(const Expr& e) {
    // line_ follows the expression started most recently, for failures raised without a line.
    line_ = e.line;
    switch (e.kind) {
      case Expr::Kind::literal: return e.literal;
      case Expr::Kind::name: return lookup(e.name);
      case Expr::Kind::list:
      case Expr::Kind::tuple: {
        ValueList items;
        items.reserve(e.items.size());
        for (const auto& x : e.items) items.push_back(eval(*x));
        // Tuples are lists carrying a flag.
        return Value::ofList(std::move(items), e.kind == Expr::Kind::tuple);
      }
      case Expr::Kind::dict: {
        Dict d;
        // Items hold key and value expressions alternately; each pair is evaluated key first.
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) d.set(eval(*e.items[i]), eval(*e.items[i + 1]));
        return Value::ofDict(std::move(d));
      }
      case Expr::Kind::attribute: return attribute(eval(*e.a), e.name, e.line);
      case Expr::Kind::item: return item(eval(*e.a), eval(*e.b), e.line);
      case Expr::Kind::slice: return slice(e);
      case Expr::Kind::call: return call(e);
      case Expr::Kind::filter: {
        // The value is moved into filter, so map can hand items on without another copy.
        Value v = eval(*e.a);
        return filter(e.name, std::move(v), arguments(e), e.line);
      }
      case Expr::Kind::test: {
        const Value v = eval(*e.a);
        const bool r = test(e.name, v, arguments(e), e.line);
        return Value::of(e.negated ? !r : r);
      }
      case Expr::Kind::unary: {
        const Value v = eval(*e.a);
        // not accepts any value, undefined included; + and - need a number and fail on undefined
        // with its message.
        if (e.name == "not") return Value::of(!truthy(v));
        if (v.isUndefined()) fail(e.line, v.text);
        if (!v.isNumber()) fail(e.line, "bad operand type for unary " + e.name + ": '" + typeName(v) + "'");
        // Unary + turns a boolean into an integer: +True is 1.
        if (e.name == "+") return isIntegral(v) ? Value::of(asInteger(v)) : v;
        if (isIntegral(v)) {
          // The negation of INT64_MIN does not fit in 64 bits.
          if (asInteger(v) == INT64_MIN) fail(e.line, "integer overflow");
          return Value::of(-asInteger(v));
        }
        return Value::of(-v.real);
      }
      case Expr::Kind::binary: return binary(e);
      case Expr::Kind::compare: {
        // Chained comparisons as in Python: a < b < c compares pairwise, stops at the first false
        // and only evaluates later operands when needed.
        Value left = eval(*e.a);
        for (std::size_t i = 0; i < e.items.size(); ++i) {
          Value right = eval(*e.items[i]);
          if (!compareOp(e.ops[i], left, right, e.line)) return Value::of(false);
          left = std::move(right);
        }
        return Value::of(true);
      }
      case Expr::Kind::condition:
        if (truthy(eval(*e.a))) return eval(*e.b);
        // Without else, a false condition gives undefined.
        return e.c ? eval(*e.c) : Value::undefined("the condition was false and there is no else");
    }
    return Value::undefined("");
  }

 private:
  CallArgs arguments(const Expr& e) {
    // Positional arguments first, then named ones, each in source order.
    CallArgs args;
    for (const auto& x : e.items) args.positional.push_back(eval(*x));
    for (const auto& [k, x] : e.named) args.named.emplace_back(k, eval(*x));
    return args;
  }

  Value checkedString(std::string s, int line) {
    // Every string a filter or operator makes is size-checked and charged one unit per 256 bytes
    // plus one, so a 1000-byte string costs 4.
    if (s.size() > kValueLimit) fail(line, "a string is larger than 8 MiB");
    charge(s.size() / 256 + 1, line);
    return Value::of(std::move(s));
  }
  Value checkedList(ValueList items, int line, bool tuple = false) {
    // Lists are capped at kListLimit items and charged one unit per item plus one.
    if (items.size() > kListLimit) fail(line, "a list has more than 100000 items");
    charge(items.size() + 1, line);
    return Value::ofList(std::move(items), tuple);
  }

  static std::string objectName(const Value& v) { return "'" + typeName(v) + " object'"; }

  Value attribute(const Value& v, const std::string& name, int line) {
    // Reading through undefined fails, but a missing key or a non-mapping gives undefined instead.
    if (v.isUndefined()) fail(line, v.text);
    if (v.isMapping()) {
      if (const Value* found = v.dict->find(std::string_view(name))) return *found;
    }
    return Value::undefined(objectName(v) + " has no attribute '" + name + "'");
  }

  // Mappings index by key. Lists and strings index by integer, negatives counting from the end,
  // strings by code point: "héllo"[-4] is "é". A string key on a non-mapping falls back to
  // attribute, and anything out of range gives undefined.
  Value item(const Value& v, const Value& key, int line) {
    if (v.isUndefined()) fail(line, v.text);
    if (v.isMapping()) {
      if (const Value* found = v.dict->find(key)) return *found;
      return Value::undefined(objectName(v) + " has no attribute '" + str(key) + "'");
    }
    if ((v.kind == Value::Kind::list || v.isString()) && isIntegral(key)) {
      if (v.kind == Value::Kind::list) {
        int64_t i = asInteger(key);
        const auto n = static_cast<int64_t>(v.list->size());
        if (i < 0) i += n;
        if (i >= 0 && i < n) return (*v.list)[static_cast<std::size_t>(i)];
      } else {
        const auto cps = codePoints(v.text);
        int64_t i = asInteger(key);
        const auto n = static_cast<int64_t>(cps.size());
        if (i < 0) i += n;
        if (i >= 0 && i < n) return Value::of(std::string(cps[static_cast<std::size_t>(i)]));
      }
      return Value::undefined(objectName(v) + " has no element " + str(key));
    }
    if (key.isString()) return attribute(v, key.text, line);
    return Value::undefined(objectName(v) + " has no element " + str(key));
  }

  // Python slicing over list items or string code points. Missing or None bounds default by the
  // sign of the step, and bounds are clamped to [0, n] for a positive step and to [-1, n-1] for a
  // negative one. "abcde"[::-2] starts at 4 and stops before -1, giving "eca", and [1:-1] gives
  // "bcd".
  Value slice(const Expr& e) {
    const Value v = eval(*e.a);
    if (v.isUndefined()) fail(e.line, v.text);
    auto bound = [&](const ExprPtr& x) -> std::optional<int64_t> {
      if (!x) return std::nullopt;
      const Value b = eval(*x);
      if (b.kind == Value::Kind::none) return std::nullopt;
      if (!isIntegral(b)) fail(e.line, "slice indices must be integers or None");
      return asInteger(b);
    };
    const auto start = bound(e.b), stop = bound(e.c), stepBy = bound(e.d);
    const int64_t stride = stepBy.value_or(1);
    if (stride == 0) fail(e.line, "slice step cannot be zero");
    std::vector<std::string_view> cps;
    const bool text = v.isString();
    if (text) cps = codePoints(v.text);
    else if (v.kind != Value::Kind::list) fail(e.line, "'" + typeName(v) + "' object is not subscriptable");
    const auto n = static_cast<int64_t>(text ? cps.size() : v.list->size());
    auto clamp = [&](std::optional<int64_t> x, int64_t fallback) {
      if (!x) return fallback;
      int64_t i = *x;
      if (i < 0) i += n;
      if (stride > 0) return std::clamp<int64_t>(i, 0, n);
      return std::clamp<int64_t>(i, -1, n - 1);
    };
    const int64_t from = clamp(start, stride > 0 ? 0 : n - 1);
    const int64_t to = clamp(stop, stride > 0 ? n : -1);
    std::string s;
    ValueList items;
    for (int64_t i = from; stride > 0 ? i < to : i > to; i += stride) {
      if (text) s.append(cps[static_cast<std::size_t>(i)]);
      else items.push_back((*v.list)[static_cast<std::size_t>(i)]);
    }
    // Charged by the input length n, whatever the step.
    charge(static_cast<std::size_t>(n), e.line);
    if (text) return Value::of(std::move(s));
    // A slice of a tuple is a tuple.
    return Value::ofList(std::move(items), v.tuple);
  }

  Value callValue(const Value& f, const CallArgs& args, int line) {
    // Only callables can be called; undefined fails with its own message.
    if (f.kind == Value::Kind::callable) return f.callable->call(*this, args, line);
    if (f.isUndefined()) fail(line, f.text);
    fail(line, "'" + typeName(f) + "' object is not callable");
  }

  Value call(const Expr& e) {
    // For obj.name(...), the built-in str and dict methods are tried first, and the attribute is
    // called only when none applies, so a dict entry named "items" is hidden by the method.
    if (e.a->kind == Expr::Kind::attribute) {
      const Value object = eval(*e.a->a);
      if (object.isUndefined()) fail(e.line, object.text);
      CallArgs args = arguments(e);
      if (std::optional<Value> r = method(object, e.a->name, args, e.line)) return std::move(*r);
      return callValue(attribute(object, e.a->name, e.line), args, e.line);
    }
    const Value f = eval(*e.a);
    return callValue(f, arguments(e), e.line);
  }

  // ---- operators

  [[noreturn]] void operandError(const std::string& op, const Value& a, const Value& b, int line) {
    // An undefined operand reports its own message rather than the type mismatch.
    if (a.isUndefined()) fail(line, a.text);
    if (b.isUndefined()) fail(line, b.text);
    fail(line, "unsupported operand type(s) for " + op + ": '" + typeName(a) + "' and '" + typeName(b) + "'");
  }

  Value repeat(const Value& seq, int64_t times, int line) {
    // A count of zero or less gives an empty string, or a list of the same tuple kind.
    if (times <= 0) return seq.isString() ? Value::of(std::string()) : Value::ofList({}, seq.tuple);
    if (seq.isString()) {
      // The size is checked before building; capping times at INT32_MAX keeps the product within
      // 64 bits.
      if (seq.text.size() * static_cast<std::size_t>(std::min<int64_t>(times, INT32_MAX)) > kValueLimit)
        fail(line, "a string is larger than 8 MiB");
      std::string out;
      for (int64_t i = 0; i < times; ++i) out += seq.text;
      return checkedString(std::move(out), line);
    }
    if (seq.list->size() * static_cast<std::size_t>(std::min<int64_t>(times, INT32_MAX)) > kListLimit)
      fail(line, "a list has more than 100000 items");
    ValueList out;
    for (int64_t i = 0; i < times; ++i) out.insert(out.end(), seq.list->begin(), seq.list->end());
    return checkedList(std::move(out), line, seq.tuple);
  }

  Value arithmetic(const std::string& op, const Value& a, const Value& b, int line) {
    // Two integral operands (booleans count) use 64-bit arithmetic that fails on overflow; a float
    // on either side switches to double.
    if (a.isNumber() && b.isNumber()) {
      const bool ints = isIntegral(a) && isIntegral(b);
      if (ints) {
        const int64_t x = asInteger(a), y = asInteger(b);
        int64_t r = 0;
        if (op == "+") {
          if (__builtin_add_overflow(x, y, &r)) fail(line, "integer overflow");
          return Value::of(r);
        }
        if (op == "-") {
          if (__builtin_sub_overflow(x, y, &r)) fail(line, "integer overflow");
          return Value::of(r);
        }
        if (op == "*") {
          if (__builtin_mul_overflow(x, y, &r)) fail(line, "integer overflow");
          return Value::of(r);
        }
        if (op == "/") {
          if (y == 0) fail(line, "division by zero");
          // / always gives a float: 7 / 2 is 3.5.
          return Value::of(static_cast<double>(x) / static_cast<double>(y));
        }
        if (op == "//" || op == "%") {
          if (y == 0) fail(line, "integer division or modulo by zero");
          // INT64_MIN // -1 does not fit in 64 bits.
          if (x == INT64_MIN && y == -1) fail(line, "integer overflow");
          return Value::of(op == "//" ? floorDiv(x, y) : floorMod(x, y));
        }
        if (op == "**") {
          // A negative exponent gives a float: 2 ** -1 is 0.5.
          if (y < 0) return Value::of(std::pow(static_cast<double>(x), static_cast<double>(y)));
          // Squaring with overflow checks: 3 ** 5 multiplies result by 3 (exp 5), then by 81 (exp
          // 1), giving 243. base is not squared after the last bit, so a large final square cannot
          // fail needlessly.
          int64_t result = 1, base = x, exp = y;
          while (exp > 0) {
            if (exp & 1)
              if (__builtin_mul_overflow(result, base, &result)) fail(line, "integer overflow");
            exp >>= 1;
            if (exp > 0 && __builtin_mul_overflow(base, base, &base)) fail(line, "integer overflow");
          }
          return Value::of(result);
        }
      }
      const double x = asDouble(a), y = asDouble(b);
      if (op == "+") return Value::of(x + y);
      if (op == "-") return Value::of(x - y);
      if (op == "*") return Value::of(x * y);
      if (op == "/") {
        if (y == 0) fail(line, "float division by zero");
        return Value::of(x / y);
      }
      if (op == "//" || op == "%") {
        if (y == 0) fail(line, "float modulo");
        // Floor division and a remainder with the divisor's sign: -7.5 % 2 is fmod -1.5, plus 2,
        // giving 0.5.
        const double q = std::floor(x / y);
        if (op == "//") return Value::of(q);
        double m = std::fmod(x, y);
        if (m != 0 && ((m < 0) != (y < 0))) m += y;
        return Value::of(m);
      }
      if (op == "**") return Value::of(std::pow(x, y));
    }
    // + joins two strings, or two lists of the same kind; a list and a tuple do not join.
    if (op == "+") {
      if (a.isString() && b.isString()) return checkedString(a.text + b.text, line);
      if (a.kind == Value::Kind::list && b.kind == Value::Kind::list && a.tuple == b.tuple) {
        ValueList items = *a.list;
        items.insert(items.end(), b.list->begin(), b.list->end());
        return checkedList(std::move(items), line, a.tuple);
      }
    }
    if (op == "*") {
      // A string or list repeats by an integer on either side: 3 * "ab" is "ababab".
      if ((a.isString() || a.kind == Value::Kind::list) && isIntegral(b)) return repeat(a, asInteger(b), line);
      if ((b.isString() || b.kind == Value::Kind::list) && isIntegral(a)) return repeat(b, asInteger(a), line);
    }
    if (op == "%" && a.isString()) fail(line, "string formatting with % is not supported");
    operandError(op, a, b, line);
  }

  // in searches for a substring in strings, compares elements in lists and looks up keys in
  // mappings, each charged by the container size; nothing is in undefined.
  bool contains(const Value& container, const Value& v, int line) {
    switch (container.kind) {
      case Value::Kind::undefined: return false;
      case Value::Kind::list:
        charge(container.list->size(), line);
        return std::any_of(container.list->begin(), container.list->end(), [&](const Value& x) { return equal(x, v); });
      case Value::Kind::string:
        if (!v.isString()) fail(line, "'in <string>' requires string as left operand, not " + typeName(v));
        charge(container.text.size() / 256 + 1, line);
        return container.text.find(v.text) != std::string::npos;
      case Value::Kind::dict:
      case Value::Kind::ns: charge(container.dict->entries.size(), line); return container.dict->find(v) != nullptr;
      default: fail(line, "argument of type '" + typeName(container) + "' is not iterable");
    }
  }

  bool compareOp(const std::string& op, const Value& a, const Value& b, int line) {
    // == and != take any values, undefined included; ordering needs two defined values, and
    // compare's failure is given this line.
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in") return contains(b, a, line);
    if (op == "not in") return !contains(b, a, line);
    if (a.isUndefined()) fail(line, a.text);
    if (b.isUndefined()) fail(line, b.text);
    int c = 0;
    try {
      c = compare(a, b);
    } catch (RenderFailure& f) {
      f.line = line;
      throw;
    }
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  Value binary(const Expr& e) {
    // and and or short-circuit and return an operand, not a boolean: "" or "x" is "x".
    if (e.name == "and") {
      Value l = eval(*e.a);
      return truthy(l) ? eval(*e.b) : l;
    }
    if (e.name == "or") {
      Value l = eval(*e.a);
      return truthy(l) ? l : eval(*e.b);
    }
    const Value l = eval(*e.a);
    const Value r = eval(*e.b);
    // ~ joins the text of any two values: 1 ~ 2 is "12".
    if (e.name == "~") return checkedString(str(l) + str(r), e.line);
    return arithmetic(e.name, l, r, e.line);
  }

  // ---- filters, tests and methods

  static std::optional<std::string> optText(const CallArgs& a, std::size_t i, const char* name) {
    // Positional index i first, then the named argument; none and undefined count as absent.
    const Value* v = i < a.positional.size() ? &a.positional[i] : a.namedArg(name);
    if (!v || v->kind == Value::Kind::none || v->isUndefined()) return std::nullopt;
    return str(*v);
  }
  static const Value* arg(const CallArgs& a, std::size_t i, const char* name) {
    return i < a.positional.size() ? &a.positional[i] : a.namedArg(name);
  }
  static bool flagArg(const CallArgs& a, std::size_t i, const char* name, bool fallback) {
    const Value* v = arg(a, i, name);
    return v ? truthy(*v) : fallback;
  }
  // An absent or none argument gives the fallback; booleans count as integers.
  int64_t intArg(const CallArgs& a, std::size_t i, const char* name, int64_t fallback, int line) {
    const Value* v = arg(a, i, name);
    if (!v || v->kind == Value::Kind::none) return fallback;
    if (!isIntegral(*v)) fail(line, std::string("'") + name + "' must be an integer");
    return asInteger(*v);
  }

  // A dotted attribute path of an item ("a.b" or "0").
  Value attributePath(const Value& v, const std::string& path, int line) {
    // Parts of digits index as integers and others as string keys: "items.0.name" reads
    // v["items"][0]["name"].
    Value cur = v;
    std::size_t at = 0;
    while (true) {
      const std::size_t dot = path.find('.', at);
      const std::string part = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      cur = digits ? item(cur, Value::of(static_cast<int64_t>(std::stoll(part))), line) : item(cur, Value::of(part), line);
      if (dot == std::string::npos) return cur;
      at = dot + 1;
    }
  }

  // Sort keys that ignore case, as Jinja's sort, unique, min, max and dictsort do by default.
  static Value foldedKey(const Value& v, bool caseSensitive) {
    // Keys are folded by lower-casing, so "B" sorts between "a" and "c".
    if (!caseSensitive && v.isString()) return Value::of(icuCase(v.text, false));
    return v;
  }

  // Computes each key once and stable-sorts keys with their original index, so equal keys keep
  // input order. reverse swaps the comparison instead of reversing the result, so equal items keep
  // input order then too.
  ValueList sorted(ValueList items, const std::function<Value(const Value&)>& key, bool reverse, int line) {
    charge(items.size() * 4 + 1, line);
    std::vector<std::pair<Value, std::size_t>> keyed;
    keyed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key(items[i]), i);
    try {
      std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        return reverse ? compare(y.first, x.first) < 0 : compare(x.first, y.first) < 0;
      });
    } catch (RenderFailure& f) {
      f.line = line;
      throw;
    }
    ValueList out;
    out.reserve(items.size());
    for (const auto& k : keyed) out.push_back(items[k.second]);
    return out;
  }

  // Backs select/reject and selectattr/rejectattr. The test name sits at position `first` (after
  // the attribute for the attr forms) and the remaining positional arguments go to the test; with
  // no test, truthiness decides. keep chooses whether passing items stay (select) or go (reject):
  // selectattr("role", "equalto", "user") keeps items whose role is "user".
  ValueList selectItems(const ValueList& items, const CallArgs& args, std::size_t first, bool byAttribute, bool keep, int line) {
    std::optional<std::string> attr;
    if (byAttribute) {
      if (args.positional.empty()) fail(line, "no attribute given");
      attr = str(args.positional[0]);
    }
    const std::size_t testAt = first;
    std::string testName;
    CallArgs testArgs;
    if (args.positional.size() > testAt) {
      testName = str(args.positional[testAt]);
      testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(testAt) + 1, args.positional.end());
      if (!kTests.count(testName)) fail(line, "no test named '" + testName + "'");
    }
    ValueList out;
    charge(items.size(), line);
    for (const Value& x : items) {
      const Value subject = attr ? attributePath(x, *attr, line) : x;
      const bool r = testName.empty() ? truthy(subject) : test(testName, subject, testArgs, line);
      if (r == keep) out.push_back(x);
    }
    return out;
  }

  // Strings count code points; undefined has length 0.
  static std::size_t length(const Value& v, int line) {
    switch (v.kind) {
      case Value::Kind::undefined: return 0;
      case Value::Kind::string: return codePointCount(v.text);
      case Value::Kind::list: return v.list->size();
      case Value::Kind::dict:
      case Value::Kind::ns: return v.dict->entries.size();
      default: fail(line, "object of type '" + typeName(v) + "' has no len()");
    }
  }

  Value filter(const std::string& name, Value v, const CallArgs& args, int line) {
    // The value is replaced only when undefined, or also when falsy if boolean is true; with no
    // default_value the result is the empty string.
    if (name == "default" || name == "d") {
      const bool boolean = flagArg(args, 1, "boolean", false);
      if (v.isUndefined() || (boolean && !truthy(v))) {
        const Value* fallback = arg(args, 0, "default_value");
        return fallback ? *fallback : Value::of(std::string());
      }
      return v;
    }
    if (name == "length" || name == "count") return Value::of(static_cast<int64_t>(length(v, line)));
    if (name == "safe") return v;
    if (name == "string") return Value::of(str(v));
    if (name == "tojson") {
      std::optional<int> indent;
      if (const Value* i = arg(args, 0, "indent"); i && i->kind != Value::Kind::none) {
        if (!isIntegral(*i)) fail(line, "tojson's indent must be an integer");
        // The indent is clamped to 0..64.
        indent = static_cast<int>(std::clamp<int64_t>(asInteger(*i), 0, 64));
      }
      if (v.isUndefined()) fail(line, "Object of type Undefined is not JSON serializable");
      try {
        return checkedString(toJson(v, indent), line);
      } catch (RenderFailure& f) {
        f.line = line;
        throw;
      }
    }
    if (name == "trim") return checkedString(stripped(str(v), optText(args, 0, "chars"), true, true), line);
    if (name == "upper" || name == "lower") return checkedString(icuCase(str(v), name == "upper"), line);
    if (name == "capitalize") return checkedString(capitalized(str(v)), line);
    if (name == "title") return checkedString(titleCase(str(v)), line);
    if (name == "replace") {
      if (args.positional.size() < 2) fail(line, "replace needs two arguments");
      const int64_t count = intArg(args, 2, "count", -1, line);
      return checkedString(replaced(str(v), str(args.positional[0]), str(args.positional[1]), count), line);
    }
    if (name == "indent") {
      std::string indention;
      // The width may be a string used as is, or a count of spaces clamped to 0..256.
      if (const Value* w = arg(args, 0, "width"); w && w->isString()) indention = w->text;
      else indention.assign(static_cast<std::size_t>(std::clamp<int64_t>(intArg(args, 0, "width", 4, line), 0, 256)), ' ');
      const bool first = flagArg(args, 1, "first", false);
      const bool blank = flagArg(args, 2, "blank", false);
      // A newline is added before splitting, so a trailing break survives, and empty lines are
      // indented only when blank is true. "a\n\nb" with width 2 gives "a\n\n  b".
      const std::vector<std::string> lines = splitLines(str(v) + "\n");
      std::string out;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
          out += "\n";
          if (blank || !lines[i].empty()) out += indention;
        }
        out += lines[i];
        if (out.size() > kValueLimit) fail(line, "a string is larger than 8 MiB");
      }
      if (first) out = indention + out;
      return checkedString(std::move(out), line);
    }
    // Booleans give 0 or 1. Floats truncate toward zero inside about ±9.2e18, the int64 range.
    // Strings are stripped and read as base-10 integers, else as floats and truncated, so "3.7"
    // gives 3. Anything else gives the default.
    if (name == "int") {
      const int64_t fallback = intArg(args, 0, "default", 0, line);
      if (isIntegral(v)) return Value::of(asInteger(v));
      if (v.kind == Value::Kind::real) {
        if (!std::isfinite(v.real) || std::fabs(v.real) >= 9.2e18) return Value::of(fallback);
        return Value::of(static_cast<int64_t>(v.real));
      }
      if (v.isString()) {
        const std::string t = stripped(v.text, std::nullopt, true, true);
        char* end = nullptr;
        errno = 0;
        const long long i = std::strtoll(t.c_str(), &end, 10);
        if (!t.empty() && end && *end == '\0' && errno == 0) return Value::of(static_cast<int64_t>(i));
        const double d = std::strtod(t.c_str(), &end);
        if (!t.empty() && end && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18) return Value::of(static_cast<int64_t>(d));
      }
      return Value::of(fallback);
    }
    // Numbers become doubles, and stripped strings are read by strtod, which also takes forms such
    // as "inf"; anything else gives the default, 0.0 when none is given.
    if (name == "float") {
      const Value* fb = arg(args, 0, "default");
      const Value fallback = fb ? *fb : Value::of(0.0);
      if (v.isNumber()) return Value::of(asDouble(v));
      if (v.isString()) {
        const std::string t = stripped(v.text, std::nullopt, true, true);
        char* end = nullptr;
        const double d = std::strtod(t.c_str(), &end);
        if (!t.empty() && end && *end == '\0') return Value::of(d);
      }
      return fallback;
    }
    if (name == "abs") {
      if (isIntegral(v)) {
        // The absolute value of INT64_MIN does not fit in 64 bits.
        if (asInteger(v) == INT64_MIN) fail(line, "integer overflow");
        return Value::of(std::abs(asInteger(v)));
      }
      if (v.kind == Value::Kind::real) return Value::of(std::fabs(v.real));
      fail(line, "bad operand type for abs(): '" + typeName(v) + "'");
    }
    if (name == "round") {
      const int64_t precision = intArg(args, 0, "precision", 0, line);
      const std::string how = optText(args, 1, "method").value_or("common");
      if (!v.isNumber()) fail(line, "round needs a number");
      // Integers are unchanged under common rounding.
      if (isIntegral(v) && how == "common") return Value::of(asInteger(v));
      if (how != "common" && how != "ceil" && how != "floor") fail(line, "method must be common, ceil or floor");
      const double x = asDouble(v);
      if (how == "common" && precision >= 0 && precision <= 300 && std::isfinite(x)) {
        // Rounds the exact binary value, halves to even, as Python's round does.
        char buffer[400];
        // Goes through decimal text and reads it back.
        std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), x);
        return Value::of(std::strtod(buffer, nullptr));
      }
      // ceil, floor, and common with a precision outside 0..300, scale by 10^precision, round and
      // scale back: 2.341 floor with precision 2 is floor(234.1) / 100 = 2.34.
      const double scale = std::pow(10.0, static_cast<double>(std::clamp<int64_t>(precision, -300, 300)));
      const double scaled = x * scale;
      const double r = how == "ceil" ? std::ceil(scaled) : how == "floor" ? std::floor(scaled) : std::nearbyint(scaled);
      return Value::of(r / scale);
    }
    if (name == "attr") {
      const auto a = optText(args, 0, "name");
      if (!a) fail(line, "attr needs a name");
      return attribute(v, *a, line);
    }
    if (name == "items") {
      if (v.isUndefined()) return Value::ofList({});
      if (!v.isMapping()) fail(line, "can only get item pairs from a mapping");
      ValueList out;
      // Pairs are tuples, in the mapping's stored order.
      for (const auto& [k, x] : v.dict->entries) out.push_back(Value::ofList({k, x}, true));
      return checkedList(std::move(out), line);
    }
    if (name == "dictsort") {
      // Sorts (key, value) tuples by key or by value, ignoring case unless case_sensitive is set.
      if (!v.isMapping()) fail(line, "dictsort needs a mapping");
      const bool caseSensitive = flagArg(args, 0, "case_sensitive", false);
      const std::string by = optText(args, 1, "by").value_or("key");
      const bool reverse = flagArg(args, 2, "reverse", false);
      if (by != "key" && by != "value") fail(line, "You can only sort by either 'key' or 'value'");
      ValueList pairs;
      for (const auto& [k, x] : v.dict->entries) pairs.push_back(Value::ofList({k, x}, true));
      const std::size_t at = by == "key" ? 0 : 1;
      return checkedList(sorted(std::move(pairs), [&](const Value& p) { return foldedKey((*p.list)[at], caseSensitive); }, reverse, line), line);
    }

    // Filters over the items of a sequence.
    if (name == "first" || name == "last") {
      // Strings give their first or last code point; an empty sequence gives undefined.
      if (v.isString()) {
        const auto cps = codePoints(v.text);
        if (cps.empty()) return Value::undefined("No first item, sequence was empty.");
        return Value::of(std::string(name == "first" ? cps.front() : cps.back()));
      }
      const ValueList items = iterate(v, line);
      if (items.empty()) return Value::undefined("No first item, sequence was empty.");
      return name == "first" ? items.front() : items.back();
    }
    // The remaining filters work on what iterate gives: code points of a string, keys of a dict.
    ValueList items = iterate(v, line);
    charge(items.size(), line);
    if (name == "list") return checkedList(std::move(items), line);
    if (name == "reverse") {
      if (v.isString()) {
        const auto cps = codePoints(v.text);
        std::string out;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) out.append(*it);
        return Value::of(std::move(out));
      }
      std::reverse(items.begin(), items.end());
      return checkedList(std::move(items), line);
    }
    if (name == "join") {
      // Each item goes through str, optionally after an attribute path; the size is checked as the
      // text grows.
      const std::string sep = optText(args, 0, "d").value_or("");
      const auto attr = optText(args, 1, "attribute");
      std::string out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += str(attr ? attributePath(items[i], *attr, line) : items[i]);
        if (out.size() > kValueLimit) fail(line, "a string is larger than 8 MiB");
      }
      return checkedString(std::move(out), line);
    }
    if (name == "map") {
      ValueList out;
      // map(attribute=...) reads a path from each item and uses default when the result is
      // undefined; otherwise the first positional argument names a filter, applied to each item
      // with the remaining arguments.
      if (const Value* attr = args.namedArg("attribute")) {
        const Value* fallback = args.namedArg("default");
        for (const Value& x : items) {
          Value r = attributePath(x, str(*attr), line);
          out.push_back(r.isUndefined() && fallback ? *fallback : r);
        }
        return checkedList(std::move(out), line);
      }
      if (args.positional.empty()) fail(line, "map needs a filter name or an attribute");
      const std::string f = str(args.positional[0]);
      if (!kFilters.count(f)) fail(line, "no filter named '" + f + "'");
      CallArgs rest;
      rest.positional.assign(args.positional.begin() + 1, args.positional.end());
      rest.named = args.named;
      for (Value& x : items) out.push_back(filter(f, std::move(x), rest, line));
      return checkedList(std::move(out), line);
    }
    if (name == "select" || name == "reject") return checkedList(selectItems(items, args, 0, false, name == "select", line), line);
    if (name == "selectattr" || name == "rejectattr")
      return checkedList(selectItems(items, args, 1, true, name == "selectattr", line), line);
    if (name == "sort" || name == "unique" || name == "min" || name == "max") {
      // Argument positions differ: sort takes reverse, case_sensitive, attribute, while unique,
      // min and max take case_sensitive, attribute.
      const bool caseSensitive = flagArg(args, name == "sort" ? 1 : 0, "case_sensitive", false);
      const auto attr = optText(args, name == "sort" ? 2 : 1, "attribute");
      auto key = [&](const Value& x) { return foldedKey(attr ? attributePath(x, *attr, line) : x, caseSensitive); };
      if (name == "sort") return checkedList(sorted(std::move(items), key, flagArg(args, 0, "reverse", false), line), line);
      // Keeps the first item for each key; the linear scan over seen is charged one unit per 16
      // earlier keys.
      if (name == "unique") {
        ValueList out;
        ValueList seen;
        for (const Value& x : items) {
          const Value k = key(x);
          charge(seen.size() / 16 + 1, line);
          if (std::none_of(seen.begin(), seen.end(), [&](const Value& s) { return equal(s, k); })) {
            seen.push_back(k);
            out.push_back(x);
          }
        }
        return checkedList(std::move(out), line);
      }
      if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
      // Sorted stably, so on ties min gives the first equal item and max the last.
      const ValueList order = sorted(items, key, false, line);
      return name == "min" ? order.front() : order.back();
    }
    if (name == "sum") {
      const auto attr = optText(args, 0, "attribute");
      // Adds each item with + from start, or from 0, so integer overflow fails as for the
      // operator.
      Value total = arg(args, 1, "start") ? *arg(args, 1, "start") : Value::of(int64_t{0});
      for (const Value& x : items) total = arithmetic("+", total, attr ? attributePath(x, *attr, line) : x, line);
      return total;
    }
    fail(line, "no filter named '" + name + "'");
  }

 public:
  bool test(const std::string& name, const Value& v, const CallArgs& args, int line) {
    // A test's operand is the first positional argument or the named "other".
    const Value* other = arg(args, 0, "other");
    auto needOther = [&]() -> const Value& {
      if (!other) fail(line, "the test '" + name + "' needs an argument");
      return *other;
    };
    if (name == "defined") return !v.isUndefined();
    if (name == "undefined") return v.isUndefined();
    if (name == "none") return v.kind == Value::Kind::none;
    if (name == "boolean") return v.kind == Value::Kind::boolean;
    if (name == "true") return v.kind == Value::Kind::boolean && v.boolean;
    if (name == "false") return v.kind == Value::Kind::boolean && !v.boolean;
    if (name == "integer") return v.kind == Value::Kind::integer;
    if (name == "float") return v.kind == Value::Kind::real;
    if (name == "number") return v.isNumber();
    if (name == "string") return v.isString();
    if (name == "mapping") return v.kind == Value::Kind::dict;
    // mapping holds only for dicts, while iterable also holds for namespaces and undefined.
    if (name == "iterable") return v.kind == Value::Kind::list || v.isString() || v.isMapping() || v.isUndefined();
    if (name == "sequence") return v.kind == Value::Kind::list || v.isString() || v.kind == Value::Kind::dict;
    if (name == "callable") return v.kind == Value::Kind::callable;
    if (name == "lower") return v.isString() && icuCase(v.text, false) == v.text;
    if (name == "upper") return v.isString() && icuCase(v.text, true) == v.text;
    if (name == "odd" || name == "even") {
      if (!isIntegral(v)) fail(line, "the test '" + name + "' needs an integer");
      // floorMod keeps negatives right: -3 gives 1, so it is odd.
      return (floorMod(asInteger(v), 2) == 1) == (name == "odd");
    }
    if (name == "divisibleby") {
      const Value& d = needOther();
      if (!isIntegral(v) || !isIntegral(d) || asInteger(d) == 0) fail(line, "divisibleby needs a non-zero integer");
      return floorMod(asInteger(v), asInteger(d)) == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==") return equal(v, needOther());
    if (name == "ne" || name == "!=") return !equal(v, needOther());
    if (name == "lt" || name == "<") return compareOp("<", v, needOther(), line);
    if (name == "le" || name == "<=") return compareOp("<=", v, needOther(), line);
    if (name == "gt" || name == ">") return compareOp(">", v, needOther(), line);
    if (name == "ge" || name == ">=") return compareOp(">=", v, needOther(), line);
    // With a positional argument, that is the container searched.
    if (name == "in") return contains(args.positional.empty() ? needOther() : args.positional[0], v, line);
    // Lists, dicts and callables compare by identity of the shared object; other values compare by
    // equality.
    if (name == "sameas") {
      const Value& o = needOther();
      if (v.kind != o.kind) return false;
      switch (v.kind) {
        case Value::Kind::list: return v.list == o.list;
        case Value::Kind::dict:
        case Value::Kind::ns: return v.dict == o.dict;
        case Value::Kind::callable: return v.callable == o.callable;
        default: return equal(v, o);
      }
    }
    fail(line, "no test named '" + name + "'");
  }

 private:
  // The str and dict methods callable on values; nullopt means there is no such method, and call
  // then tries an attribute.
  std::optional<Value> method(const Value& object, const std::string& name, const CallArgs& args, int line) {
    if (object.isString()) {
      const std::string& s = object.text;
      if (name == "strip" || name == "lstrip" || name == "rstrip")
        return Value::of(stripped(s, optText(args, 0, "chars"), name != "rstrip", name != "lstrip"));
      if (name == "split" || name == "rsplit") {
        const auto sep = optText(args, 0, "sep");
        const int64_t maxSplit = intArg(args, 1, "maxsplit", -1, line);
        std::vector<std::string> parts;
        // Without maxsplit, rsplit gives the same parts as split, so only a limited rsplit needs
        // the reversal: "a b c".rsplit(None, 1) gives ["a b", "c"].
        if (name == "rsplit" && maxSplit >= 0) {
          // Split from the right: reverse, split, reverse back (separators are matched reversed too).
          auto rev = [](std::string_view t) {
            std::string out;
            const auto cps = codePoints(t);
            for (auto it = cps.rbegin(); it != cps.rend(); ++it) out.append(*it);
            return out;
          };
          parts = splitText(rev(s), sep ? std::optional<std::string>(rev(*sep)) : std::nullopt, maxSplit, line);
          std::reverse(parts.begin(), parts.end());
          for (auto& p : parts) p = rev(p);
        } else {
          parts = splitText(s, sep, maxSplit, line);
        }
        ValueList out;
        for (auto& p : parts) out.push_back(Value::of(std::move(p)));
        return checkedList(std::move(out), line);
      }
      if (name == "splitlines") {
        ValueList out;
        for (auto& p : splitLines(s)) out.push_back(Value::of(std::move(p)));
        return checkedList(std::move(out), line);
      }
      if (name == "startswith" || name == "endswith") {
        if (args.positional.empty()) fail(line, name + " needs an argument");
        const Value& p = args.positional[0];
        // A list or tuple of prefixes or suffixes matches when any one does.
        ValueList options = p.kind == Value::Kind::list ? *p.list : ValueList{p};
        for (const Value& o : options) {
          if (!o.isString()) fail(line, name + " needs text");
          const bool hit = name == "startswith" ? s.compare(0, o.text.size(), o.text) == 0
                                                : s.size() >= o.text.size() && s.compare(s.size() - o.text.size(), o.text.size(), o.text) == 0;
          if (hit) return Value::of(true);
        }
        return Value::of(false);
      }
      if (name == "replace") {
        if (args.positional.size() < 2) fail(line, "replace needs two arguments");
        return checkedString(replaced(s, str(args.positional[0]), str(args.positional[1]), intArg(args, 2, "count", -1, line)), line);
      }
      if (name == "upper" || name == "lower") return Value::of(icuCase(s, name == "upper"));
      if (name == "title") return Value::of(titleCase(s));
      if (name == "capitalize") return Value::of(capitalized(s));
      if (name == "removeprefix" || name == "removesuffix") {
        const std::string a = optText(args, 0, "prefix").value_or("");
        // With no prefix or suffix given, the empty one always matches and the text is unchanged.
        if (name == "removeprefix") return Value::of(s.compare(0, a.size(), a) == 0 ? s.substr(a.size()) : s);
        const bool hit = s.size() >= a.size() && s.compare(s.size() - a.size(), a.size(), a) == 0;
        return Value::of(hit ? s.substr(0, s.size() - a.size()) : s);
      }
      if (name == "find" || name == "rfind" || name == "count") {
        const auto sub = optText(args, 0, "sub");
        if (!sub) fail(line, name + " needs an argument");
        if (name == "count") {
          // Counting the empty string gives code points plus one, as in Python; otherwise matches
          // do not overlap, so "aaaa".count("aa") is 2.
          if (sub->empty()) return Value::of(static_cast<int64_t>(codePointCount(s) + 1));
          int64_t n = 0;
          for (std::size_t at = s.find(*sub); at != std::string::npos; at = s.find(*sub, at + sub->size())) ++n;
          return Value::of(n);
        }
        const std::size_t at = name == "find" ? s.find(*sub) : s.rfind(*sub);
        // Returns a code-point index, not a byte offset: "héllo".find("l") is 2.
        return Value::of(at == std::string::npos ? int64_t{-1} : static_cast<int64_t>(codePointCount(std::string_view(s).substr(0, at))));
      }
      if (name == "join") {
        if (args.positional.empty()) fail(line, "join needs an argument");
        // Every item must be a string; the joined size is checked as it grows.
        const ValueList items = iterate(args.positional[0], line);
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!items[i].isString()) fail(line, "sequence item " + std::to_string(i) + ": expected str instance, " + typeName(items[i]) + " found");
          if (i) out += s;
          out += items[i].text;
          if (out.size() > kValueLimit) fail(line, "a string is larger than 8 MiB");
        }
        return checkedString(std::move(out), line);
      }
      if (name == "isdigit") return Value::of(allChars(s, [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }));
      if (name == "isalpha") return Value::of(allChars(s, [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }));
      if (name == "isalnum") return Value::of(allChars(s, [](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }));
      if (name == "isspace") return Value::of(allChars(s, isPythonSpace));
      return std::nullopt;
    }
    if (object.kind == Value::Kind::dict) {
      // In the dict's stored order; items gives tuples.
      if (name == "items" || name == "keys" || name == "values") {
        ValueList out;
        for (const auto& [k, x] : object.dict->entries) {
          if (name == "items") out.push_back(Value::ofList({k, x}, true));
          else out.push_back(name == "keys" ? k : x);
        }
        return checkedList(std::move(out), line);
      }
      if (name == "get") {
        if (args.positional.empty()) fail(line, "get needs a key");
        if (const Value* found = object.dict->find(args.positional[0])) return *found;
        // Without a default, a missing key gives none, not undefined.
        return args.positional.size() > 1 ? args.positional[1] : Value::none();
      }
    }
    return std::nullopt;
  }

  const Body& root_;
  Dict variables_;
  // frames_[0] is the template's top level; loops and macros push more above it.
  std::vector<Frame> frames_;
  std::size_t floor_ = 0;  // the lowest frame a macro body sees, besides the template's own
  std::string* out_ = nullptr;
  std::size_t steps_ = 0;
  std::size_t work_ = 0;
  // Current macro nesting depth, not a total.
  std::size_t calls_ = 0;
  int line_ = 0;  // of the node or expression being run, for failures raised without one
  std::vector<std::weak_ptr<Dict>> namespaces_;
};

// Checks the nesting depth and the arguments, then runs the body in a new frame that becomes
// floor_, with output captured into a string that is returned as the call's value. Parameters bind
// by position, then by name, then by their default expression, evaluated in the macro's frame at
// each call, else to undefined.
Value Interpreter::callMacro(const Node& macro, const CallArgs& args, int line) {
  if (calls_ >= ChatTemplate::kNestingLimit) fail(line, "macro calls nested deeper than 64 levels");
  step(line);
  if (args.positional.size() > macro.params.size()) fail(line, "macro '" + macro.text + "' takes fewer arguments");
  for (const auto& [k, v] : args.named) {
    const bool known = std::any_of(macro.params.begin(), macro.params.end(), [&](const auto& p) { return p.first == k; });
    if (!known) fail(line, "macro '" + macro.text + "' has no parameter '" + k + "'");
  }
  const std::size_t savedFloor = floor_;
  std::string* savedOut = out_;
  std::string captured;
  ++calls_;
  frames_.emplace_back();
  floor_ = frames_.size() - 1;
  out_ = &captured;
  try {
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
      const auto& [param, fallback] = macro.params[i];
      if (i < args.positional.size()) assign(param, args.positional[i]);
      else if (const Value* v = args.namedArg(param)) assign(param, *v);
      else if (fallback) assign(param, eval(*fallback));
      else assign(param, Value::undefined("parameter '" + param + "' was not provided"));
    }
    exec(macro.body);
  } catch (...) {
    // The same restore runs on failure and on success, so frames, floor_, out_ and the depth are
    // as the caller left them.
    frames_.resize(floor_);
    floor_ = savedFloor;
    out_ = savedOut;
    --calls_;
    throw;
  }
  frames_.resize(floor_);
  floor_ = savedFloor;
  out_ = savedOut;
  --calls_;
  return Value::of(std::move(captured));
}

// One table for all renders, built on first use; it holds the four global functions. They keep no
// state of their own, and any per-render effect goes through the Interpreter passed in.
const Dict& Interpreter::builtins() {
  struct Function : Callable {
    std::string label;
    Value (*body)(Interpreter&, const CallArgs&, int);
    Value call(Interpreter& in, const CallArgs& args, int line) const override { return body(in, args, line); }
    std::string name() const override { return label; }
  };
  static const Dict table = [] {
    Dict d;
    auto add = [&](const char* name, Value (*body)(Interpreter&, const CallArgs&, int)) {
      auto f = std::make_shared<Function>();
      f->label = name;
      f->body = body;
      d.entries.emplace_back(Value::of(std::string(name)), Value::ofCallable(std::move(f)));
    };
    add("raise_exception", [](Interpreter&, const CallArgs& args, int line) -> Value {
      // Marked as raised, so the message is reported without a line number.
      throw RenderFailure{args.positional.empty() ? std::string() : str(args.positional[0]), line, true};
    });
    // Copies a mapping argument, then named arguments on top; adopt records it so the destructor
    // can break cycles.
    add("namespace", [](Interpreter& interpreter, const CallArgs& args, int line) -> Value {
      Dict d;
      if (!args.positional.empty()) {
        if (!args.positional[0].isMapping()) fail(line, "namespace takes a mapping or keyword arguments");
        d = *args.positional[0].dict;
      }
      for (const auto& [k, v] : args.named) d.set(Value::of(k), v);
      return interpreter.adopt(Value::ofNamespace(std::move(d)));
    });
    add("dict", [](Interpreter&, const CallArgs& args, int) -> Value {
      Dict d;
      for (const auto& [k, v] : args.named) d.set(Value::of(k), v);
      return Value::ofDict(std::move(d));
    });
    // range(stop), range(start, stop) or range(start, stop, step), as in Python: range(5, 0, -2)
    // gives [5, 3, 1]. The list is capped while it is built.
    add("range", [](Interpreter& in, const CallArgs& args, int line) -> Value {
      std::vector<int64_t> n;
      for (const Value& v : args.positional) {
        if (!isIntegral(v)) fail(line, "range takes integers");
        n.push_back(asInteger(v));
      }
      if (n.empty() || n.size() > 3) fail(line, "range takes one to three integers");
      const int64_t start = n.size() > 1 ? n[0] : 0, stop = n.size() > 1 ? n[1] : n[0], by = n.size() > 2 ? n[2] : 1;
      if (by == 0) fail(line, "range() arg 3 must not be zero");
      ValueList out;
      for (int64_t i = start; by > 0 ? i < stop : i > stop; i += by) {
        if (out.size() >= kListLimit) fail(line, "a list has more than 100000 items");
        out.push_back(Value::of(i));
      }
      in.charge(out.size() + 1, line);
      return Value::ofList(std::move(out));
    });
    return d;
  }();
  return table;
}

namespace {

// Unknown filters and tests are errors when the template is read, as in Jinja.
void checkNames(const Expr& e) {
  if (e.kind == Expr::Kind::filter && !kFilters.count(e.name)) fail(e.line, "no filter named '" + e.name + "'");
  if (e.kind == Expr::Kind::test && !kTests.count(e.name)) fail(e.line, "no test named '" + e.name + "'");
  for (const auto& x : e.items) checkNames(*x);
  for (const auto& [k, x] : e.named) checkNames(*x);
  // Visits all four operand slots, so every nested expression is checked.
  for (const ExprPtr* x : {&e.a, &e.b, &e.c, &e.d})
    if (*x) checkNames(**x);
}

// Walks each part of a node that can hold an expression, and its nested bodies.
void checkNames(const Body& body) {
  for (const auto& n : body) {
    if (n->expr) checkNames(*n->expr);
    if (n->filter) checkNames(*n->filter);
    for (const auto& [cond, b] : n->branches) {
      checkNames(*cond);
      checkNames(b);
    }
    for (const auto& [p, fallback] : n->params)
      if (fallback) checkNames(*fallback);
    checkNames(n->body);
    checkNames(n->elseBody);
  }
}

}  // namespace

}  // namespace jinja

namespace {

TokenizerError templateError(const jinja::RenderFailure& f) {
  // A message from raise_exception passes unchanged; other failures get "line N: " in front.
  if (f.raised) return TokenizerError(TokenizerError::Code::chatTemplate, f.message);
  return TokenizerError(TokenizerError::Code::chatTemplate, "line " + std::to_string(f.line) + ": " + f.message);
}

}  // namespace

ChatTemplate ChatTemplate::parse(std::string_view source) {
  // Size and encoding are checked before parsing; the nesting limit bounds the parser.
  if (source.size() > kSourceLimit) throw TokenizerError(TokenizerError::Code::chatTemplate, "the template is larger than 1 MiB");
  if (!utf8::isValid(source)) throw TokenizerError(TokenizerError::Code::chatTemplate, "the template is not UTF-8");
  auto program = std::make_shared<Program>();
  try {
    program->body = jinja::parseTemplate(source, kNestingLimit);
    // Runs after parsing, so an unknown name fails even in a branch that is never taken.
    jinja::checkNames(program->body);
  } catch (const jinja::RenderFailure& f) {
    throw templateError(f);
  }
  return ChatTemplate(std::move(program));
}

// Each render builds a fresh interpreter from the top-level keys, so renders share only the parsed
// tree and the builtins table; a non-object gives no variables.
std::string ChatTemplate::render(const nlohmann::ordered_json& variables) const {
  try {
    jinja::Dict vars;
    if (variables.is_object())
      for (auto it = variables.begin(); it != variables.end(); ++it)
        vars.set(jinja::Value::of(it.key()), jinja::fromJson(it.value()));
    jinja::Interpreter interpreter(program_->body, std::move(vars));
    return interpreter.run();
  } catch (const jinja::RenderFailure& f) {
    throw templateError(f);
  }
}

}  // namespace platform
