/*
 * Runs the Mimi decoder frame by frame with streaming state carried between calls.
 * loadMimiInitialState builds one tensor per discovered state input, filling it from a file when a
 * matching one exists. runMimiDecoder feeds one latent frame plus the mapped state tensors,
 * returns the frame's audio samples and replaces each state tensor with its paired output. The
 * same MimiState must therefore be passed to consecutive calls.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"

#include <cstring>
#include <fstream>
#include <system_error>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"

namespace sonalith::PocketTtsSynthesizer {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw PocketTTSError(PocketTTSError::Kind::processingFailed, message);
}

}  // namespace

// Each tensor is filled from "<name>.bin" only when that path is a regular file whose size is
// exactly count*4 bytes; for example, a [1, 4, 8] tensor needs a 128-byte file. A missing file or
// a file of the wrong size silently leaves the tensor as constructed.
MimiState loadMimiInitialState(const std::filesystem::path& languageFolder, const PocketTtsMimiKeys& mimiKeys) {
  const auto folder = languageFolder / "constants_bin" / "mimi_init_state";
  MimiState state;
  for (const auto& [name, shape] : mimiKeys.stateShapes) {
    platform::MultiArray tensor(shape, platform::MultiArrayDataType::Float32);
    const auto bytes = static_cast<std::uintmax_t>(tensor.count()) * sizeof(float);
    std::error_code ec;
    const auto file = folder / (name + ".bin");
    // An error from is_regular_file is treated as the file being absent. A later file_size error
    // throws.
    if (bytes > 0 && std::filesystem::is_regular_file(file, ec)) {
      const auto size = std::filesystem::file_size(file, ec);
      if (ec) throw std::filesystem::filesystem_error("Cannot read Mimi state file", file, ec);
      if (size == bytes) {
        std::ifstream in(file, std::ios::binary);
        if (!in.read(static_cast<char*>(tensor.dataPointer()), static_cast<std::streamsize>(bytes)))
          throw std::filesystem::filesystem_error("Cannot read Mimi state file", file,
                                                  std::make_error_code(std::errc::io_error));
      }
    }
    state.tensors[name] = tensor;
  }
  return state;
}

std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
  constexpr int kLatent = PocketTtsConstants::latentDim;
  // At least latentDim values are required, and only the first latentDim are sent.
  if (latent.size() < kLatent)
    fail("Mimi latent has " + std::to_string(latent.size()) + " values, expected " + std::to_string(kLatent));
  platform::DictionaryFeatureProvider inputs;
  inputs.set("latent", floatArray({1, kLatent}, latent.first(kLatent)));
  // Every mapped state input must already be in the state, or the call throws before the model
  // runs.
  for (const auto& pair : mimiKeys.stateMapping) {
    auto found = state.tensors.find(pair.input);
    if (found == state.tensors.end()) fail("Mimi state missing tensor '" + pair.input + "'");
    inputs.set(pair.input, found->second);
  }
  const auto output = model.prediction(inputs);
  const auto audio = output.multiArray(mimiKeys.audioOutput);
  if (!audio) fail("Missing Mimi audio output");
  auto samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame, "mimi_decoder", mimiKeys.audioOutput);
  // Audio is read first, then each input's tensor is replaced by its paired output for the next
  // frame.
  for (const auto& pair : mimiKeys.stateMapping) {
    auto next = output.multiArray(pair.output);
    if (!next) fail("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
    state.tensors[pair.input] = std::move(*next);
  }
  return samples;
}

}  // namespace sonalith::PocketTtsSynthesizer
