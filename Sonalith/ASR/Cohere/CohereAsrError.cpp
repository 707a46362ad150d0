/*
 * Builds CohereAsrError values: each named factory passes its Kind to the private constructor,
 * which keeps the bare message and gives runtime_error the kind's prefix followed by the message.
 */
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"

namespace sonalith {

namespace {

const char* prefix(CohereAsrError::Kind kind) {
  switch (kind) {
    case CohereAsrError::Kind::modelNotFound: return "Model not found: ";
    case CohereAsrError::Kind::encodingFailed: return "Encoding failed: ";
    case CohereAsrError::Kind::decodingFailed: return "Decoding failed: ";
    case CohereAsrError::Kind::invalidInput: return "Invalid input: ";
    case CohereAsrError::Kind::generationFailed: return "Generation failed: ";
  }
  // Reached only for a Kind value outside the five enumerators, such as one cast from an integer;
  // what() is then the bare message.
  return "";
}

}  // namespace

// The base class is initialized before the members, so message is read for what() before it is
// moved into message_.
CohereAsrError::CohereAsrError(Kind kind, std::string message)
    : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

CohereAsrError CohereAsrError::modelNotFound(const std::string& m) { return {Kind::modelNotFound, m}; }
CohereAsrError CohereAsrError::encodingFailed(const std::string& m) { return {Kind::encodingFailed, m}; }
CohereAsrError CohereAsrError::decodingFailed(const std::string& m) { return {Kind::decodingFailed, m}; }
CohereAsrError CohereAsrError::invalidInput(const std::string& m) { return {Kind::invalidInput, m}; }
CohereAsrError CohereAsrError::generationFailed(const std::string& m) { return {Kind::generationFailed, m}; }

}  // namespace sonalith
