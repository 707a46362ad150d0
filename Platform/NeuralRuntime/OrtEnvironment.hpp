#pragma once

namespace Ort {
struct Env;
}

namespace platform {

// The one ONNX Runtime environment of the process. ONNX Runtime allows only one,
// and making it is not free, so every session shares it.
Ort::Env& ortEnvironment();

}  // namespace platform
