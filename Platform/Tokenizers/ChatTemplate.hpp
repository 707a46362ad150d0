#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// A chat template: the subset of Jinja that published chat templates use, run without I/O and
// within caps on size, nesting, loop steps and output, so that a downloaded template can fail but
// never hang, crash or take unbounded memory. Blocks are trimmed as with trim_blocks and
// lstrip_blocks. Immutable once parsed; render from any thread.
class ChatTemplate {
 public:
  static constexpr std::size_t kSourceLimit = 1 << 20;
  static constexpr std::size_t kOutputLimit = 8 << 20;
  static constexpr std::size_t kNestingLimit = 64;
  static constexpr std::size_t kStepLimit = 1'000'000;

  // Throws TokenizerError::chatTemplate naming the line of the fault.
  static ChatTemplate parse(std::string_view source);

  // `variables` is an object; each entry becomes a template variable. Throws
  // TokenizerError::chatTemplate: the template's own message for raise_exception, otherwise the line
  // and what went wrong.
  std::string render(const nlohmann::ordered_json& variables) const;

  struct Program;

 private:
  explicit ChatTemplate(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace platform
