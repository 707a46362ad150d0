#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "Parlune/Audio/Recording.hpp"

namespace parlune {

class TranscriberError : public std::runtime_error {
 public:
  enum class Kind { modelNotReady };
  // "Speech model is not loaded yet"
  static TranscriberError modelNotReady() { return TranscriberError(Kind::modelNotReady, "Speech model is not loaded yet"); }
  Kind kind() const { return kind_; }

 private:
  TranscriberError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// Turns a recording into text; the answer (text, or the failure) comes back on the main thread.
class Transcriber {
 public:
  using Completion = std::function<void(std::string text, std::exception_ptr error)>;
  virtual ~Transcriber() = default;
  virtual void transcribe(Recording recording, Completion done) = 0;
};

}  // namespace parlune
