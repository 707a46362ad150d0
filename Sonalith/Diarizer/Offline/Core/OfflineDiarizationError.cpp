/*
 * Builds the text that std::runtime_error carries by prefixing the caller's detail with a fixed
 * label per code; noSpeechDetected ignores the detail.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace sonalith {

std::string OfflineDiarizationError::description(Code code, const std::string& detail) {
  switch (code) {
    case Code::modelNotLoaded: return "Model not loaded: " + detail;
    case Code::invalidConfiguration: return "Invalid configuration: " + detail;
    case Code::invalidBatchSize: return "Invalid batch size: " + detail;
    case Code::processingFailed: return "Processing failed: " + detail;
    case Code::exportFailed: return "Failed to export data: " + detail;
    case Code::noSpeechDetected: return "No speech detected in audio";
  }
  // Reached only by a Code value outside the enumerators, such as one cast from an integer.
  return "Processing failed: " + detail;
}

}  // namespace sonalith
