/*
 * Turns a stored exception into text by rethrowing it and catching std::exception, with a fixed
 * fallback.
 */
#include "Base/ErrorDescription.hpp"

namespace sonalith {

std::string describe(std::exception_ptr error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace sonalith
