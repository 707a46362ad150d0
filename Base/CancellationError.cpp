/*
 * Follows an error through the chain of errors it wraps, rethrowing each to learn its type, until
 * a cancellation is found or the chain ends.
 */
#include "Base/CancellationError.hpp"

#include <set>

namespace sonalith {

bool isCancellation(std::exception_ptr error) {
  std::set<const void*> visited;
  while (error) {
    try {
      std::rethrow_exception(error);
    } catch (const CancellationError&) {
      return true;
    } catch (const ErrorLink& e) {
      if (e.reportsCancellation()) return true;
      // Links are remembered by address, so a chain that returns to one already seen ends the
      // walk.
      if (!visited.insert(&e).second) return false;
      error = e.underlying();
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace sonalith
