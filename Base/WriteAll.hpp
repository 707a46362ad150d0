#pragma once

#include <string_view>

namespace sonalith {

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. False
// when a write fails; errno then tells why.
bool writeAll(int fd, std::string_view bytes);

}  // namespace sonalith
