/*
 * Each helper places arrays its caller has already built into a dictionary provider under fixed
 * input names. No shapes or types are checked, so the names and arrays must match the model's
 * inputs.
 */
#pragma once

// The inputs of the three unified models, by their feature names.
#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

// transcribeWindow passes the Float32 mel array and the Int32 valid-frame count from
// UnifiedMelExtractor::features.
inline platform::DictionaryFeatureProvider unifiedEncoderFeatures(const platform::MultiArray& mel,
                                                                  const platform::MultiArray& melLength) {
  platform::DictionaryFeatureProvider p;
  p.set("mel", mel);
  p.set("mel_length", melLength);
  return p;
}

// Sets the targets and their length alongside the incoming h and c state arrays, each under its
// own name.
inline platform::DictionaryFeatureProvider unifiedDecoderFeatures(const platform::MultiArray& targets,
                                                                  const platform::MultiArray& targetLength,
                                                                  const platform::MultiArray& hIn,
                                                                  const platform::MultiArray& cIn) {
  platform::DictionaryFeatureProvider p;
  p.set("targets", targets);
  p.set("target_length", targetLength);
  p.set("h_in", hIn);
  p.set("c_in", cIn);
  return p;
}

// Only sets the two step arrays by name; their contents are chosen by the caller.
inline platform::DictionaryFeatureProvider unifiedJointDecisionFeatures(const platform::MultiArray& encoderStep,
                                                                        const platform::MultiArray& decoderStep) {
  platform::DictionaryFeatureProvider p;
  p.set("encoder_step", encoderStep);
  p.set("decoder_step", decoderStep);
  return p;
}

}  // namespace sonalith
