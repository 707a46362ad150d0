#pragma once

class QQmlEngine;

namespace parlune {

// Makes `engine` ready for the application's views, for the application and the tests alike:
// the "Parlune" module of every view (import Parlune; a view loads as
// qrc:/Parlune/<Folder>/<View>.qml), the Basic controls style, the `Style` singleton, the
// `FlowLayout` item and the "image://symbol/" provider. Call it once per engine, before loading any view.
void installQmlGround(QQmlEngine& engine);

}  // namespace parlune
