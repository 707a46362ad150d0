#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Tokenizers/TemplateValue.hpp"

namespace platform::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using NamedArgs = std::vector<std::pair<std::string, ExprPtr>>;

struct Expr {
  enum class Kind { literal, name, list, tuple, dict, attribute, item, slice, call, filter, test, unary, binary, compare, condition };
  Kind kind = Kind::literal;
  int line = 0;
  Value literal;
  std::string name;            // the name, attribute, filter, test or operator
  std::vector<ExprPtr> items;  // elements (a dict's keys and values in turn), arguments, compared operands
  NamedArgs named;             // keyword arguments
  std::vector<std::string> ops;  // comparison operators, one before each of `items`
  ExprPtr a, b, c, d;          // operands; a slice's object, start, stop and step
  bool negated = false;        // `is not`
};

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind { text, output, branch, loop, set, setBlock, macro, breakLoop, continueLoop };
  Kind kind = Kind::text;
  int line = 0;
  std::string text;                                // text; macro name
  ExprPtr expr;                                    // printed value; iterable; assigned value
  std::vector<std::pair<ExprPtr, Body>> branches;  // if and elif: condition and body
  Body body;                                       // loop, set block or macro body
  Body elseBody;                                   // else of if or for
  std::vector<std::string> targets;                // names a loop or set assigns
  std::string attribute;                           // set ns.attribute
  ExprPtr filter;                                  // for ... if condition
  std::vector<std::pair<std::string, ExprPtr>> params;  // macro parameters and their defaults (may be null)
};

// Parses a template. Throws RenderFailure (with the line) for a syntax error or a cap exceeded.
Body parseTemplate(std::string_view source, std::size_t nestingLimit);

}  // namespace platform::jinja
