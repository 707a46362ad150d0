#pragma once

#include <string>

namespace sonalith {

// The Parakeet TDT model families the package can run, with the facts the decoder needs.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
bool hasFusedEncoder(AsrModelVersion version);
// The case name ("v2", "v3", "tdtCtc110m", "tdtJa").
std::string caseName(AsrModelVersion version);

}  // namespace sonalith
