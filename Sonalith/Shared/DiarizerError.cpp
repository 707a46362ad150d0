/*
 * Builds the text of each diarization error code; only processingFailed includes the detail.
 */
#include "Sonalith/Shared/DiarizerError.hpp"

namespace sonalith {

std::string DiarizerError::message(Code code, const std::string& detail) {
  switch (code) {
    case Code::processingFailed: return "Processing failed: " + detail;
    case Code::notInitialized: return "Diarization system not initialized. Call initialize() first.";
    case Code::modelDownloadFailed: return "Failed to download required models.";
    case Code::modelCompilationFailed: return "Failed to compile CoreML models.";
    case Code::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
    case Code::invalidAudioData: return "Invalid audio data provided.";
    case Code::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
    case Code::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
  }
  // This is reached only for a value outside the named codes.
  return {};
}

// The base class is initialized before detail_, so the message is built before detail is moved
// into detail_.
DiarizerError::DiarizerError(Code code, std::string detail)
    : std::runtime_error(message(code, detail)), code_(code), detail_(std::move(detail)) {}

}  // namespace sonalith
