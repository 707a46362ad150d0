#pragma once

#include <filesystem>

#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// The generated chunked-diarizer test data (tools/make_chunked_diarizer_models.py).
inline std::filesystem::path chunkedDiarizerDataDir() { return testDataDir() / "diarizer"; }
inline std::filesystem::path chunkedDiarizerRepoDir() { return chunkedDiarizerDataDir() / "speaker-diarization"; }

// The generated pair, loaded locally on the processor.
inline sonalith::DiarizerModels generatedDiarizerModels(
    const std::filesystem::path& folder = chunkedDiarizerRepoDir()) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  return sonalith::DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc",
                                        configuration);
}

}  // namespace parlune::testing
