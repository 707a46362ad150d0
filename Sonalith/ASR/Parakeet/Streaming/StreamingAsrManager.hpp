#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Base/PcmBuffer.hpp"

namespace sonalith {

// Receives the transcript accumulated so far. Called on the thread of the decoding call that made
// it, between chunks and with none of the manager's locks held, so it may read the manager and call
// any of its setters (language, prefix, vocabulary, callbacks, reset); a setter takes effect from
// the next chunk decoded. It must not start a decoding call on the manager.
using StreamingTranscriptCallback = std::function<void(const std::string&)>;

// What every live recognizer offers, so callers drive all of them alike: load, then per stretch
// of audio appendAudio + processBufferedAudio, finish at the end of a stream, reset before the
// next one, cleanup when done. Implementations are actors: every operation is safe to call from
// any thread; decoding operations run one at a time.
class StreamingAsrManager {
 public:
  virtual ~StreamingAsrManager() = default;

  virtual std::string displayName() const = 0;
  // Downloads the models into the package's default folder when missing, then loads them.
  virtual void loadModels() = 0;
  // Converts to 16 kHz mono float and buffers; recognizes nothing.
  virtual void appendAudio(const PcmBuffer& buffer) = 0;
  // Recognizes every complete chunk in the buffer, in order; the rest waits.
  virtual void processBufferedAudio() = 0;
  // Recognizes everything still buffered and returns the final transcript.
  virtual std::string finish() = 0;
  // Forgets the audio, tokens and decoder state of the stream; models stay.
  virtual void reset() = 0;
  virtual void cleanup() = 0;
  virtual void setPartialTranscriptCallback(StreamingTranscriptCallback callback) = 0;
  virtual std::string getPartialTranscript() const = 0;
};

class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  virtual std::vector<int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  virtual std::vector<int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonalith
