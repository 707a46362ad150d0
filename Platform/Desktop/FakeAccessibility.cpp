#include "Platform/Desktop/FakeAccessibility.hpp"

#include <algorithm>
#include <utility>

#include "Base/TextUnits.hpp"

namespace platform {

std::optional<std::int64_t> FakeAccessibleElement::valueLength() {
  if (reportedLength) return reportedLength;
  if (!text) return std::nullopt;
  return static_cast<std::int64_t>(sonalith::utf16Length(*text));
}

std::shared_ptr<FakeAccessibleElement> FakeAccessibleElement::add(std::shared_ptr<FakeAccessibleElement> child) {
  if (!childElements) childElements.emplace();
  childElements->push_back(child);
  child->parentElement = shared_from_this();
  return child;
}

struct FakeAccessibility::Subscription {
  AccessibleElementPtr element;
  std::function<void()> onChange;
  bool active = true;
};

namespace {
class FakeSubscription final : public ChangeSubscription {
 public:
  explicit FakeSubscription(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~FakeSubscription() override { stop(); }
  void stop() override {
    if (stop_) std::exchange(stop_, nullptr)();
  }

 private:
  std::function<void()> stop_;
};
}  // namespace

AccessibleElementPtr FakeAccessibility::applicationElement(std::int32_t processID) {
  if (!available) return nullptr;
  auto it = applications.find(processID);
  return it == applications.end() ? nullptr : it->second;
}

std::unique_ptr<ChangeSubscription> FakeAccessibility::observeChanges(const AccessibleElementPtr& element,
                                                                      std::function<void()> onChange) {
  if (!available || !observable || !element) return nullptr;
  auto subscription = std::make_shared<Subscription>(Subscription{element, std::move(onChange)});
  subscriptions_.push_back(subscription);
  return std::make_unique<FakeSubscription>([subscription] { subscription->active = false; });
}

void FakeAccessibility::notifyChanged(const AccessibleElementPtr& element) {
  auto current = subscriptions_;
  for (const auto& s : current)
    if (s->active && s->element == element) s->onChange();
}

int FakeAccessibility::activeSubscriptions() const {
  return static_cast<int>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                        [](const auto& s) { return s->active; }));
}

}  // namespace platform
