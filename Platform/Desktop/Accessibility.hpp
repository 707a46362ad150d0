#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A range of text in UTF-16 units.
struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

class AccessibleElement;
using AccessibleElementPtr = std::shared_ptr<AccessibleElement>;

// Role names, in one vocabulary whatever the backend reports.
namespace roles {
inline constexpr const char* textField = "AXTextField";
inline constexpr const char* textArea = "AXTextArea";
inline constexpr const char* comboBox = "AXComboBox";
inline constexpr const char* searchField = "AXSearchField";
// A text field whose contents are secret; its value is never handed out.
inline constexpr const char* secureTextField = "AXSecureTextField";
inline constexpr const char* webArea = "AXWebArea";
inline constexpr const char* window = "AXWindow";
inline constexpr const char* application = "AXApplication";
inline constexpr const char* unknown = "AXUnknown";
}  // namespace roles

// One element of another application's user interface. Every read may fail (nothing comes back)
// and is bounded by the backend's messaging timeout of 0.25 s.
class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;

  virtual std::optional<std::int32_t> processID() = 0;
  virtual std::optional<std::string> role() = 0;
  // Of an application or the system-wide element: the element with keyboard focus.
  virtual AccessibleElementPtr focusedElement() = 0;
  // Of an application: its focused (active) window.
  virtual AccessibleElementPtr focusedWindow() = 0;
  virtual AccessibleElementPtr parent() = 0;
  virtual std::optional<std::vector<AccessibleElementPtr>> children() = 0;
  // Length of the text value in UTF-16 units, read without copying the text where possible.
  virtual std::optional<std::int64_t> valueLength() = 0;
  virtual std::optional<std::string> value() = 0;
  virtual std::optional<TextRange> selectedTextRange() = 0;
  virtual std::optional<bool> isSelectedTextRangeSettable() = 0;
  // Of a window: the address of the document it shows.
  virtual std::optional<std::string> document() = 0;
  // Of a web area: the address of its page.
  virtual std::optional<std::string> url() = 0;
  // Asks a browser to expose its page tree to assistive programs.
  virtual bool setManualAccessibility(bool on) = 0;
};

// Stops notifications when stopped or destroyed.
class ChangeSubscription {
 public:
  virtual ~ChangeSubscription() = default;
  virtual void stop() = 0;
};

// Access to other applications' user interfaces.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // False when no accessibility service can be reached; every element is then absent.
  virtual bool isAvailable() const = 0;
  virtual AccessibleElementPtr applicationElement(std::int32_t processID) = 0;
  virtual AccessibleElementPtr systemWideElement() = 0;
  // Calls onChange on the main thread whenever the element's text value or its selection changes;
  // nothing when the element cannot be observed.
  virtual std::unique_ptr<ChangeSubscription> observeChanges(const AccessibleElementPtr& element,
                                                             std::function<void()> onChange) = 0;
};

}  // namespace platform
