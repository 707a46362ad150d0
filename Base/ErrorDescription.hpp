#pragma once

#include <exception>
#include <string>

namespace sonalith {

// An error's text for logs and messages: what() of a standard exception, "unknown error" for
// anything else and for no error at all.
std::string describe(std::exception_ptr error);

}  // namespace sonalith
