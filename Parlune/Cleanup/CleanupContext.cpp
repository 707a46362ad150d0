/*
 * Turns a cleanup context into the text the local model reads: rawValue gives each enum's word,
 * and header builds at most two bracketed lines from format, tone and vocabulary.
 */
#include "Parlune/Cleanup/CleanupContext.hpp"

namespace parlune {

std::string rawValue(CleanupContext::Format format) {
  switch (format) {
    case CleanupContext::Format::message: return "message";
    case CleanupContext::Format::email: return "email";
    case CleanupContext::Format::notes: return "notes";
    case CleanupContext::Format::general: break;
  }
  return "general";
}

std::string rawValue(CleanupContext::Tone tone) { return tone == CleanupContext::Tone::formal ? "formal" : "casual"; }

std::optional<std::string> CleanupContext::header() const {
  std::string firstLine;
  if (format != Format::general) firstLine = "[format: " + rawValue(format) + "]";
  // With format general and tone formal the line is just "[tone: formal]", with no leading blank.
  if (tone == Tone::formal) firstLine += (firstLine.empty() ? "" : " ") + std::string("[tone: formal]");

  std::string vocabLine;
  if (!vocab.empty()) {
    vocabLine = "[vocab: ";
    for (size_t i = 0; i < vocab.size(); ++i) vocabLine += (i ? "; " : "") + vocab[i];
    vocabLine += "]";
  }

  if (firstLine.empty() && vocabLine.empty()) return std::nullopt;
  if (firstLine.empty()) return vocabLine;
  if (vocabLine.empty()) return firstLine;
  // Example: notes, casual, vocab {"kubectl", "gRPC"} gives "[format: notes]", a line feed, then
  // "[vocab: kubectl; gRPC]".
  return firstLine + "\n" + vocabLine;
}

}  // namespace parlune
