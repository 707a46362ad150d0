#pragma once

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// The Sortformer front end, the same for the stream, the whole-recording loader and the offline
// model: 128 bands, 512-point DFT, 25 ms windows every 10 ms, pre-emphasis, symmetric Hann window.
inline AudioMelSpectrogram::Options sortformerMelOptions() {
  AudioMelSpectrogram::Options o;
  o.sampleRate = 16000;
  o.nMels = 128;
  o.nFFT = 512;
  o.hopLength = 160;
  o.winLength = 400;
  o.preemph = 0.97f;
  o.padTo = 1;
  o.logFloor = 5.9604645e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  return o;
}

}  // namespace sonalith
