/*
 * Creates the one shared ONNX Runtime environment on first call, logging warnings and above.
 */
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"

#include <onnxruntime_cxx_api.h>

namespace platform {

Ort::Env& ortEnvironment() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "sonalith");
  return env;
}

}  // namespace platform
