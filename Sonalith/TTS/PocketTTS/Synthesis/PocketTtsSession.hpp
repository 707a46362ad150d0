#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "Base/AppLogger.hpp"
#include "Base/Channel.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFlowDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameStream.hpp"

namespace sonalith {
struct PocketTtsConstantsBundle;

// Incremental synthesis: texts arrive over time through enqueue(), every non-blank text is one
// utterance, and all audio comes out of one frame stream. The codec state and the noise generator
// run on across chunks and utterances. One thread runs the generation loop; the input and output
// are channels, so nothing here holds a lock across a model call. Dropping the session acts as
// finish(): what is queued is still spoken, then the thread is joined.
class PocketTtsSession {
 public:
  using ModelPtr = std::shared_ptr<const platform::Model>;

  // The key-value-cache form (placements gpu and ane).
  struct KVParts {
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    ModelPtr condModel;
    ModelPtr condPrefillModel;
    bool useCondPrefill = false;
    ModelPtr stepModel;
    ModelPtr flowModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
  };
  // The stateful form (placement aneState).
  struct StateParts {
    PocketTtsStateModels stateModels;
    PocketTtsVoiceData voiceData;
  };
  // What both forms share.
  struct Common {
    PocketTtsSynthesizer::MimiState mimiState;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    ModelPtr mimiModel;
    PocketTtsMimiKeys mimiKeys;
    platform::MultiArray bosEmb;
    float temperature = 0;
    uint64_t seed = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = 0;
  };

  // Built and started; fail only when the chunk limit leaves no room after the voice.
  static std::shared_ptr<PocketTtsSession> start(KVParts kv, Common common);
  static std::shared_ptr<PocketTtsSession> start(StateParts state, Common common);

  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // Queues one utterance; dropped once the input is closed.
  void enqueue(std::string text);
  // Closes the input; what is queued is still spoken, then frames ends.
  void finish();
  // Stops at the next check point and returns once the loop has ended.
  void cancel();

  // The one output stream; its cancel() (or a consumer that leaves) cancels the session.
  PocketTtsFrameStream& frames() { return frames_; }
  // The same channel, keeping `owner` alive as long as the stream.
  PocketTtsFrameStream framesOwning(std::shared_ptr<void> owner);

  int maxTokensPerChunk() const { return maxTokensPerChunk_; }
  int64_t voiceCachePosition() const { return voiceCachePosition_; }
  bool useCondPrefill() const { return kv_ && kv_->useCondPrefill; }
  bool isStateful() const { return state_.has_value(); }

 private:
  PocketTtsSession(std::optional<KVParts> kv, std::optional<StateParts> state, Common common, int64_t voicePosition);
  void run(std::stop_token stop);
  bool stopped() const;
  void requestStop();
  void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount, int utterance);
  void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                             int utterance);
  PocketTtsStateEngine& stateEngine();
  const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
  void deliver(std::vector<float> samples, int frameIndex, int chunkIndex, int chunkCount, int utterance);

  AppLogger logger_{"PocketTtsSession"};
  std::shared_ptr<Channel<PocketTtsSynthesizer::AudioFrame>> frameChannel_;
  std::shared_ptr<Channel<std::string>> textChannel_;
  std::stop_source stopSource_;
  PocketTtsFrameStream frames_;
  std::optional<KVParts> kv_;
  std::optional<StateParts> state_;
  Common common_;
  int maxTokensPerChunk_ = 0;
  int64_t voiceCachePosition_ = 0;
  SeededRNG rng_;
  std::unique_ptr<PocketTtsStateEngine> stateEngine_;
  std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
  std::jthread thread_;
};

}  // namespace sonalith
