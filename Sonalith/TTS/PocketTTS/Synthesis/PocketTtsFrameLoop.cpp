/*
 * Drives one chunk's model steps within the KV cache's remaining room and the text's frame
 * estimate, delivering frames until a fixed tail after the first end-of-speech logit, and draws
 * seeds from the kernel when none is given.
 */
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameLoop.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"

namespace sonalith::PocketTtsSynthesizer {

void runChunkLoop(const ChunkLoop& loop) {
  const int64_t room = std::max<int64_t>(0, PocketTtsConstants::kvCacheMaxLen - loop.position);
  // Example: 100 positions left and an estimate of 60 give a budget of 60, and running out of it
  // is not an error.
  const int64_t budget = std::min<int64_t>(room, loop.estimate);
  const int64_t tail = loop.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  std::optional<int64_t> eos;
  for (int64_t s = 0; s < budget; ++s) {
    if (loop.stopped()) return;
    const float logit = loop.advance();
    if (!eos && logit > PocketTtsConstants::eosThreshold) {
      eos = s;
      (loop.log ? *loop.log : logger()).info(loop.eosLogPrefix + " EOS at step " + std::to_string(s));
    }
    // The break comes before emit, so exactly tail frames, counting from the EOS step, are
    // delivered.
    if (eos && s >= *eos + tail) break;
    loop.emit(static_cast<int>(s));
  }
  if (loop.stopped()) return;
  // Throws only when the cache room set the budget and the tail did not fit within it.
  if (budget == room && (!eos || room < *eos + tail))
    throw PocketTTSError(PocketTTSError::Kind::processingFailed,
                         "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended "
                         "at position " + std::to_string(loop.position) + ", capacity " +
                             std::to_string(PocketTtsConstants::kvCacheMaxLen));
}

uint64_t seedOrRandom(const std::optional<uint64_t>& seed) {
  if (seed) return *seed;
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n < 0) {
      // Retries after a signal; short reads are summed in got.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return value;
}

}  // namespace sonalith::PocketTtsSynthesizer
