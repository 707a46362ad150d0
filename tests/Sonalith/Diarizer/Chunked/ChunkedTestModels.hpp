#pragma once

#include <filesystem>
#include <string>

#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"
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

// The message of the DiarizerError that `f` throws, or "no DiarizerError".
template <class F>
std::string diarizerFailure(F&& f) {
  try {
    f();
  } catch (const sonalith::DiarizerError& e) {
    return e.what();
  }
  return "no DiarizerError";
}

}  // namespace parlune::testing
