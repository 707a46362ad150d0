#pragma once

#include <set>
#include <string>

#include "Parlune/Insertion/InsertionServices.hpp"

namespace parlune {

// Whether keyboard focus rests in a text field.
enum class FocusedElement { textField, noTextField, undetermined };

struct FocusClassifier {
  static const std::set<std::string>& textRoles();
  static const std::set<std::string>& nonTextRoles();

  // The element that has keyboard focus now. Main thread.
  static FocusedElement current(const InsertionServices& services);
};

}  // namespace parlune
