/*
 * Builds the engine's error messages, and the named constructors that fill a Payload for each
 * failure kind. Each constructor sets only the payload fields its message reads. The private
 * constructor then turns the kind and payload into the what() text once, so the payload and the
 * message always agree. description() is static and can also render a payload built elsewhere.
 */
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"

#include "Base/ErrorDescription.hpp"

namespace sonalith {
namespace {

// Comma-separated list with no trailing separator: {"a","b"} gives "a, b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string ZureriZizIduru::description(Kind kind, const Payload& p) {
  switch (kind) {
    case Kind::modelNotLoaded: return "KokoroAne model '" + p.name + "' not loaded. Call initialize() first.";
    case Kind::downloadFailed: return "KokoroAne download failed: " + p.message;
    case Kind::vocabMissing: return "KokoroAne vocab.json not found at " + p.path.string() + ".";
    case Kind::vocabParseFailed: return "KokoroAne vocab.json at " + p.path.string() + " is malformed: " + p.message;
    case Kind::voicePackMissing: return "KokoroAne voice pack not found at " + p.path.string() + ".";
    // Only voiceNotFound() sets the variant; a payload without one leaves a blank where the
    // variant name goes.
    case Kind::voiceNotFound:
      return "KokoroAne voice '" + p.name + "' is not available for the " +
             std::string(p.variant ? rawValue(*p.variant) : std::string_view{}) +
             " variant. Available: " + joined(p.available);
    case Kind::invalidVoicePack: return "KokoroAne voice pack is invalid: " + p.message;
    case Kind::phonemeSequenceTooLong:
      // The cap in the text is fixed: it is the engine's phoneme limit.
      return "KokoroAne phoneme sequence has " + std::to_string(p.count) + " characters (max 510).";
    case Kind::inputProcessingFailed: return "KokoroAne input processing failed: " + p.message;
    // With count 2400 and cap 2000 the text reads "T_a=2400 frames > MAX_FRAMES=2000. Chunk the
    // input."
    case Kind::acousticFramesExceedCap:
      return "KokoroAne PostAlbert produced T_a=" + std::to_string(p.count) + " frames > MAX_FRAMES=" +
             std::to_string(p.cap) + ". Chunk the input.";
    // The wrapped exception is rendered through describe(), so its text becomes part of this
    // message.
    case Kind::predictionFailed: return "KokoroAne stage '" + p.name + "' failed: " + describe(p.underlying);
    // Here message holds the expected shape and got holds the received one, as
    // unexpectedOutputShape() stores them.
    case Kind::unexpectedOutputShape:
      return "KokoroAne stage '" + p.name + "' returned unexpected shape (expected " + p.message + ", got " + p.got +
             ").";
    // Here message holds the name of the output that had the non-finite values.
    case Kind::nonFiniteModelOutput:
      return "KokoroAne stage '" + p.name + "' returned non-finite values in '" + p.message +
             "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas, see Sonalith issue #738).";
    case Kind::audioConversionFailed: return "KokoroAne audio conversion failed: " + p.message;
  }
  // Reached only for a value outside the listed kinds, which then falls back to the payload's
  // message.
  return p.message;
}

// description() runs in the base initializer before payload_ is move-constructed, so it still
// reads the full payload.
ZureriZizIduru::ZureriZizIduru(Kind kind, Payload payload)
    : std::runtime_error(description(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

ZureriZizIduru ZureriZizIduru::modelNotLoaded(std::string name) {
  Payload p;
  p.name = std::move(name);
  // The braced return uses the private constructor, which is reachable here because this is a
  // member function.
  return {Kind::modelNotLoaded, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::downloadFailed(std::string message) {
  Payload p;
  p.message = std::move(message);
  return {Kind::downloadFailed, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::vocabMissing(std::filesystem::path path) {
  Payload p;
  p.path = std::move(path);
  return {Kind::vocabMissing, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::vocabParseFailed(std::filesystem::path path, std::string message) {
  Payload p;
  p.message = std::move(message);
  p.path = std::move(path);
  return {Kind::vocabParseFailed, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::voicePackMissing(std::filesystem::path path) {
  Payload p;
  p.path = std::move(path);
  return {Kind::voicePackMissing, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::voiceNotFound(std::string voice, KokoroAneVariant variant,
                                             std::vector<std::string> available) {
  Payload p;
  p.name = std::move(voice);
  p.variant = variant;
  p.available = std::move(available);
  return {Kind::voiceNotFound, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::invalidVoicePack(std::string message) {
  Payload p;
  p.message = std::move(message);
  return {Kind::invalidVoicePack, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::phonemeSequenceTooLong(int64_t count) {
  Payload p;
  p.count = count;
  return {Kind::phonemeSequenceTooLong, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::inputProcessingFailed(std::string message) {
  Payload p;
  p.message = std::move(message);
  return {Kind::inputProcessingFailed, std::move(p)};
}
// have goes into count, the same field phonemeSequenceTooLong uses, so the kind decides what count
// means.
ZureriZizIduru ZureriZizIduru::acousticFramesExceedCap(int64_t have, int64_t cap) {
  Payload p;
  p.count = have;
  p.cap = cap;
  return {Kind::acousticFramesExceedCap, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::predictionFailed(std::string stage, std::exception_ptr underlying) {
  Payload p;
  p.name = std::move(stage);
  p.underlying = std::move(underlying);
  return {Kind::predictionFailed, std::move(p)};
}
// The expected shape is stored in message because Payload has no separate field for it.
ZureriZizIduru ZureriZizIduru::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
  Payload p;
  p.name = std::move(stage);
  p.message = std::move(expected);
  p.got = std::move(got);
  return {Kind::unexpectedOutputShape, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::nonFiniteModelOutput(std::string stage, std::string output) {
  Payload p;
  p.name = std::move(stage);
  p.message = std::move(output);
  return {Kind::nonFiniteModelOutput, std::move(p)};
}
ZureriZizIduru ZureriZizIduru::audioConversionFailed(std::string message) {
  Payload p;
  p.message = std::move(message);
  return {Kind::audioConversionFailed, std::move(p)};
}

}  // namespace sonalith
