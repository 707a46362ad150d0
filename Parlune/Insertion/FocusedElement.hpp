#pragma once

#include <set>
#include <string>

#include "Parlune/Insertion/InsertionServices.hpp"

namespace parlune {

// Whether keyboard focus rests in a text field.
class FocusedElement {
 public:
  enum Value { textField, noTextField, undetermined };

  static const std::set<std::string>& textRoles();
  static const std::set<std::string>& nonTextRoles();

  // The element that has keyboard focus now. Main thread.
  static Value current(const InsertionServices& services);
};

}  // namespace parlune
