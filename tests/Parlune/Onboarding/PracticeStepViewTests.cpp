// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <X11/keysym.h>

#include <memory>
#include <string>

#include "Parlune/Hotkey/HotkeyKeycaps.hpp"
#include "Parlune/Onboarding/PracticeStepModel.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;
using M = Hotkey::Modifiers;

// A window as the guide's page area, with a default button on Return (a shortcut and a key
// handler, the two ways a window takes Return) around the page.
constexpr const char* kHost = R"(
import QtQuick
import Parlune
Rectangle {
    id: host
    required property QtObject practice
    property int defaultPresses: 0
    width: 560
    height: 480
    color: Style.windowBackground
    Keys.onReturnPressed: host.defaultPresses++
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: host.defaultPresses++
    }
    PracticeStep {
        objectName: "page"
        model: host.practice
        x: 40
        y: 36
        width: 480
    }
}
)";

struct ViewRig {
  struct Application {
    Application() { testApplication(); }
  } application;  // first
  ControllerRig rig;
  Style style;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<PracticeStepModel> model;
  std::unique_ptr<QQuickItem> host;

  ViewRig() { installQmlGround(engine); }

  void load(Hotkey hotkey = Hotkey::defaultValue()) {
    rig.settings->set(settingKeys::cleanupEnabled, false);
    rig.make().setHotkey(hotkey);
    model = std::make_unique<PracticeStepModel>(*rig.controller);
    QQmlComponent component(&engine);
    component.setData(kHost, QUrl(QStringLiteral("qrc:/tests/PracticeHost.qml")));
    host.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"practice", QVariant::fromValue<QObject*>(model.get())}})));
    ASSERT_TRUE(host) << component.errorString().toStdString();
    window.resize(560, 480);
    host->setParentItem(window.contentItem());
    window.setColor(style.windowBackground());
  }
  QQuickItem* item(const char* name) {
    const auto found = findItems(*host, QString::fromLatin1(name));
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found.front();
  }
  QList<QQuickItem*> items(const char* name) { return findItems(*host, QString::fromLatin1(name)); }
  // A colour as QML holds it, 8 bits a channel.
  static QRgb rgba(QQuickItem* item) { return item->property("color").value<QColor>().rgba(); }
  void key(QEvent::Type type, int key, quint32 keysym) {
    QKeyEvent e(type, key, Qt::NoModifier, 0, keysym, 0);
    QCoreApplication::sendEvent(&window, &e);
  }
};

// The first row from the top in column `x` of `area` that is not the window's background.
int firstInkedRow(const QImage& image, const QRect& area, int x, const QColor& background) {
  for (int y = area.top(); y <= area.bottom(); ++y)
    if (!near(image.pixelColor(x, y), background, 3)) return y;
  return -1;
}

// Holding left Ctrl of Ctrl+Alt in the guide lights the first cap: brand-filled with white
// text, sunk 2 px where its shadow was; the Alt cap keeps its face and its shadow.
TEST(PracticeStepView, APressedCapIsBrandFilledAndTwoPixelsLower) {
  ViewRig v;
  v.load();
  v.window.show();
  v.model->shown();
  v.key(QEvent::KeyPress, Qt::Key_Control, XK_Control_L);
  const auto bodies = v.items("keycapBody");
  ASSERT_EQ(bodies.size(), 2);
  ASSERT_TRUE(processEventsUntil([&] { return bodies[0]->y() == 2; })) << "the press animates to 2 px down";
  const QImage image = grabWindow(v.window);
  keepImage(image, "practice-pressed-cap");

  const auto faces = v.items("keycapFace");
  ASSERT_EQ(faces.size(), 2);
  const QRect pressed = pixelRect(*faces[0]);
  const QRect unpressed = pixelRect(*faces[1]);
  EXPECT_EQ(pressed.top(), unpressed.top() + 2);
  // Inside the border, right of the text column's start but below the name line.
  const QPoint pressedInside(pressed.right() - 4, pressed.bottom() - 3);
  const QPoint unpressedInside(unpressed.right() - 4, unpressed.bottom() - 3);
  EXPECT_TRUE(near(image.pixelColor(pressedInside), v.style.brand(), 3)) << "brand fill";
  EXPECT_TRUE(near(image.pixelColor(unpressedInside), v.style.controlBackground(), 3)) << "control face";

  // In the picture, not only in the geometry: the pressed cap's top edge is 2 rows lower, and
  // the unpressed one has its shadow below it.
  const QColor background = v.style.windowBackground();
  const QRect band(0, unpressed.top() - 6, image.width(), unpressed.height() + 16);
  const int pressedTop = firstInkedRow(image, band, pressed.center().x(), background);
  const int unpressedTop = firstInkedRow(image, band, unpressed.center().x(), background);
  ASSERT_GE(unpressedTop, 0);
  EXPECT_EQ(pressedTop, unpressedTop + 2);
  const QColor shadow = over(QColor(0, 0, 0, 64), background);
  EXPECT_TRUE(near(image.pixelColor(unpressed.center().x(), unpressed.bottom() + 2), shadow, 6)) << "shadow";
  EXPECT_FALSE(near(image.pixelColor(pressed.center().x(), pressed.bottom() + 2), shadow, 6)) << "no shadow";

  // The face of an unpressed cap may itself be white: tell the caps apart by the primary ink.
  const auto symbols = v.items("keycapSymbol");
  ASSERT_EQ(symbols.size(), 2);
  EXPECT_GT(countNear(image, pixelRect(*symbols[0]), Qt::white, 10), 0) << "white text on the pressed cap";
  EXPECT_EQ(countNear(image, pixelRect(*symbols[0]), v.style.primary(), 40), 0);
  EXPECT_GT(countNear(image, pixelRect(*symbols[1]), v.style.primary(), 40), 0) << "primary text unpressed";

  v.key(QEvent::KeyRelease, Qt::Key_Control, XK_Control_L);
  EXPECT_TRUE(processEventsUntil([&] { return bodies[0]->y() == 0; })) << "back up on release";
}

// With nothing held no cap lights, whatever the hotkey, as the welcome page shows them.
TEST(PracticeStepView, CapsWithNoFlagsAreNeverLit) {
  testApplication();
  Style style;
  QQmlEngine engine;
  installQmlGround(engine);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Parlune/Onboarding/HotkeyKeycaps.qml")));
  const Hotkey hotkeys[] = {Hotkey::defaultValue(), Hotkey(M::control, {}, M::control),
                            Hotkey(M::control | M::shift | M::command, M::shift, M::command)};
  int n = 0;
  for (const auto& hotkey : hotkeys) {
    SCOPED_TRACE(hotkey.symbols());
    QQuickWindow window;
    window.resize(400, 60);
    window.setColor(style.windowBackground());
    std::unique_ptr<QQuickItem> caps(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"caps", keycapList(hotkey, 0)}})));
    ASSERT_TRUE(caps) << component.errorString().toStdString();
    caps->setParentItem(window.contentItem());
    caps->setPosition({10, 6});
    const QImage image = grabWindow(window);
    keepImage(image, "practice-caps-unlit-" + std::to_string(n++));
    const auto faces = findItems(*caps, QStringLiteral("keycapFace"));
    EXPECT_EQ(static_cast<size_t>(faces.size()), hotkey.keycaps().size());
    EXPECT_EQ(countNear(image, image.rect(), style.brand(), 24), 0) << "no brand pixel";
    for (auto* face : faces) EXPECT_EQ(face->parentItem()->y(), 0) << "none sunk";
  }
}

void typeText(QWindow& window, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(&window, *c);
}

// The box takes the focus when the page shows; Return then breaks the line in it and never
// reaches the window's default button, which it does while the box is not focused.
TEST(PracticeStepView, BoxTakesFocusAndKeepsReturn) {
  ViewRig v;
  v.load();
  v.window.show();
  v.window.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&v.window));
  QQuickItem* box = v.item("practiceBox");
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->hasActiveFocus());
  QTest::keyClick(&v.window, Qt::Key_Return);
  EXPECT_EQ(v.host->property("defaultPresses").toInt(), 1) << "Return reaches the default button elsewhere";
  v.host->setProperty("defaultPresses", 0);

  v.model->shown();
  ASSERT_TRUE(processEventsUntil([&] { return box->hasActiveFocus(); })) << "the box took the focus";
  typeText(v.window, "Hi");
  QTest::keyClick(&v.window, Qt::Key_Return);
  QTest::keyClick(&v.window, Qt::Key_Enter, Qt::KeypadModifier);
  typeText(v.window, "there");
  EXPECT_EQ(box->property("text").toString(), "Hi\n\nthere");
  EXPECT_EQ(v.host->property("defaultPresses").toInt(), 0);

  // A new visit starts with an empty, focused box.
  v.model->hidden();
  box->setFocus(false);
  v.model->shown();
  EXPECT_TRUE(processEventsUntil([&] { return box->hasActiveFocus(); }));
  EXPECT_EQ(box->property("text").toString(), "");
}

// The whole page in its two states, kept for a look: the status line's colour and the header.
TEST(PracticeStepView, StatusLineAndHeaderFollowTheController) {
  ViewRig v;
  v.load();
  v.model->shown();
  QQuickItem* statusText = v.item("statusText");
  QQuickItem* header = v.item("header");
  ASSERT_TRUE(statusText && header);
  EXPECT_EQ(statusText->property("text").toString(), "Ready");
  EXPECT_EQ(v.rgba(statusText), v.style.secondary().rgba());
  keepImage(grabWindow(v.window), "practice-ready");
  EXPECT_EQ(v.items("tip").size(), 3);

  v.rig.events({HotkeyMonitor::Event::pressed, HotkeyMonitor::Event::activated, HotkeyMonitor::Event::released});
  EXPECT_EQ(statusText->property("text").toString(), "It worked");
  EXPECT_EQ(v.rgba(statusText), v.style.greenText().rgba());
  EXPECT_EQ(header->property("title").toString(), QString::fromUtf8("You're all set \U0001F389"));
  keepImage(grabWindow(v.window), "practice-success");

  v.rig.speech->current = ModelState::failed("The download stalled");
  v.rig.speech->onStateChanged();
  EXPECT_EQ(statusText->property("text").toString(), "The download stalled");
  EXPECT_EQ(v.rgba(statusText), v.style.orangeText().rgba());
  EXPECT_EQ(v.item("statusSymbol")->property("name").toString(), "exclamationmark.triangle.fill");
}

// A long failure message (a resolver's text, say) wraps beside the caps; the box and the tips
// stay inside the page instead of running off its right edge.
TEST(PracticeStepView, ALongFailureMessageKeepsThePageItsWidth) {
  ViewRig v;
  v.load();
  v.model->shown();
  v.rig.speech->current = ModelState::failed(
      "A server with the specified hostname could not be found. (Couldn't resolve host name)");
  v.rig.speech->onStateChanged();
  QQuickItem* box = v.item("practiceBox");
  QQuickItem* status = v.item("statusText");
  ASSERT_TRUE(box && status);
  keepImage(grabWindow(v.window), "practice-long-failure");  // lays the page out
  QQuickItem* page = v.item("page");
  ASSERT_TRUE(page);
  EXPECT_GT(status->property("lineCount").toInt(), 1);
  const qreal pageRight = page->mapToScene(QPointF(page->width(), 0)).x();
  EXPECT_LE(box->mapToScene(QPointF(box->width(), 0)).x(), pageRight + 0.5);
  EXPECT_LE(status->mapToScene(QPointF(status->width(), 0)).x(), pageRight + 0.5);
}

}  // namespace
}  // namespace parlune
