/*
 * Builds a PocketTTSError whose message is the shared TTSError description, after mapping each
 * PocketTTS kind onto the shared kind of the same name.
 */
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

#include "Sonalith/TTS/Shared/TTSError.hpp"

namespace sonalith {

namespace {
TTSError::Kind sharedKind(PocketTTSError::Kind kind) {
  switch (kind) {
    case PocketTTSError::Kind::downloadFailed: return TTSError::Kind::downloadFailed;
    case PocketTTSError::Kind::corruptedModel: return TTSError::Kind::corruptedModel;
    case PocketTTSError::Kind::modelNotFound: return TTSError::Kind::modelNotFound;
    case PocketTTSError::Kind::processingFailed: return TTSError::Kind::processingFailed;
  }
  // Reached only for a value outside the four enumerators, which falls back to processingFailed.
  return TTSError::Kind::processingFailed;
}
}  // namespace

PocketTTSError::PocketTTSError(Kind kind, std::string detail)
    : std::runtime_error(TTSError::description(sharedKind(kind), detail)), kind_(kind), detail_(std::move(detail)) {}

}  // namespace sonalith
