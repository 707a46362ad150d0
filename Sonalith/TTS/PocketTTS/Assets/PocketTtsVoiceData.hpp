#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonalith {

// A voice stored as a precomputed transformer key-value cache.
struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    std::vector<float> cache;  // [2, 1, S, 16, 64] row-major: keys, then values
    int64_t offset = 0;        // where generation continues after the voice
  };
  std::vector<LayerCache> layers;  // layer 0 first
  int64_t cacheSeqLen = 0;         // S
};

// One voice: conditioning rows of a cloned voice, or the cache snapshot of a stock voice.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;  // promptLength rows of 1024 values
  int promptLength = 0;
  std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

}  // namespace sonalith
