#include <gtest/gtest.h>

#include <malloc.h>

#include "Platform/Tokenizers/ChatTemplate.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "tests/Platform/Tokenizers/TokenizerFixtures.hpp"

using namespace platform;
using parlune::testing::tokenizerCases;

namespace {

// The error of parsing and rendering `source`, or nothing when it renders.
std::optional<TokenizerError> failureOf(const std::string& source, const nlohmann::ordered_json& variables) {
  try {
    ChatTemplate::parse(source).render(variables);
  } catch (const TokenizerError& e) {
    return e;
  }
  return std::nullopt;
}

// Small templates on the edges of the language render exactly as Jinja renders them, and fail
// where Jinja fails.
TEST(ChatTemplate, SnippetsRenderAsJinjaDoes) {
  const auto& variables = tokenizerCases()["snippet_variables"];
  for (const auto& c : tokenizerCases()["snippets"]) {
    const std::string source = c["source"];
    SCOPED_TRACE(source);
    if (c["expected"].is_string()) {
      try {
        EXPECT_EQ(ChatTemplate::parse(source).render(variables), c["expected"].get<std::string>());
      } catch (const TokenizerError& e) {
        ADD_FAILURE() << e.what();
      }
    } else {
      const auto error = failureOf(source, variables);
      ASSERT_TRUE(error) << "Jinja fails with: " << c["error"];
      EXPECT_EQ(error->code(), TokenizerError::Code::chatTemplate);
    }
  }
}

// Templates in the style of published ones (turns, a generation prompt, a thinking switch, a
// reversed loop with a namespace, tool sections) render exactly as Jinja renders them.
TEST(ChatTemplate, PublishedStyleTemplatesRenderAsJinjaDoes) {
  const auto& sources = tokenizerCases()["template_sources"];
  for (const auto& c : tokenizerCases()["templates"]) {
    const std::string name = c["template"];
    SCOPED_TRACE(name + " / " + c["conversation"].get<std::string>());
    const ChatTemplate t = ChatTemplate::parse(sources[name].get<std::string>());
    if (c["expected"].is_string()) {
      EXPECT_EQ(t.render(c["context"]), c["expected"].get<std::string>());
    } else {
      try {
        t.render(c["context"]);
        ADD_FAILURE() << "rendered, Jinja fails with: " << c["error"];
      } catch (const TokenizerError& e) {
        // raise_exception's message reaches the caller as the template wrote it.
        EXPECT_EQ(e.code(), TokenizerError::Code::chatTemplate);
        EXPECT_EQ(e.detail(), c["error"].get<std::string>());
      }
    }
  }
}

TEST(ChatTemplate, FaultsNameTheirLine) {
  const auto error = failureOf("one\n{% if true %}\n{{ 1 + }}\n{% endif %}", nlohmann::ordered_json::object());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->detail().rfind("line 3: ", 0), 0u) << error->detail();
  const auto runtime = failureOf("a\nb\n{% for m in messages %}\n{{ m.content.x.y }}\n{% endfor %}",
                                 nlohmann::ordered_json{{"messages", {{{"content", nlohmann::ordered_json::object()}}}}});
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->detail().rfind("line 4: ", 0), 0u) << runtime->detail();
}

// Downloaded templates run within caps: each of these ends with an error, never a hang, a crash
// or unbounded memory.
TEST(ChatTemplate, RunawayTemplatesFailWithinTheirCaps) {
  const std::string deep(200, '(');
  const struct {
    const char* what;
    std::string source;
  } cases[] = {
      {"output", "{% for i in range(1000) %}{% for j in range(1000) %}{{ 'x' * 100 }}{% endfor %}{% endfor %}"},
      {"loop steps", "{% for i in range(1000) %}{% for j in range(1000) %}{% for k in range(2) %}{% endfor %}{% endfor %}{% endfor %}"},
      {"nesting", "{{ " + deep + "1" + std::string(200, ')') + " }}"},
      {"block nesting", [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "{% if true %}";
         for (int i = 0; i < 100; ++i) s += "{% endif %}";
         return s;
       }()},
      {"recursion", "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"},
      {"branching recursion", "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(40) }}"},
      {"doubling string", "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"},
      {"long list", "{{ range(100000000)|length }}"},
      {"list repetition", "{{ ([1] * 100000000)|length }}"},
      {"deep value", "{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}"},
      {"shared value", "{% set ns = namespace(x=[1]) %}{% for i in range(64) %}{% set ns.x = [ns.x, ns.x] %}{% endfor %}{{ ns.x|tojson }}"},
      {"shared comparison",
       "{% set ns = namespace(x=[1], y=[1]) %}{% for i in range(64) %}{% set ns.x = [ns.x, ns.x] %}{% set ns.y = [ns.y, ns.y] %}{% endfor %}{{ ns.x == ns.y }}"},
      {"quadratic membership", "{% set big = range(100000)|list %}{% for i in range(100000) %}{{ i in big }}{% endfor %}"},
      {"source size", std::string(ChatTemplate::kSourceLimit + 1, 'x')},
      {"not utf-8", "abc\xff"},
      {"unknown tag", "{% include 'x' %}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto error = failureOf(c.source, nlohmann::ordered_json::object());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), TokenizerError::Code::chatTemplate);
  }
}

TEST(ChatTemplate, AdditionalVariablesAndUndefinedOnesBehaveAsInJinja) {
  const ChatTemplate t = ChatTemplate::parse(
      "{% if enable_thinking is defined and enable_thinking is false %}off{% elif enable_thinking %}on{% else %}unset{% endif %}");
  EXPECT_EQ(t.render({{"enable_thinking", false}}), "off");
  EXPECT_EQ(t.render({{"enable_thinking", true}}), "on");
  EXPECT_EQ(t.render(nlohmann::ordered_json::object()), "unset");
}

// Bytes the allocator has handed out, small blocks and mapped ones.
std::size_t heapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A namespace made to hold itself, directly or through other values, is a cycle of shared
// pointers; every render must still give back what it took.
TEST(ChatTemplate, NamespacesHoldingThemselvesAreFreedAfterEachRender) {
  const std::string big(1u << 20, 'x');
  const nlohmann::ordered_json variables = {{"big", big}};
  const char* cycles[] = {
      "{% set ns = namespace(s=big) %}{% set ns.a = ns %}done",
      "{% set ns = namespace(s=big) %}{% set ns.a = [1, ns] %}done",
      "{% set ns = namespace(s=big) %}{% set ns.a = {'k': [ns]} %}done",
      "{% set a = namespace(s=big) %}{% set b = namespace(a=a) %}{% set a.b = b %}done",
      "{% set ns = namespace(s=big) %}{% for i in range(3) %}{% set ns.a = namespace(up=ns) %}{% endfor %}done",
      "{% macro keep(n) %}{% set n.self = n %}{% endmacro %}{% set ns = namespace(s=big) %}{{ keep(ns) }}done",
  };
  for (const char* source : cycles) {
    SCOPED_TRACE(source);
    const ChatTemplate t = ChatTemplate::parse(source);
    ASSERT_EQ(t.render(variables), "done");  // the first render: the allocator's pools settle
    const std::size_t before = heapInUse();
    for (int i = 0; i < 40; ++i) t.render(variables);
    // Kept, 40 renders would hold 40 copies of the 1 MiB string.
    EXPECT_LT(heapInUse(), before + (8u << 20));
  }
}

}  // namespace
