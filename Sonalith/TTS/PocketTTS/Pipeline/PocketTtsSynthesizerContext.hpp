#pragma once

#include <utility>

#include "Base/AppLogger.hpp"

namespace sonalith {
class PocketTtsModelStore;
}

// The synthesizer's operations take no store argument: they find it in a binding their caller
// makes around the call, on the calling thread. Generation threads get their models, keys and
// constants when a stream or session is prepared and never read the binding.
namespace sonalith::PocketTtsSynthesizer {

const AppLogger& logger();

// The store bound on this thread, or nullptr.
PocketTtsModelStore* currentModelStore();
// Throws processingFailed "PocketTtsSynthesizer requires a model store context." when unbound.
PocketTtsModelStore& requireModelStore();

namespace detail {
// Binds a store for its lifetime and restores the previous binding when it ends.
class ModelStoreBinding {
 public:
  explicit ModelStoreBinding(PocketTtsModelStore& store);
  ~ModelStoreBinding();
  ModelStoreBinding(const ModelStoreBinding&) = delete;
  ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

 private:
  PocketTtsModelStore* previous_;
};
}  // namespace detail

// Runs `operation` with `store` bound; the previous binding is back after it returns or throws,
// so bindings nest. The operation's error passes through unchanged.
template <typename Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
  detail::ModelStoreBinding binding(store);
  return std::forward<Operation>(operation)();
}

}  // namespace sonalith::PocketTtsSynthesizer
