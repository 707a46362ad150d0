/*
 * Builds each SlidingWindowAsrError with its fixed description and fills the one extra field its
 * kind carries. streamAlreadyExists carries the source, the three failure kinds carry the wrapped
 * exception, and invalidConfiguration carries the message without its prefix. describeError reads
 * what() by rethrowing the exception pointer inside a try, so a thrown value of any type can be
 * described.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace sonalith {

std::string_view rawValue(AudioSource source) {
  // Any value other than system reads as "microphone".
  return source == AudioSource::system ? "system" : "microphone";
}

std::string describeError(std::exception_ptr error) {
  // A null pointer is described rather than rethrown, because rethrowing a null exception_ptr is
  // undefined.
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, const std::string& description)
    : std::runtime_error(description), kind_(kind) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  SlidingWindowAsrError e(Kind::streamAlreadyExists, "A stream already exists for source: " + std::string(rawValue(source)));
  e.source_ = source;
  return e;
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr error) {
  SlidingWindowAsrError e(Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + describeError(error));
  e.underlying_ = error;
  return e;
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr error) {
  SlidingWindowAsrError e(Kind::audioConversionFailed, "Audio conversion failed: " + describeError(error));
  e.underlying_ = error;
  return e;
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr error) {
  SlidingWindowAsrError e(Kind::modelProcessingFailed, "Model processing failed: " + describeError(error));
  e.underlying_ = error;
  return e;
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
  // what() carries the "Invalid configuration: " prefix while message() keeps the bare text.
  SlidingWindowAsrError e(Kind::invalidConfiguration, "Invalid configuration: " + message);
  e.message_ = std::move(message);
  return e;
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Kind::modelsNotLoaded, "ASR models have not been loaded");
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Kind::bufferOverflow, "Audio buffer overflow occurred");
}

}  // namespace sonalith
