#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace platform {
class Model;
}

namespace sonalith::PocketTtsSynthesizer {

// The streaming codec decoder's carried state, by state input name. Arrays are shared handles
// that each call replaces with the model's outputs.
struct MimiState {
  std::map<std::string, platform::MultiArray> tensors;
};

// Zeros of the discovered shapes, overwritten by "constants_bin/mimi_init_state/<name>.bin"
// where such a file holds exactly the tensor's bytes.
MimiState loadMimiInitialState(const std::filesystem::path& languageFolder, const PocketTtsMimiKeys& mimiKeys);

// One frame: a 32-value latent → 1920 samples; the state moves to the frame's outputs.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys);

}  // namespace sonalith::PocketTtsSynthesizer
