#pragma once

#include <string>
#include <string_view>

namespace parlune {

// A coarse sound key of the ASCII letters of a text ('Catherine' and 'Kathryn' both give
// "ktrn"); "X" stands for the sh and ch sounds. Used only to compare spellings.
struct PhoneticKey {
  static std::string of(std::string_view text);
};

}  // namespace parlune
