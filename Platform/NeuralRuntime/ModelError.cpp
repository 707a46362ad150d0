/*
 * Builds ModelError's text: each code maps to a fixed message, and what() joins it with the
 * caller's detail, while code() and detail() keep both apart for callers that branch on them.
 */
#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform {

const char* ModelError::message(Code code) {
  switch (code) {
    case Code::bundleNotFound: return "Model bundle not found";
    case Code::corruptBundle: return "Model bundle is corrupt";
    case Code::functionNotFound: return "Model function not found";
    case Code::transientFailure: return "Model bundle could not be read";
    case Code::cancelled: return "Model operation cancelled";
    case Code::invalidInput: return "Invalid model input";
    case Code::invalidOutputBacking: return "Invalid output backing";
    case Code::invalidState: return "Invalid model state";
    case Code::invalidOutput: return "Model produced an invalid output";
    case Code::predictionFailed: return "Prediction failed";
    case Code::compilationFailed: return "Model compilation failed";
  }
  // Only for a value outside the listed codes.
  return "Model error";
}

// An empty detail leaves what() as the bare message; corruptBundle with detail "bad rank" reads
// "Model bundle is corrupt: bad rank".
ModelError::ModelError(Code code, std::string detail)
    : std::runtime_error(detail.empty() ? std::string(message(code)) : std::string(message(code)) + ": " + detail),
      code_(code),
      detail_(std::move(detail)) {}

}  // namespace platform
