#pragma once

#include <QAccessible>
#include <QString>
#include <QWindow>

#include <vector>

namespace parlune::testing {

// What a screen reader finds in a window, read through Qt's own accessibility interfaces: every
// object that is not hidden, with its role and name, parents before their children.
struct AccessibleNode {
  QAccessible::Role role = QAccessible::NoRole;
  QString name;
};

inline void collectAccessible(QAccessibleInterface* object, std::vector<AccessibleNode>& out, int depth = 0) {
  if (!object || !object->isValid() || depth > 60) return;
  if (depth > 0 && object->state().invisible) return;
  out.push_back({object->role(), object->text(QAccessible::Name)});
  for (int i = 0; i < object->childCount(); ++i) collectAccessible(object->child(i), out, depth + 1);
}

inline std::vector<AccessibleNode> accessibleTree(QWindow& window) {
  std::vector<AccessibleNode> out;
  collectAccessible(QAccessible::queryAccessibleInterface(&window), out);
  return out;
}

// The names of the window's static texts, in tree order.
inline QStringList accessibleTexts(QWindow& window) {
  QStringList texts;
  for (const auto& n : accessibleTree(window))
    if (n.role == QAccessible::StaticText) texts << n.name;
  return texts;
}

}  // namespace parlune::testing
