#include "Parlune/Shared/UI/ViewRelease.hpp"

#include <QPointer>
#include <QVariantList>

#include <vector>

namespace parlune {
namespace {

// The objects under `view` that inherit `className`, guarded: releasing one can take others with it.
std::vector<QPointer<QObject>> under(QObject& view, const char* className) {
  std::vector<QPointer<QObject>> found;
  // Popups and the lists of pickers are the view's QObject children, not its visual ones.
  for (QObject* object : view.findChildren<QObject*>())
    if (object->inherits(className)) found.emplace_back(object);
  return found;
}

}  // namespace

void releaseView(QObject* view) {
  if (!view) return;
  for (const QPointer<QObject>& picker : under(*view, "QQuickComboBox"))
    if (picker) picker->setProperty("model", QVariantList());
  for (const QPointer<QObject>& popup : under(*view, "QQuickPopup"))
    if (popup) QMetaObject::invokeMethod(popup, "close");
}

}  // namespace parlune
