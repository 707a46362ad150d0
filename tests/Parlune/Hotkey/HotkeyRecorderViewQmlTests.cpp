/*
 * Loads the recorder's QML panel from resources, passing the recorder in as an initial property,
 * and parents it into a window. Checks that the panel switches the recorder's monitoring on while
 * it exists and off once it is destroyed. Also checks that a right Super press and release sent to
 * the window is captured as the right-hand Super hotkey.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <vector>

#include "Parlune/Hotkey/HotkeyRecorderView.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"

namespace parlune {
namespace {

// Builds a key event with no modifiers, scan code 0 and the given keysym, and delivers it
// synchronously, so the recorder has handled it before this returns.
void sendKey(QWindow& w, QEvent::Type type, int key, quint32 keysym) {
  QKeyEvent e(type, key, Qt::NoModifier, 0, keysym, 0);
  QCoreApplication::sendEvent(&w, &e);
}

// The panel loads, starts the key monitor on screen and stops it when it goes away; keys sent
// to its window reach the recorder.
TEST(HotkeyRecorderViewQml, LoadsAndRecordsKeysOfItsWindow) {
  int argc = 0;
  QGuiApplication app(argc, nullptr);
  std::vector<std::optional<Hotkey>> finished;
  HotkeyRecorderView view(Hotkey(), [&](std::optional<Hotkey> h) { finished.push_back(h); });
  QQmlEngine engine;
  installQmlGround(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Parlune/Hotkey/HotkeyRecorderView.qml")));
  QQuickWindow window;
  // The unique_ptr owns the panel, so resetting it below destroys the panel and lets the test
  // observe monitoring stop.
  std::unique_ptr<QObject> panel(component.createWithInitialProperties({{"recorder", QVariant::fromValue<QObject*>(&view)}}));
  ASSERT_TRUE(panel) << component.errorString().toStdString();
  qobject_cast<QQuickItem*>(panel.get())->setParentItem(window.contentItem());
  EXPECT_TRUE(view.isMonitoring());

  sendKey(window, QEvent::KeyPress, Qt::Key_Meta, XK_Super_R);
  sendKey(window, QEvent::KeyRelease, Qt::Key_Meta, XK_Super_R);
  EXPECT_EQ(view.captured(), Hotkey(Hotkey::Modifiers::command, {}, Hotkey::Modifiers::command));
  EXPECT_TRUE(view.canUseShortcut());

  panel.reset();
  EXPECT_FALSE(view.isMonitoring());
}

}  // namespace
}  // namespace parlune
