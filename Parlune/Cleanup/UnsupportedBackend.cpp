/*
 * Passes text through unchanged: `chunks` answers with the whole text as its only chunk, and
 * `clean` answers with the chunk it was given, both before returning; instructions and context are
 * ignored.
 */
#include "Parlune/Cleanup/UnsupportedBackend.hpp"

namespace parlune {

UnsupportedBackend::UnsupportedBackend(std::string reason) : reason_(std::move(reason)) {}

void UnsupportedBackend::chunks(const std::string& text, const std::string&, ChunksCompletion done) {
  done({text});
}

void UnsupportedBackend::clean(const std::string& chunk, const std::string&, const CleanupContext&,
                               CleanCompletion done) {
  done(chunk);
}

}  // namespace parlune
