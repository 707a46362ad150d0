#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonalith/Diarizer/Offline/Core/OfflinePipelineRecords.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// One record of the embedding export file.
struct ExportPayload {
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
  int64_t cluster = -1;

  // Every key required, others ignored; a null number reads as NaN. Throws RecordDecodingError.
  static ExportPayload fromJson(const nlohmann::json& json);
};

// The compact JSON array of the records: values in their own type's shortest form, integral
// values without a fraction, non-finite values as null.
std::string encodeExportPayloads(const std::vector<ExportPayload>& payloads);

// Writes every embedding with its assignment (−1 past the list's end) to `path` atomically; an
// existing file is replaced, a missing folder is not created. Throws the file system's error.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int>& assignments,
                      const std::string& path, const AppLogger& logger);

}  // namespace sonalith
