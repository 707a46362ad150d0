#include "Parlune/Shared/UI/DisabledAccessibility.hpp"

#include <QAccessible>
#include <QQuickItem>

namespace parlune {

namespace {

// Qt Quick's interface of an item with the disabled state added. It owns the inner interface,
// which Qt's cache holds under an id of its own; the cache deletes this one with the item. The
// inner one is looked up by its id on each call: at exit the cache deletes every interface in no
// set order, so the inner one may go first.
class DisabledAwareItem final : public QAccessibleInterface {
 public:
  explicit DisabledAwareItem(QAccessible::Id innerId) : innerId_(innerId) {}
  ~DisabledAwareItem() override {
    if (inner()) QAccessible::deleteAccessibleInterface(innerId_);
  }

  bool isValid() const override { return inner() && inner()->isValid(); }
  QObject* object() const override { return inner() ? inner()->object() : nullptr; }
  QWindow* window() const override { return inner() ? inner()->window() : nullptr; }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
    return inner() ? inner()->relations(match) : QList<QPair<QAccessibleInterface*, QAccessible::Relation>>{};
  }
  QAccessibleInterface* focusChild() const override { return inner() ? inner()->focusChild() : nullptr; }
  QAccessibleInterface* childAt(int x, int y) const override { return inner() ? inner()->childAt(x, y) : nullptr; }
  QAccessibleInterface* parent() const override { return inner() ? inner()->parent() : nullptr; }
  QAccessibleInterface* child(int index) const override { return inner() ? inner()->child(index) : nullptr; }
  int childCount() const override { return inner() ? inner()->childCount() : 0; }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return inner() ? inner()->indexOfChild(child) : -1;
  }
  QString text(QAccessible::Text t) const override { return inner() ? inner()->text(t) : QString(); }
  void setText(QAccessible::Text t, const QString& text) override {
    if (inner()) inner()->setText(t, text);
  }
  QRect rect() const override { return inner() ? inner()->rect() : QRect(); }
  QAccessible::Role role() const override { return inner() ? inner()->role() : QAccessible::NoRole; }
  QAccessible::State state() const override {
    if (!inner()) return {};
    QAccessible::State state = inner()->state();
    // Effective: a control inside a disabled row is disabled too.
    if (const auto* item = qobject_cast<const QQuickItem*>(inner()->object()); item && !item->isEnabled())
      state.disabled = true;
    return state;
  }
  QColor foregroundColor() const override { return inner() ? inner()->foregroundColor() : QColor(); }
  QColor backgroundColor() const override { return inner() ? inner()->backgroundColor() : QColor(); }
  // The action, value and text faces are the inner interface's own.
  void* interface_cast(QAccessible::InterfaceType type) override {
    return inner() ? inner()->interface_cast(type) : nullptr;
  }
  void virtual_hook(int id, void* data) override {
    if (inner()) inner()->virtual_hook(id, data);
  }

 private:
  QAccessibleInterface* inner() const { return QAccessible::accessibleInterface(innerId_); }

  QAccessible::Id innerId_;
};

// Set while Qt Quick's factory makes the inner interface, so this factory stands aside.
thread_local bool makingInner = false;

QAccessibleInterface* disabledAwareFactory(const QString&, QObject* object) {
  if (makingInner || !object || !object->isQuickItemType()) return nullptr;
  makingInner = true;
  QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
  makingInner = false;
  if (!inner) return nullptr;
  return new DisabledAwareItem(QAccessible::uniqueId(inner));
}

}  // namespace

void reportDisabledItems() {
  // Factories are asked last installed first: in front of Qt Quick's.
  QAccessible::removeFactory(disabledAwareFactory);
  QAccessible::installFactory(disabledAwareFactory);
}

}  // namespace parlune
