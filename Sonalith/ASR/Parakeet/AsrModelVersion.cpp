/*
 * Maps each model version to the fixed facts the decoder needs: the blank token ID, the decoder
 * layer count, the encoder width, whether the encoder is fused into the preprocessor, and a case
 * name. Only tdtCtc110m has one decoder layer, a 512-wide encoder and a fused encoder. Any value
 * outside the switches falls back to v3's answers.
 */
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"

namespace sonalith {

int blankId(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return 1024;
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtCtc110m: return 1024;
    case AsrModelVersion::tdtJa: return 3072;
  }
  return 8192;
}

int decoderLayers(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 1 : 2; }

int encoderHiddenSize(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

bool hasFusedEncoder(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m; }

std::string caseName(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::tdtJa: return "tdtJa";
  }
  return "v3";
}

}  // namespace sonalith
