/*
 * Declares the sliding-window error type: a runtime_error whose kind tells which extra field means
 * something. Its constructor is private, so each instance comes from one of the static factories.
 * Through ErrorLink it exposes an underlying exception, which is null for kinds that wrap none.
 */
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

// The failures of sliding-window streaming; what() is the fixed description.
class SlidingWindowAsrError : public std::runtime_error, public ErrorLink {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
  static SlidingWindowAsrError invalidConfiguration(std::string message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  // The message of invalidConfiguration; empty otherwise.
  const std::string& message() const { return message_; }
  // Meaningful only for streamAlreadyExists; other kinds report the default microphone.
  AudioSource source() const { return source_; }
  // Set only by the three factories that take an exception; null otherwise.
  std::exception_ptr underlying() const override { return underlying_; }

 private:
  SlidingWindowAsrError(Kind kind, const std::string& description);
  Kind kind_;
  std::string message_;
  AudioSource source_ = AudioSource::microphone;
  std::exception_ptr underlying_;
};

std::string_view rawValue(AudioSource source);  // "microphone", "system"
// what() of any exception; a non-standard one reads "unknown error".
std::string describeError(std::exception_ptr error);

}  // namespace sonalith
