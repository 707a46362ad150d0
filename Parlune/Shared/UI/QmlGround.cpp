#include "Parlune/Shared/UI/QmlGround.hpp"

#include <QQmlEngine>
#include <QQuickStyle>

#include <mutex>

#include "Parlune/Shared/UI/DisabledAccessibility.hpp"
#include "Parlune/Shared/UI/FlowLayout.hpp"
#include "Parlune/Shared/UI/QmlFormatters.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "Parlune/Shared/UI/SymbolImageProvider.hpp"
#include "Parlune/Shared/UI/ViewRelease.hpp"

namespace parlune {

void installQmlGround(QQmlEngine& engine) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // Before the first view imports the controls: the style cannot change once they are loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // One per engine, owned by it.
    qmlRegisterSingletonType<Style>("Parlune", 1, 0, "Style", [](QQmlEngine*, QJSEngine*) -> QObject* {
      return new Style;
    });
    qmlRegisterSingletonType<QmlFormatters>("Parlune", 1, 0, "Format", [](QQmlEngine*, QJSEngine*) -> QObject* {
      return new QmlFormatters;
    });
    qmlRegisterSingletonType<Views>("Parlune", 1, 0, "Views", [](QQmlEngine*, QJSEngine*) -> QObject* {
      return new Views;
    });
    qmlRegisterType<FlowLayout>("Parlune", 1, 0, "FlowLayout");
  });
  reportDisabledItems();
  // The module's qmldir is at qrc:/Parlune/qmldir.
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.addImageProvider(QLatin1String(SymbolImageProvider::providerId), new SymbolImageProvider);
}

}  // namespace parlune
