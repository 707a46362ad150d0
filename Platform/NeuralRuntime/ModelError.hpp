#pragma once

#include <stdexcept>
#include <string>

#include "Base/CancellationError.hpp"

namespace platform {

// Failures of the neural-runtime layer. A load of a damaged bundle is `corruptBundle`, kept
// apart from `cancelled` and `transientFailure` so that callers know when a fresh download
// can help. `cancelled` counts as a cancellation for sonalith::isCancellation.
class ModelError : public std::runtime_error, public sonalith::ErrorLink {
 public:
  enum class Code {
    bundleNotFound,     // no bundle folder or no manifest in it
    corruptBundle,      // the manifest or a network in the bundle is invalid
    functionNotFound,   // the configuration names a function the bundle lacks
    transientFailure,   // reading the bundle failed in a way that may pass (I/O, memory)
    cancelled,          // the caller's stop token was triggered
    invalidInput,       // a missing input, or one of the wrong kind, type or shape
    invalidOutputBacking,
    invalidState,       // a state of another model, or one of the wrong shape
    invalidOutput,      // the network produced an output unlike its description
    predictionFailed,   // the runtime failed while predicting
    compilationFailed,  // a package could not be compiled
  };

  ModelError(Code code, std::string detail);
  Code code() const { return code_; }
  const std::string& detail() const { return detail_; }
  static const char* message(Code code);
  bool reportsCancellation() const override { return code_ == Code::cancelled; }

 private:
  Code code_;
  std::string detail_;
};

}  // namespace platform
