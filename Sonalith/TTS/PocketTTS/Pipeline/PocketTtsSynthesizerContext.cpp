/*
 * Keeps one model-store pointer per thread. A binding saves the current pointer, installs its own
 * and puts the saved one back when it is destroyed, so nested bindings unwind in order.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"

#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonalith::PocketTtsSynthesizer {

namespace {
// Null until a binding on this thread sets it; other threads never see this thread's value.
thread_local PocketTtsModelStore* boundStore = nullptr;
}

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

PocketTtsModelStore* currentModelStore() { return boundStore; }

PocketTtsModelStore& requireModelStore() {
  if (!boundStore)
    throw PocketTTSError(PocketTTSError::Kind::processingFailed, "PocketTtsSynthesizer requires a model store context.");
  return *boundStore;
}

namespace detail {
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) { boundStore = &store; }
ModelStoreBinding::~ModelStoreBinding() { boundStore = previous_; }
}  // namespace detail

}  // namespace sonalith::PocketTtsSynthesizer
