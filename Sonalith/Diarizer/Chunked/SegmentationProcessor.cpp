/*
 * Turns one audio chunk into 0/1 activity of three local speakers per frame. getSegments copies
 * the chunk into an aligned model input and runs the segmentation model. readFrameScores then
 * reads the "segments" scores into a frames × classes FrameRows, and powersetConversion expands
 * each frame's best class through the powerset table. The prediction output is returned together
 * with the binarized rows.
 */
#include "Sonalith/Diarizer/Chunked/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Sonalith/Shared/DiarizerError.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace sonalith {

namespace {

// Row c belongs to class c. Class 0 is silence, classes 1 to 3 are one speaker each, and classes 4
// to 6 are two speakers at once. For example, a frame whose best class is 5 makes speakers 0 and 2
// active and speaker 1 silent.
constexpr std::array<std::array<float, 3>, 7> powerset{{
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1},
}};

}  // namespace

SegmentationProcessor::SegmentationProcessor() : logger_("Segmentation") {}

FrameRows readFrameScores(const platform::MultiArray& array, const std::string& feature) {
  const auto& shape = array.shape();
  if (shape.size() != 3) {
    throw DiarizerError::processingFailed("\"" + feature + "\" has " + std::to_string(shape.size()) +
                                          " dimensions, expected 3 (batch, frames, classes)");
  }
  // Only batch entry 0 is read below. A class count of zero passes this check and yields rows of
  // width 0.
  if (shape[0] < 1 || shape[1] < 1) throw DiarizerError::processingFailed("\"" + feature + "\" has no frame");
  FrameRows scores(shape[1], shape[2]);
  const auto& strides = array.strides();
  if (array.dataType() == platform::MultiArrayDataType::Float32) {
    const float* base = array.data<float>();
    for (int64_t f = 0; f < scores.rows; ++f) {
      auto row = scores.row(f);
      const float* source = base + f * strides[1];
      // A class stride of 1 means the row lies contiguous in memory, so it is copied as one block;
      // otherwise each class is gathered by its stride.
      if (strides[2] == 1) {
        std::memcpy(row.data(), source, row.size_bytes());
      } else {
        for (int64_t c = 0; c < scores.width; ++c) row[static_cast<std::size_t>(c)] = source[c * strides[2]];
      }
    }
  } else {
    for (int64_t f = 0; f < scores.rows; ++f) {
      for (int64_t c = 0; c < scores.width; ++c) {
        const std::array<int64_t, 3> index{0, f, c};
        scores.row(f)[static_cast<std::size_t>(c)] = static_cast<float>(array.valueAt(index));
      }
    }
  }
  return scores;
}

FrameRows SegmentationProcessor::powersetConversion(const FrameRows& scores) {
  FrameRows binarized(scores.rows, localSpeakers);
  for (int64_t f = 0; f < scores.rows; ++f) {
    const auto row = scores.row(f);
    std::size_t best = 0;
    for (std::size_t c = 1; c < row.size(); ++c) {
      // The strict comparison keeps the earliest class on ties, so scores [0.1, 0.4, 0.4] pick
      // class 1.
      if (row[c] > row[best]) best = c;
    }
    std::copy(powerset[best].begin(), powerset[best].end(), binarized.row(f).begin());
  }
  return binarized;
}

SegmentationProcessor::Segments SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                   const platform::Model& segmentationModel,
                                                                   int64_t chunkSize) {
  auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, platform::MultiArrayDataType::Float32);
  // A negative chunkSize copies nothing. With chunkSize 160000 and 100000 samples, only those
  // 100000 are copied, and any audio beyond chunkSize is ignored.
  const auto copied = std::min<std::size_t>(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 0)), audioChunk.size());
  std::memcpy(input.data<float>(), audioChunk.data(), copied * sizeof(float));

  const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::FeatureValue(input)}});
  auto output = segmentationModel.prediction(provider);
  const auto segments = output.multiArray("segments");
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  const auto scores = readFrameScores(*segments, "segments");
  // Class indices above 6 would read past the powerset table, so wider scores are refused before
  // conversion.
  if (scores.width > powersetClasses) {
    throw DiarizerError::processingFailed("\"segments\" has " + std::to_string(scores.width) +
                                          " classes, the powerset table has 7");
  }
  return Segments{powersetConversion(scores), std::move(output)};
}

}  // namespace sonalith
