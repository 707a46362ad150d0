#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

namespace sonalith {

class AudioMelSpectrogram;

// One chunk's window of mel frames as the model store takes it: `features` zero-filled to
// chunkMelFrames × melFeatures, `length` valid frames, of which the first leftOffset and the
// last rightOffset are context.
struct Nemotron3Chunk {
  std::vector<float> features;
  int64_t length = 0;
  int64_t leftOffset = 0;
  int64_t rightOffset = 0;
};

// The streaming front end: mel frames computed once, incrementally, as audio arrives, with
// pre-emphasis running across the pieces; keeps only the audio and frames later chunks need.
class Nemotron3StreamingFrontend {
 public:
  explicit Nemotron3StreamingFrontend(Nemotron3Config config);

  void append(std::span<const float> samples);
  void reset();
  // The next chunk whose look-ahead has arrived (with `final`, whatever is left), or none.
  std::optional<Nemotron3Chunk> nextChunk(bool final);
  // The same without moving on; commitChunk() then moves past the chunk peekChunk gave.
  std::optional<Nemotron3Chunk> peekChunk(bool final);
  void commitChunk();

  int64_t samplesReceived() const { return samplesReceived_; }
  int64_t melFramesComputed() const { return melFramesComputed_; }
  int64_t nextCoreMel() const { return nextCoreMel_; }
  // What is held, for the bounded-memory checks.
  size_t bufferedSamples() const { return audio_.size(); }
  size_t bufferedMelFrames() const { return melCache_.size() / static_cast<size_t>(Nemotron3Config::melFeatures); }

  // The front end's spectrogram settings; `preemph` 0 for the stream, 0.97 for whole recordings.
  static std::unique_ptr<AudioMelSpectrogram> makeSpectrogram(float preemph);
  static constexpr float preemph = 0.97f;

 private:
  void computeMel(bool final);
  std::optional<Nemotron3Chunk> chunk(bool final, int64_t& coreEnd) const;

  Nemotron3Config config_;
  std::shared_ptr<AudioMelSpectrogram> mel_;
  std::vector<float> audio_;
  int64_t audioStart_ = 0;
  int64_t samplesReceived_ = 0;
  std::vector<float> melCache_;
  int64_t melCacheStart_ = 0;
  int64_t melFramesComputed_ = 0;
  int64_t nextCoreMel_ = 0;
  std::optional<int64_t> peekedCoreEnd_;
};

// The whole-recording counterpart over a finished mel sequence.
class Nemotron3FeatureLoader {
 public:
  Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq, int64_t featLength,
                         int64_t featSeqLength);
  std::optional<Nemotron3Chunk> next();
  // First mel frame of the next core.
  int64_t startFeat() const { return startFeat_; }

  const int64_t lcMel, rcMel, coreMel, melFeatures, capacityMel;

 private:
  std::span<const float> featSeq_;
  int64_t featLength_;
  int64_t featSeqLength_;
  int64_t startFeat_ = 0;
};

}  // namespace sonalith
