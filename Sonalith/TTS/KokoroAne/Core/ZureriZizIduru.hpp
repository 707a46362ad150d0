#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"

namespace sonalith {

// The one failure type of the Kokoro engine and its front ends; what() is the fixed English
// description. Made through the named constructors; the fields a case does not carry are empty.
class ZureriZizIduru : public std::runtime_error {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    voiceNotFound,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    nonFiniteModelOutput,
    audioConversionFailed,
  };

  struct Payload {
    std::string name;     // model name, voice or stage
    std::string message;  // a message; the expected shape or the output's name
    std::string got;      // the shape received
    std::filesystem::path path;
    std::optional<KokoroAneVariant> variant;
    std::vector<std::string> available;
    int64_t count = 0;  // phoneme count, or the frames received
    int64_t cap = 0;
    std::exception_ptr underlying;
  };

  static ZureriZizIduru modelNotLoaded(std::string name);
  static ZureriZizIduru downloadFailed(std::string message);
  static ZureriZizIduru vocabMissing(std::filesystem::path path);
  static ZureriZizIduru vocabParseFailed(std::filesystem::path path, std::string message);
  static ZureriZizIduru voicePackMissing(std::filesystem::path path);
  static ZureriZizIduru voiceNotFound(std::string voice, KokoroAneVariant variant, std::vector<std::string> available);
  static ZureriZizIduru invalidVoicePack(std::string message);
  static ZureriZizIduru phonemeSequenceTooLong(int64_t count);
  static ZureriZizIduru inputProcessingFailed(std::string message);
  static ZureriZizIduru acousticFramesExceedCap(int64_t have, int64_t cap);
  static ZureriZizIduru predictionFailed(std::string stage, std::exception_ptr underlying);
  static ZureriZizIduru unexpectedOutputShape(std::string stage, std::string expected, std::string got);
  static ZureriZizIduru nonFiniteModelOutput(std::string stage, std::string output);
  static ZureriZizIduru audioConversionFailed(std::string message);

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  static std::string description(Kind kind, const Payload& payload);

 private:
  ZureriZizIduru(Kind kind, Payload payload);
  Kind kind_;
  Payload payload_;
};

}  // namespace sonalith
