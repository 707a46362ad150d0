/*
 * Turns template source into the Node and Expr trees declared in TemplateSyntax.hpp, in two
 * passes. Lexer normalises line ends, splits literal text from `{{ }}`, `{% %}` and `{# #}` tags,
 * applies the whitespace rules (`-`, `+`, lstrip_blocks, trim_blocks) and tokenises each tag's
 * inside. It always ends the token vector with an eof token. Parser is a recursive-descent reader
 * over that vector. Its peek and take lean on the closing eof, and every statement and expression
 * level goes through a Depth guard that caps nesting. Errors of either pass throw RenderFailure
 * with the source line counted by the lexer.
 */
#include <cstring>

#include "Base/AsciiText.hpp"
#include "Platform/Tokenizers/TemplateSyntax.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform::jinja {

namespace {

// ---- lexer

struct Token {
  enum class Type { text, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, real, op, eof };
  Type type = Type::eof;
  std::string value;
  int line = 0;
  // Set only for integer tokens; `value` still keeps the literal's text with its underscores
  // removed.
  int64_t integer = 0;
  double real = 0;
};

// Every lexing and parsing error leaves through here, so callers never see a partial token list or
// tree.
[[noreturn]] void fail(int line, std::string message) { throw RenderFailure{std::move(message), line}; }

// ASCII whitespace only; a non-ASCII space inside a tag is an unexpected character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  // A lone "\r" and a "\r\n" both become "\n". Only one trailing line end is removed: "a\r\nb\r"
  // becomes "a\nb", while "a\n\n" becomes "a\n".
  explicit Lexer(std::string_view raw) {
    // Line ends become \n and one final line end is dropped, as Jinja does.
    source_.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        source_.push_back('\n');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else {
        source_.push_back(raw[i]);
      }
    }
    if (!source_.empty() && source_.back() == '\n') source_.pop_back();
  }

  std::vector<Token> run() {
    const std::string_view s = source_;
    std::size_t pos = 0;
    // True when `pos` sits at the start of a line, so the first line of the source, and any text
    // after a tag that ate its newline, can have its indentation stripped.
    bool lineStarting = true;
    while (pos < s.size()) {
      std::size_t at = pos;
      // Finds the next '{' followed by '{', '%' or '#'. Any other '{', including one as the last
      // character, stays text.
      while (true) {
        at = s.find('{', at);
        if (at == std::string_view::npos || at + 1 >= s.size()) {
          at = std::string_view::npos;
          break;
        }
        const char k = s[at + 1];
        if (k == '{' || k == '%' || k == '#') break;
        ++at;
      }
      if (at == std::string_view::npos) {
        text(s.substr(pos));
        return finish();
      }
      std::string_view before = s.substr(pos, at - pos);
      const char kind = s[at + 1];
      // '\0' stands for "no modifier"; both '-' and '+' take one character before the tag's
      // inside.
      const char modifier = at + 2 < s.size() ? s[at + 2] : '\0';
      // A '-' after the opener strips every trailing whitespace character of the preceding text,
      // newlines included.
      if (modifier == '-') {
        while (!before.empty() && isSpace(before.back())) before.remove_suffix(1);
      } else if (kind != '{' && modifier != '+') {
        // lstrip_blocks: a block or comment alone on its line takes the line's indentation away.
        const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        // Indentation counts only when it starts a line. With lineStart 0 and lineStarting false,
        // the text continues a line begun by an earlier tag. Example: "x\n   {% if %}" gives
        // before "x\n   ", lineStart 2, blank true, so only "x\n" is kept.
        if (lineStart > 0 || lineStarting) {
          bool blank = true;
          for (char c : before.substr(lineStart)) blank = blank && isSpace(c) && c != '\n';
          if (blank) before = before.substr(0, lineStart);
        }
      }
      text(before);
      // Lines are counted over the unstripped span so that line_ stays right whatever was removed.
      // The text token was pushed just before, so it carries the line where it starts.
      countLines(s.substr(pos, at - pos));
      // Skips the two opener characters plus any modifier, e.g. "{%-" gives inner at + 3.
      std::size_t inner = at + 2 + ((modifier == '-' || modifier == '+') ? 1 : 0);
      std::size_t after = 0;
      bool stripAfter = false;
      // Comments do not nest; the first "#}" closes them. A '-' just before it, other than the
      // opening modifier itself, strips the whitespace that follows.
      if (kind == '#') {
        const std::size_t end = s.find("#}", inner);
        if (end == std::string_view::npos) fail(line_, "missing end of comment tag");
        stripAfter = end > inner && s[end - 1] == '-';
        countLines(s.substr(at, end + 2 - at));
        after = end + 2;
      } else {
        const bool block = kind == '%';
        // Begin and end tokens bracket the expression tokens, and the parser relies on them to
        // know where a tag stops.
        push(block ? Token::Type::blockBegin : Token::Type::varBegin, "");
        after = expression(inner, block ? '%' : '}', stripAfter);
        push(block ? Token::Type::blockEnd : Token::Type::varEnd, "");
      }
      const std::size_t closed = after;
      // A '-' before the closer removes all following whitespace. Without it, trim_blocks removes
      // one newline after a block or comment tag, never after a print tag.
      if (stripAfter) {
        while (after < s.size() && isSpace(s[after])) ++after;
      } else if (kind != '{' && after < s.size() && s[after] == '\n') {
        ++after;  // trim_blocks
      }
      countLines(s.substr(closed, after - closed));
      // Example: "{% if x %}\n  {% endif %}" eats the "\n", so the next pass sees lineStarting
      // true and strips the two spaces before endif.
      lineStarting = after > closed && s[after - 1] == '\n';
      pos = after;
    }
    return finish();
  }

 private:
  // Moves the tokens out, so run can be called only once per Lexer.
  std::vector<Token> finish() {
    push(Token::Type::eof, "");
    return std::move(tokens_);
  }

  void countLines(std::string_view t) {
    for (char c : t)
      if (c == '\n') ++line_;
  }

  void push(Token::Type type, std::string value) {
    Token t;
    t.type = type;
    t.value = std::move(value);
    t.line = line_;
    tokens_.push_back(std::move(t));
  }

  // Empty spans, e.g. when whitespace control removed everything between two tags, produce no
  // token.
  void text(std::string_view t) {
    if (!t.empty()) push(Token::Type::text, std::string(t));
  }

  // Lexes the inside of a tag from `pos`; returns the position after its closing marker.
  std::size_t expression(std::size_t pos, char closer, bool& stripAfter) {
    const std::string_view s = source_;
    std::vector<char> brackets;
    while (true) {
      while (pos < s.size() && isSpace(s[pos])) {
        // Newlines inside a tag still advance line_, so tokens after a multi-line tag report their
        // own line.
        if (s[pos] == '\n') ++line_;
        ++pos;
      }
      // Running out of source inside a tag is a syntax error that names the kind of tag left open.
      if (pos >= s.size()) fail(line_, closer == '%' ? "missing end of block tag" : "missing end of print tag");
      if (brackets.empty()) {
        if (s[pos] == '-' && pos + 2 < s.size() && s[pos + 1] == closer && s[pos + 2] == '}') {
          stripAfter = true;
          return pos + 3;
        }
        if (s[pos] == closer && pos + 1 < s.size() && s[pos + 1] == '}') return pos + 2;
      }
      const char c = s[pos];
      // Names are letters, digits and underscores, not starting with a digit; keywords such as
      // "if" or "in" are ordinary name tokens, told apart by the parser.
      if (isNameStart(c)) {
        std::size_t e = pos;
        while (e < s.size() && (isNameStart(s[e]) || isDigit(s[e]))) ++e;
        push(Token::Type::name, std::string(s.substr(pos, e - pos)));
        pos = e;
      } else if (isDigit(c)) {
        pos = number(pos);
      } else if (c == '\'' || c == '"') {
        pos = string(pos);
      } else {
        // Two-character operators are tried first, so "//" and "**" are not read as two single
        // characters.
        static const char* twos[] = {"//", "**", "==", "!=", "<=", ">="};
        std::string op;
        for (const char* t : twos)
          if (s.compare(pos, 2, t) == 0) op = t;
        if (op.empty()) {
          if (!std::strchr("+-*/%~<>=()[]{},.:|", c)) fail(line_, std::string("unexpected character '") + c + "'");
          op = std::string(1, c);
        }
        // Brackets must nest properly inside a tag; in "(]" the ']' has no matching '[' on top of
        // the stack and fails at once.
        if (op == "(" || op == "[" || op == "{") brackets.push_back(op[0]);
        if (op == ")" || op == "]" || op == "}") {
          const char open = op == ")" ? '(' : op == "]" ? '[' : '{';
          if (brackets.empty() || brackets.back() != open) fail(line_, "unexpected '" + op + "'");
          brackets.pop_back();
        }
        push(Token::Type::op, op);
        pos += op.size();
      }
    }
  }

  // Reads an integer or real literal. A '.' makes a real only when a digit follows, so "pair.0"
  // after a name and "1.e5" split into separate tokens. An exponent counts only if digits follow
  // it: "2e" is integer 2 and then the name "e".
  std::size_t number(std::size_t pos) {
    const std::string_view s = source_;
    std::size_t e = pos;
    // An underscore is consumed only between digits: "1_000" is read whole, while "1__2" stops
    // after the 1.
    auto digits = [&] {
      while (e < s.size() && (isDigit(s[e]) || (s[e] == '_' && e + 1 < s.size() && isDigit(s[e + 1])))) ++e;
    };
    digits();
    bool real = false;
    if (e + 1 < s.size() && s[e] == '.' && isDigit(s[e + 1])) {
      real = true;
      ++e;
      digits();
    }
    if (e < s.size() && (s[e] == 'e' || s[e] == 'E')) {
      std::size_t x = e + 1;
      if (x < s.size() && (s[x] == '+' || s[x] == '-')) ++x;
      if (x < s.size() && isDigit(s[x])) {
        real = true;
        e = x;
        digits();
      }
    }
    // Underscores are dropped before conversion, so "1_000" becomes 1000.
    std::string text;
    for (char c : s.substr(pos, e - pos))
      if (c != '_') text.push_back(c);
    Token t;
    t.line = line_;
    t.value = text;
    if (real) {
      t.type = Token::Type::real;
      t.real = std::strtod(text.c_str(), nullptr);
    } else {
      t.type = Token::Type::integer;
      // errno is cleared first because strtoll reports overflow only through ERANGE. A minus sign
      // is never part of the literal; unary minus is a separate operator, so the int64 minimum
      // cannot be written directly.
      errno = 0;
      t.integer = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == ERANGE) fail(line_, "integer literal out of range");
    }
    tokens_.push_back(std::move(t));
    return e;
  }

  // Reads a quoted string from `pos`, which holds the quote, and returns the position after the
  // closing quote. The token's line is the line where the string ends, since newlines inside it
  // advance line_ first.
  std::size_t string(std::size_t pos) {
    const std::string_view s = source_;
    const char quote = s[pos];
    std::string value;
    std::size_t i = pos + 1;
    // Reads exactly `n` hex digits at `i`, advances `i` past them and returns their value; a short
    // or non-hex run fails.
    auto hex = [&](std::size_t n) -> char32_t {
      if (i + n > s.size()) fail(line_, "truncated escape in a string");
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int d = sonalith::ascii::hexValue(s[i + k]);
        if (d < 0) fail(line_, "bad escape in a string");
        v = v * 16 + static_cast<char32_t>(d);
      }
      i += n;
      return v;
    };
    while (true) {
      if (i >= s.size()) fail(line_, "unterminated string");
      const char c = s[i];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        value.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) fail(line_, "unterminated string");
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'n': value.push_back('\n'); break;
        case 't': value.push_back('\t'); break;
        case 'r': value.push_back('\r'); break;
        case 'a': value.push_back('\a'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'v': value.push_back('\v'); break;
        case '0': value.push_back('\0'); break;
        case '\\': value.push_back('\\'); break;
        case '\'': value.push_back('\''); break;
        case '"': value.push_back('"'); break;
        // A backslash before a newline drops both and only advances the line count.
        case '\n': ++line_; break;  // a line continued
        // The two hex digits form a code point handed to utf8::append, not a raw byte.
        case 'x': utf8::append(value, hex(2)); break;
        case 'u': {
          const char32_t cp = hex(4);
          // Surrogates cannot stand alone as code points, so they are refused here as they are for
          // \U.
          if (cp >= 0xD800 && cp <= 0xDFFF) fail(line_, "a surrogate in a string escape");
          utf8::append(value, cp);
          break;
        }
        case 'U': {
          const char32_t cp = hex(8);
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(line_, "a bad code point in a string escape");
          utf8::append(value, cp);
          break;
        }
        // An unknown escape keeps its backslash, so "\d" stays two characters.
        default:
          value.push_back('\\');
          value.push_back(e);
      }
    }
    push(Token::Type::string, std::move(value));
    return i + 1;
  }

  std::string source_;
  std::vector<Token> tokens_;
  // Lines are counted from 1.
  int line_ = 1;
};

// ---- parser

class Parser {
 public:
  // Takes the lexer's token list, which must end with an eof token, and the nesting cap applied by
  // Depth.
  Parser(std::vector<Token> tokens, std::size_t nestingLimit) : tokens_(std::move(tokens)), limit_(nestingLimit) {}

  // parseBody with no end names returns only at eof; the check afterwards reports anything left
  // unread at that point.
  Body parseAll() {
    std::string end;
    Body body = parseBody({}, end);
    if (peek().type != Token::Type::eof) fail(peek().line, "unexpected tag");
    return body;
  }

 private:
  // Scope guard that counts one nesting level for a statement or an expression level. It throws
  // once the count exceeds limit_, and its destructor restores the count even while an exception
  // unwinds.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser, int line) : p(parser) {
      if (++p.depth_ > p.limit_) fail(line, "nesting deeper than " + std::to_string(p.limit_) + " levels");
    }
    ~Depth() { --p.depth_; }
  };

  // Clamps to the last token, the eof, so any lookahead past the end reads eof instead of leaving
  // the vector.
  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  // Never moves past the eof. The returned reference stays valid because tokens_ is not modified
  // while parsing.
  const Token& take() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool isOp(const char* op, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Token::Type::op && t.value == op;
  }
  bool isName(const char* name, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.type == Token::Type::name && t.value == name;
  }
  // Renders a token for error messages; names and operators are quoted with their text.
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Token::Type::eof: return "end of template";
      case Token::Type::blockEnd: return "end of statement block";
      case Token::Type::varEnd: return "end of print statement";
      case Token::Type::text: return "text";
      case Token::Type::string: return "a string";
      case Token::Type::integer:
      case Token::Type::real: return "a number";
      default: return "'" + t.value + "'";
    }
  }
  [[noreturn]] void unexpected() const { fail(peek().line, "unexpected " + describe(peek())); }
  void expectOp(const char* op) {
    if (!isOp(op)) fail(peek().line, std::string("expected '") + op + "', got " + describe(peek()));
    take();
  }
  std::string expectName() {
    if (peek().type != Token::Type::name) fail(peek().line, "expected a name, got " + describe(peek()));
    return take().value;
  }
  void expectBlockEnd() {
    if (peek().type != Token::Type::blockEnd) fail(peek().line, "expected end of statement block, got " + describe(peek()));
    take();
  }

  // Parses until a block tag whose name is in `ends`; leaves the position after that name.
  Body parseBody(std::initializer_list<const char*> ends, std::string& endName) {
    Body body;
    while (true) {
      const Token& t = peek();
      if (t.type == Token::Type::eof) {
        // Only the first expected end name is reported, e.g. "endif" for an open if.
        if (ends.size()) fail(t.line, std::string("unexpected end of template, expected '") + *ends.begin() + "'");
        return body;
      }
      if (t.type == Token::Type::text) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::text;
        n->line = t.line;
        n->text = take().value;
        body.push_back(std::move(n));
      } else if (t.type == Token::Type::varBegin) {
        take();
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::output;
        n->line = t.line;
        n->expr = parseTuple(true);
        // A print tag holds one expression or a bare tuple, which must be followed by the end of
        // the print tag.
        if (peek().type != Token::Type::varEnd) unexpected();
        take();
        body.push_back(std::move(n));
      } else if (t.type == Token::Type::blockBegin) {
        const Token& name = peek(1);
        if (name.type != Token::Type::name) fail(name.line, "expected a tag name");
        for (const char* e : ends)
          if (name.value == e) {
            take();
            take();
            endName = e;
            return body;
          }
        take();
        body.push_back(parseStatement());
      } else {
        unexpected();
      }
    }
  }

  // Called with the position on the tag name, its block begin already taken.
  std::unique_ptr<Node> parseStatement() {
    const Token& nameToken = take();
    const std::string tag = nameToken.value;
    const int line = nameToken.line;
    Depth depth(*this, line);
    auto n = std::make_unique<Node>();
    n->line = line;
    std::string end;
    if (tag == "if") {
      n->kind = Node::Kind::branch;
      // `cond` is moved into each branch and then reused for the next elif condition.
      ExprPtr cond = parseExpression(true);
      expectBlockEnd();
      while (true) {
        Body body = parseBody({"elif", "else", "endif"}, end);
        n->branches.emplace_back(std::move(cond), std::move(body));
        if (end == "elif") {
          cond = parseExpression(true);
          expectBlockEnd();
          continue;
        }
        if (end == "else") {
          expectBlockEnd();
          n->elseBody = parseBody({"endif"}, end);
        }
        // Closes the endif tag, whether it came straight after the branches or after the else
        // body.
        expectBlockEnd();
        return n;
      }
    }
    if (tag == "for") {
      n->kind = Node::Kind::loop;
      n->targets.push_back(expectName());
      while (isOp(",")) {
        take();
        n->targets.push_back(expectName());
      }
      if (!isName("in")) fail(peek().line, "expected 'in' in a for loop");
      take();
      // The iterable is parsed without the conditional form, so in "for x in xs if x" the trailing
      // "if" starts a loop filter.
      n->expr = parseTuple(false);
      if (isName("if")) {
        take();
        n->filter = parseExpression(true);
      }
      if (isName("recursive")) fail(peek().line, "recursive loops are not supported");
      expectBlockEnd();
      // loops_ covers only the loop body; the else body is parsed after the decrement, so a break
      // there needs an enclosing loop.
      ++loops_;
      n->body = parseBody({"else", "endfor"}, end);
      --loops_;
      if (end == "else") {
        expectBlockEnd();
        n->elseBody = parseBody({"endfor"}, end);
      }
      expectBlockEnd();
      return n;
    }
    // Accepts "set a = v", "set a, b = v", "set ns.attr = v", and a block form whose captured body
    // is closed by endset.
    if (tag == "set") {
      n->targets.push_back(expectName());
      if (isOp(".")) {
        take();
        n->attribute = expectName();
      } else {
        while (isOp(",")) {
          take();
          n->targets.push_back(expectName());
        }
      }
      if (isOp("=")) {
        take();
        n->kind = Node::Kind::set;
        n->expr = parseTuple(true);
        expectBlockEnd();
        return n;
      }
      // The block form takes exactly one plain name, so "set a, b" or "set ns.x" without '='
      // fails.
      if (n->targets.size() != 1 || !n->attribute.empty()) fail(line, "a set block assigns one name");
      n->kind = Node::Kind::setBlock;
      expectBlockEnd();
      n->body = parseBody({"endset"}, end);
      expectBlockEnd();
      return n;
    }
    if (tag == "macro") {
      n->kind = Node::Kind::macro;
      n->text = expectName();
      expectOp("(");
      while (!isOp(")")) {
        std::string param = expectName();
        ExprPtr fallback;
        if (isOp("=")) {
          take();
          fallback = parseExpression(true);
        }
        n->params.emplace_back(std::move(param), std::move(fallback));
        if (!isOp(",")) break;
        take();
      }
      expectOp(")");
      expectBlockEnd();
      // Loop nesting is cleared for the macro body, so a break inside a macro fails even when the
      // macro sits in a loop.
      const int loops = loops_;
      loops_ = 0;
      n->body = parseBody({"endmacro"}, end);
      loops_ = loops;
      // The optional name after endmacro is not compared with the macro's own name.
      if (peek().type == Token::Type::name) take();  // {% endmacro name %}
      expectBlockEnd();
      return n;
    }
    if (tag == "break" || tag == "continue") {
      if (loops_ == 0) fail(line, "'" + tag + "' outside a loop");
      n->kind = tag == "break" ? Node::Kind::breakLoop : Node::Kind::continueLoop;
      expectBlockEnd();
      return n;
    }
    fail(line, "unknown or unsupported tag '" + tag + "'");
  }

  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // An expression, or several apart by commas (a tuple without parentheses).
  ExprPtr parseTuple(bool withCondition) {
    const int line = peek().line;
    ExprPtr first = parseExpression(withCondition);
    if (!isOp(",")) return first;
    ExprPtr t = make(Expr::Kind::tuple, line);
    t->items.push_back(std::move(first));
    while (isOp(",")) {
      take();
      const Token& n = peek();
      if (n.type == Token::Type::varEnd || n.type == Token::Type::blockEnd || isOp(")")) break;
      t->items.push_back(parseExpression(withCondition));
    }
    return t;
  }

  // Builds "v if c else w" with `a` as the condition, `b` as the value and `c` as the optional
  // else value. The else value is parsed recursively, so chains nest to the right.
  ExprPtr parseExpression(bool withCondition) {
    Depth depth(*this, peek().line);
    if (!withCondition) return parseOr();
    ExprPtr e = parseOr();
    while (isName("if")) {
      const int line = take().line;
      ExprPtr c = make(Expr::Kind::condition, line);
      c->a = parseOr();
      c->b = std::move(e);
      if (isName("else")) {
        take();
        c->c = parseExpression(true);
      }
      e = std::move(c);
    }
    return e;
  }

  ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r, int line) {
    ExprPtr e = make(Expr::Kind::binary, line);
    e->name = op;
    e->a = std::move(l);
    e->b = std::move(r);
    return e;
  }

  // Precedence from loosest to tightest: or, and, not, comparisons, + and -, ~, then *, /, // and
  // %, then **, then unary signs with postfix and filters. Example: "a + b ~ c" is a + (b ~ c).
  ExprPtr parseOr() {
    ExprPtr l = parseAnd();
    while (isName("or")) {
      const int line = take().line;
      l = binary("or", std::move(l), parseAnd(), line);
    }
    return l;
  }
  ExprPtr parseAnd() {
    ExprPtr l = parseNot();
    while (isName("and")) {
      const int line = take().line;
      l = binary("and", std::move(l), parseNot(), line);
    }
    return l;
  }
  // Each "not" recurses, so the guard limits how many can be chained.
  ExprPtr parseNot() {
    if (isName("not")) {
      Depth depth(*this, peek().line);
      const int line = take().line;
      ExprPtr e = make(Expr::Kind::unary, line);
      e->name = "not";
      e->a = parseNot();
      return e;
    }
    return parseCompare();
  }
  // Chained comparisons stay flat. "a < b <= c" gives `a` = a, ops ["<", "<="] and items [b, c]
  // for the evaluator to pair up.
  ExprPtr parseCompare() {
    const int line = peek().line;
    ExprPtr first = parseMath1();
    ExprPtr cmp;
    while (true) {
      std::string op;
      const Token& t = peek();
      if (t.type == Token::Type::op && (t.value == "==" || t.value == "!=" || t.value == "<" || t.value == ">" ||
                                        t.value == "<=" || t.value == ">=")) {
        op = take().value;
      } else if (isName("in")) {
        take();
        op = "in";
      } else if (isName("not") && isName("in", 1)) {
        take();
        take();
        op = "not in";
      } else {
        break;
      }
      if (!cmp) {
        cmp = make(Expr::Kind::compare, line);
        cmp->a = std::move(first);
      }
      cmp->ops.push_back(op);
      cmp->items.push_back(parseMath1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }
  ExprPtr parseMath1() {
    ExprPtr l = parseConcat();
    while (isOp("+") || isOp("-")) {
      const Token& t = take();
      l = binary(t.value, std::move(l), parseConcat(), t.line);
    }
    return l;
  }
  ExprPtr parseConcat() {
    ExprPtr l = parseMath2();
    while (isOp("~")) {
      const int line = take().line;
      l = binary("~", std::move(l), parseMath2(), line);
    }
    return l;
  }
  ExprPtr parseMath2() {
    ExprPtr l = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token& t = take();
      l = binary(t.value, std::move(l), parsePow(), t.line);
    }
    return l;
  }
  // The loop folds to the left, so "2**3**2" is parsed as (2**3)**2.
  ExprPtr parsePow() {
    ExprPtr l = parseUnary(true);
    while (isOp("**")) {
      const int line = take().line;
      l = binary("**", std::move(l), parseUnary(true), line);
    }
    return l;
  }
  // The operand of a sign is parsed without filters, and filters then apply to the signed whole:
  // "-x|abs" is abs(-x), while "-x.y" negates x.y.
  ExprPtr parseUnary(bool withFilter) {
    Depth depth(*this, peek().line);
    ExprPtr node;
    if (isOp("-") || isOp("+")) {
      const Token& t = take();
      node = make(Expr::Kind::unary, t.line);
      node->name = t.value;
      node->a = parseUnary(false);
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) node = parseFilters(std::move(node));
    return node;
  }

  // true/True, false/False and none/None become literals; every other name is a variable
  // reference.
  ExprPtr parsePrimary() {
    const Token& t = peek();
    switch (t.type) {
      case Token::Type::name: {
        take();
        ExprPtr e = make(Expr::Kind::literal, t.line);
        if (t.value == "true" || t.value == "True") e->literal = Value::of(true);
        else if (t.value == "false" || t.value == "False") e->literal = Value::of(false);
        else if (t.value == "none" || t.value == "None") e->literal = Value::none();
        else {
          e->kind = Expr::Kind::name;
          e->name = t.value;
        }
        return e;
      }
      case Token::Type::string: {
        ExprPtr e = make(Expr::Kind::literal, t.line);
        std::string s;
        while (peek().type == Token::Type::string) s += take().value;
        e->literal = Value::of(std::move(s));
        return e;
      }
      case Token::Type::integer: {
        take();
        ExprPtr e = make(Expr::Kind::literal, t.line);
        e->literal = Value::of(t.integer);
        return e;
      }
      case Token::Type::real: {
        take();
        ExprPtr e = make(Expr::Kind::literal, t.line);
        e->literal = Value::of(t.real);
        return e;
      }
      case Token::Type::op: {
        // "()" is an empty tuple, "(a)" is just a, and "(a,)" is a tuple of one.
        if (t.value == "(") {
          take();
          if (isOp(")")) {
            take();
            return make(Expr::Kind::tuple, t.line);
          }
          ExprPtr first = parseExpression(true);
          if (isOp(")")) {
            take();
            return first;
          }
          ExprPtr tuple = make(Expr::Kind::tuple, t.line);
          tuple->items.push_back(std::move(first));
          while (isOp(",")) {
            take();
            if (isOp(")")) break;
            tuple->items.push_back(parseExpression(true));
          }
          expectOp(")");
          return tuple;
        }
        if (t.value == "[") {
          take();
          ExprPtr list = make(Expr::Kind::list, t.line);
          while (!isOp("]")) {
            list->items.push_back(parseExpression(true));
            if (!isOp(",")) break;
            take();
          }
          expectOp("]");
          return list;
        }
        // Keys and values are stored alternately in `items`: {k1: v1, k2: v2} gives [k1, v1, k2,
        // v2].
        if (t.value == "{") {
          take();
          ExprPtr dict = make(Expr::Kind::dict, t.line);
          while (!isOp("}")) {
            dict->items.push_back(parseExpression(true));
            expectOp(":");
            dict->items.push_back(parseExpression(true));
            if (!isOp(",")) break;
            take();
          }
          expectOp("}");
          return dict;
        }
        break;
      }
      default: break;
    }
    fail(t.line, "expected an expression, got " + describe(t));
  }

  // An argument is a keyword when a name is followed by a single '='. "f(a==b)" stays positional
  // because "==" is its own token. Positional arguments may not follow keyword ones.
  void parseCallArgs(Expr& e) {
    expectOp("(");
    while (!isOp(")")) {
      if (peek().type == Token::Type::name && isOp("=", 1)) {
        std::string key = take().value;
        take();
        e.named.emplace_back(std::move(key), parseExpression(true));
      } else {
        if (!e.named.empty()) fail(peek().line, "a positional argument after a keyword argument");
        e.items.push_back(parseExpression(true));
      }
      if (!isOp(",")) break;
      take();
    }
    expectOp(")");
  }

  // ".name" reads an attribute, ".0" indexes like [0], "[i]" indexes, and "[a:b:c]" slices with
  // each part optional. Omitted slice parts stay null in b (start), c (stop) and d (step).
  ExprPtr parsePostfix(ExprPtr node) {
    while (true) {
      if (isOp(".")) {
        const int line = take().line;
        const Token& t = peek();
        if (t.type == Token::Type::name) {
          ExprPtr e = make(Expr::Kind::attribute, line);
          e->a = std::move(node);
          e->name = take().value;
          node = std::move(e);
        } else if (t.type == Token::Type::integer) {
          ExprPtr e = make(Expr::Kind::item, line);
          e->a = std::move(node);
          e->b = make(Expr::Kind::literal, line);
          e->b->literal = Value::of(take().integer);
          node = std::move(e);
        } else {
          unexpected();
        }
      } else if (isOp("[")) {
        const int line = take().line;
        ExprPtr start;
        if (!isOp(":")) start = parseExpression(true);
        if (isOp(":")) {
          take();
          ExprPtr e = make(Expr::Kind::slice, line);
          e->a = std::move(node);
          e->b = std::move(start);
          if (!isOp("]") && !isOp(":")) e->c = parseExpression(true);
          if (isOp(":")) {
            take();
            if (!isOp("]")) e->d = parseExpression(true);
          }
          node = std::move(e);
        } else {
          ExprPtr e = make(Expr::Kind::item, line);
          e->a = std::move(node);
          e->b = std::move(start);
          node = std::move(e);
        }
        expectOp("]");
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // The call takes the line of its opening parenthesis.
  ExprPtr parseCall(ExprPtr callee) {
    ExprPtr e = make(Expr::Kind::call, peek().line);
    e->a = std::move(callee);
    parseCallArgs(*e);
    return e;
  }

  // Filters and tests chain left to right on the postfix expression; a '(' after them calls the
  // filtered result.
  ExprPtr parseFilters(ExprPtr node) {
    while (true) {
      if (isOp("|")) {
        const int line = take().line;
        ExprPtr f = make(Expr::Kind::filter, line);
        f->name = expectName();
        // Dotted names are joined into one string, e.g. "x|a.b" gives the filter name "a.b".
        while (isOp(".")) {  // a dotted filter name
          take();
          f->name += "." + expectName();
        }
        f->a = std::move(node);
        if (isOp("(")) parseCallArgs(*f);
        node = std::move(f);
      } else if (isName("is")) {
        const int line = take().line;
        ExprPtr t = make(Expr::Kind::test, line);
        if (isName("not")) {
          take();
          t->negated = true;
        }
        t->name = expectName();
        t->a = std::move(node);
        const Token& n = peek();
        // A test can take one argument without parentheses, e.g. "x is divisibleby 3". "else",
        // "or" and "and" are excluded because they are name tokens that would otherwise be read as
        // that argument.
        const bool argument = (n.type == Token::Type::name || n.type == Token::Type::string ||
                               n.type == Token::Type::integer || n.type == Token::Type::real || isOp("(") || isOp("[") ||
                               isOp("{")) &&
                              !isName("else") && !isName("or") && !isName("and");
        if (argument) {
          if (isOp("(")) parseCallArgs(*t);
          else t->items.push_back(parsePostfix(parsePrimary()));
        }
        node = std::move(t);
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  // Current nesting level, raised and lowered only by Depth guards.
  std::size_t depth_ = 0;
  // Count of loop bodies enclosing the current position, used to accept break and continue.
  int loops_ = 0;
};

}  // namespace

// The Lexer is a temporary: its tokens are moved into the Parser before parsing starts.
Body parseTemplate(std::string_view source, std::size_t nestingLimit) {
  Parser parser(Lexer(source).run(), nestingLimit);
  return parser.parseAll();
}

}  // namespace platform::jinja
