/*
 * Decides whether an error means cancellation by walking its chain of linked causes. A
 * cancellation error or a model error with the cancelled code ends the walk; any other exception
 * ends it with false.
 */
#include "Sonalith/Shared/CancellationError.hpp"

#include <set>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace sonalith {

bool isCancellation(std::exception_ptr error) {
  std::set<const void*> visited;
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const CancellationError&) {
      return true;
    } catch (const platform::ModelError& e) {
      return e.code() == platform::ModelError::Code::cancelled;
    } catch (const ErrorLink& e) {
      if (e.reportsCancellation()) return true;
      // Remembering each link stops a cycle of links from looping forever.
      if (!visited.insert(&e).second) return false;
      error = e.underlying();
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace sonalith
