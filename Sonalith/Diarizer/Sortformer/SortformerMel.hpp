#pragma once

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// The Sortformer front end, the same for the stream, the whole-recording loader and the offline
// model: 128 bands, 512-point DFT, 25 ms windows every 10 ms, pre-emphasis 0.97, a 2^-24 floor
// added, symmetric Hann window. These are the front end's defaults; the name says they are chosen.
inline AudioMelSpectrogram::Options sortformerMelOptions() { return AudioMelSpectrogram::Options{}; }

}  // namespace sonalith
