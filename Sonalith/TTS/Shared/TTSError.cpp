/*
 * Builds each error kind's fixed English message for what() and keeps the kind and the raw detail
 * beside it.
 */
#include "Sonalith/TTS/Shared/TTSError.hpp"

namespace sonalith {

std::string TTSError::description(Kind kind, const std::string& detail) {
  switch (kind) {
    case Kind::downloadFailed: return "Download failed: " + detail;
    case Kind::corruptedModel: return "Model " + detail + " is corrupted";
    case Kind::modelNotFound: return "Model " + detail + " not found";
    case Kind::processingFailed: return "Processing failed: " + detail;
  }
  return detail;
}

// The base is initialized before the members, so description() reads detail before detail_ takes
// it by move.
TTSError::TTSError(Kind kind, std::string detail)
    : std::runtime_error(description(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace sonalith
