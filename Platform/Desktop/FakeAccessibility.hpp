#pragma once

#include <map>

#include "Platform/Desktop/Accessibility.hpp"

namespace platform {

// An element whose answers tests set; absent fields make the read fail. `reads` counts every read,
// so tests can check how far a search went.
class FakeAccessibleElement final : public AccessibleElement, public std::enable_shared_from_this<FakeAccessibleElement> {
 public:
  std::optional<std::int32_t> pid;
  std::optional<std::string> roleName;
  AccessibleElementPtr focused;
  AccessibleElementPtr window;
  std::weak_ptr<AccessibleElement> parentElement;
  std::optional<std::vector<AccessibleElementPtr>> childElements;
  std::optional<std::string> text;
  std::optional<std::int64_t> reportedLength;  // overrides the length of `text`
  std::optional<TextRange> selection;
  std::optional<bool> selectionSettable;
  std::optional<std::string> documentURL;
  std::optional<std::string> pageURL;
  std::optional<bool> manualAccessibility;
  int reads = 0;
  int valueReads = 0;

  std::optional<std::int32_t> processID() override { return pid; }
  std::optional<std::string> role() override {
    ++reads;
    return roleName;
  }
  AccessibleElementPtr focusedElement() override { return focused; }
  AccessibleElementPtr focusedWindow() override { return window; }
  AccessibleElementPtr parent() override { return parentElement.lock(); }
  std::optional<std::vector<AccessibleElementPtr>> children() override { return childElements; }
  std::optional<std::int64_t> valueLength() override;
  std::optional<std::string> value() override {
    ++valueReads;
    return text;
  }
  std::optional<TextRange> selectedTextRange() override { return selection; }
  std::optional<bool> isSelectedTextRangeSettable() override { return selectionSettable; }
  std::optional<std::string> document() override { return documentURL; }
  std::optional<std::string> url() override { return pageURL; }
  bool setManualAccessibility(bool on) override {
    manualAccessibility = on;
    return true;
  }

  // Makes `child` a child of this element (and this its parent); returns the child.
  std::shared_ptr<FakeAccessibleElement> add(std::shared_ptr<FakeAccessibleElement> child);
};

class FakeAccessibility final : public Accessibility {
 public:
  std::map<std::int32_t, std::shared_ptr<FakeAccessibleElement>> applications;
  std::shared_ptr<FakeAccessibleElement> systemWide = std::make_shared<FakeAccessibleElement>();
  bool available = true;
  bool observable = true;

  bool isAvailable() const override { return available; }
  AccessibleElementPtr applicationElement(std::int32_t processID) override;
  AccessibleElementPtr systemWideElement() override { return systemWide; }
  std::unique_ptr<ChangeSubscription> observeChanges(const AccessibleElementPtr& element,
                                                     std::function<void()> onChange) override;

  // Runs the change actions of every live subscription on the element.
  void notifyChanged(const AccessibleElementPtr& element);
  int activeSubscriptions() const;

 private:
  struct Subscription;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace platform
