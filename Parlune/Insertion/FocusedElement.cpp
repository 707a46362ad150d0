/*
 * Classifies the system's focused element as a text field, as no text field, or as undetermined,
 * so callers know whether typed text has somewhere to go. When this process is itself in front,
 * its own callback answers instead of accessibility. Otherwise the focused element's role is
 * checked against two fixed role sets, with a settable selection range also counting as text.
 */
#include "Parlune/Insertion/FocusedElement.hpp"

namespace parlune {

const std::set<std::string>& FocusedElement::textRoles() {
  static const std::set<std::string> roles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
  return roles;
}

const std::set<std::string>& FocusedElement::nonTextRoles() {
  static const std::set<std::string> roles = {
      "AXButton", "AXCheckBox", "AXRadioButton", "AXPopUpButton", "AXMenuButton", "AXMenuItem",
      "AXDisclosureTriangle", "AXSlider", "AXList", "AXOutline", "AXTable", "AXRow",
      "AXBrowser", "AXImage", "AXStaticText", "AXTabGroup", "AXToolbar", "AXLink"};
  return roles;
}

FocusedElement::Value FocusedElement::current(const InsertionServices& services) {
  if (services.workspace) {
    auto front = services.workspace->frontmostApplication();
    // An ownProcessID of 0 means the process is unknown, and the check is skipped. A missing
    // ownFocusTakesText callback counts as no text field.
    if (front && services.ownProcessID != 0 && front->processID == services.ownProcessID)
      return services.ownFocusTakesText && services.ownFocusTakesText() ? FocusedElement::textField
                                                                        : FocusedElement::noTextField;
  }
  if (!services.accessibility) return FocusedElement::undetermined;
  auto systemWide = services.accessibility->systemWideElement();
  if (!systemWide) return FocusedElement::undetermined;
  auto focused = systemWide->focusedElement();
  if (!focused) return FocusedElement::undetermined;
  auto role = focused->role();
  if (!role) return FocusedElement::undetermined;
  if (textRoles().count(*role)) return FocusedElement::textField;
  // Checked before the non-text roles, so an element in one of those roles whose selection range
  // can be set still counts as a text field.
  if (focused->isSelectedTextRangeSettable() == true) return FocusedElement::textField;
  if (nonTextRoles().count(*role)) return FocusedElement::noTextField;
  // A known role found in neither set stays undetermined rather than guessed.
  return FocusedElement::undetermined;
}

}  // namespace parlune
