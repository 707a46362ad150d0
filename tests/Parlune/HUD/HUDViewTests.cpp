#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <cmath>
#include <memory>
#include <string>

#include "Parlune/HUD/FloatingHUDPanel.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/AccessibleTexts.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;
using PK = HUDModel::Phase::Kind;

// The application's HUD panel over a model, drawn offscreen by the software renderer.
struct ViewRig {
  struct Application {
    Application() { testApplication(); }
  } application;  // first: the panel needs it
  ManualScheduler scheduler;
  HUDModel model;
  FloatingHUDPanel panel{model, scheduler};
  Style style;

  QQuickItem& view() {
    EXPECT_TRUE(panel.view()) << "the HUD view did not load";
    return *panel.view();
  }
  // Shown at alpha 1 in `frame`, over an opaque background: the offscreen platform keeps no alpha.
  QImage grab(const std::string& name, QRectF frame = QRectF(0, 0, 320, 100), QColor background = Qt::white) {
    panel.window().setColor(background);
    panel.setFrame(frame);
    panel.setAlpha(1);
    panel.orderFront();
    const QImage image = grabWindow(panel.window());
    keepImage(image, name);
    return image;
  }
  QList<QQuickItem*> items(const char* name) { return findItems(view(), QString::fromLatin1(name)); }
  QQuickItem* item(const char* name) {
    const auto found = items(name);
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found.front();
  }
  // Waits for the bars' glide to reach their levels.
  bool barsSettled() {
    const auto bars = items("bar");
    return processEventsUntil([&] {
      for (qsizetype i = 0; i < bars.size(); ++i)
        if (std::abs(bars[i]->height() - (model.levels()[i] * 20 + 4)) > 0.01) return false;
      return true;
    });
  }
};

QColor halfAlpha(QColor colour) {
  colour.setAlphaF(colour.alphaF() * 0.5);
  return colour;
}

// The rows of a bar's middle column that differ from the capsule behind it.
int inkedRows(const QImage& image, const QRect& bar, const QColor& capsule) {
  const int x = bar.center().x();
  int rows = 0;
  for (int y = bar.top() - 6; y <= bar.bottom() + 6; ++y)
    if (!near(image.pixelColor(x, y), capsule, 6)) ++rows;
  return rows;
}

TEST(HUDView, ANewModelIsABottomCapsuleOfTwentyFourDimmedBars) {
  ViewRig rig;
  const QImage image = rig.grab("hud-new-model");
  QQuickItem* capsule = rig.item("rowCapsule");
  ASSERT_TRUE(capsule);
  const QRect capsuleRect = pixelRect(*capsule);
  EXPECT_EQ(capsuleRect.bottom(), 99) << "pinned to the panel's bottom edge";
  EXPECT_NEAR(capsuleRect.center().x(), 160, 1);
  EXPECT_FALSE(rig.item("notice")->isVisible());

  const QColor fill = over(rig.style.regularMaterial(), Qt::white);
  const QColor dimmed = over(halfAlpha(rig.style.secondary()), fill);
  const auto bars = rig.items("bar");
  ASSERT_EQ(bars.size(), 24);
  for (QQuickItem* bar : bars) {
    EXPECT_DOUBLE_EQ(bar->height(), 4);
    const QRect r = pixelRect(*bar);
    EXPECT_TRUE(near(image.pixelColor(r.center()), dimmed, 6)) << r.x();
    EXPECT_NEAR(inkedRows(image, r, fill), 4, 1) << r.x();
  }
  EXPECT_EQ(rig.item("icon")->property("name").toString(), "mic");
}

TEST(HUDView, ListeningBarsMeasureTheirLevelsBesideARedIcon) {
  ViewRig rig;
  rig.model.setPhase({PK::listening, ""});
  for (float level : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) rig.model.push(level);
  ASSERT_TRUE(rig.barsSettled());
  const QImage image = rig.grab("hud-listening");
  const QColor fill = over(rig.style.regularMaterial(), Qt::white);
  const auto bars = rig.items("bar");
  ASSERT_EQ(bars.size(), 24);
  for (int i = 0; i < 24; ++i) {
    const QRect r = pixelRect(*bars[i]);
    const int expected = static_cast<int>(rig.model.levels()[i] * 20 + 4);
    EXPECT_NEAR(inkedRows(image, r, fill), expected, 1) << "bar " << i;
    EXPECT_TRUE(near(image.pixelColor(r.center()), over(rig.style.primary(), fill), 6)) << "full colour, bar " << i;
  }
  QQuickItem* icon = rig.item("icon");
  EXPECT_EQ(icon->property("name").toString(), "mic.fill");
  EXPECT_GT(countNear(image, pixelRect(*icon), rig.style.red(), 24), 40) << "a red icon";
}

// A sentence of the capsule is read whole: its text wraps and the capsule grows with it, inside
// the panel, over the notice's room.
TEST(HUDView, TheCapsuleShowsAWholeSentence) {
  ViewRig rig;
  const QString sentence = QString::fromUtf8("Pasted raw text \u2014 Tesselor isn't available in this build yet");
  rig.model.setPhase({PK::message, sentence.toStdString()});
  rig.model.setNotice("Selected mic unavailable \u2014 using default");
  rig.grab("hud-whole-sentence-growing");
  QQuickItem* text = rig.item("phaseText");
  QQuickItem* row = rig.item("rowCapsule");
  ASSERT_TRUE(text && row);
  // The capsule's width glides to the text's.
  EXPECT_TRUE(processEventsUntil([&] { return row->width() == std::ceil(row->childItems().front()->width()) + 32; }));
  const QImage image = rig.grab("hud-whole-sentence");
  EXPECT_EQ(text->property("text").toString(), sentence);
  EXPECT_FALSE(text->property("truncated").toBool()) << "nothing cut off";
  EXPECT_GT(text->property("lineCount").toInt(), 1) << "too long for one line of the capsule";
  const QRect capsule = pixelRect(*row);
  const QRect shown = pixelRect(*text);
  EXPECT_TRUE(capsule.adjusted(8, 4, -8, -4).contains(shown)) << "the text lies inside its capsule";
  EXPECT_TRUE(image.rect().contains(capsule));
  const QRect notice = pixelRect(*rig.item("notice"));
  EXPECT_TRUE(image.rect().contains(notice));
  EXPECT_GT(notice.top(), capsule.bottom()) << "the notice below the capsule";
}

TEST(HUDView, LongTextsAreCutAtTheirLinesWhileTheCapsuleNoticeWraps) {
  ViewRig rig;
  const std::string longText(40, 'w');
  rig.model.setPhase({PK::message, longText + " " + longText + " " + longText + " " + longText});
  rig.model.setNotice(longText + " " + longText + " " + longText);
  rig.grab("hud-long-texts");
  QQuickItem* text = rig.item("phaseText");
  EXPECT_TRUE(text->property("truncated").toBool());
  EXPECT_EQ(text->property("lineCount").toInt(), 3);
  EXPECT_LE(pixelRect(*rig.item("rowCapsule")).width(), 320);
  QQuickItem* notice = rig.item("notice");
  ASSERT_TRUE(notice);
  EXPECT_GT(notice->childItems().front()->property("lineCount").toInt(), 1) << "the capsule notice wraps";

  rig.model.setLayout(HUDLayout::notch(32, 200, 340));
  rig.model.setExpanded(true);
  rig.grab("hud-long-texts-notch", QRectF(0, 0, 340, 96));
  QQuickItem* notchNotice = rig.item("notchNotice");
  EXPECT_TRUE(notchNotice->property("truncated").toBool());
  EXPECT_EQ(notchNotice->property("lineCount").toInt(), 1);
}

// Collapsed, the notch is a black shape of the housing's size with corners of 10 and nothing of
// its content; expanded, the full width with corners of 18 and the content drawn.
TEST(HUDView, TheNotchCollapsedAndOpen) {
  struct Case {
    const char* name;
    bool expanded;
    QRect shape;  // in panel pixels
    // Steps in from the bottom-left corner along the diagonal: one outside the arc of the radius
    // (inside a smaller one) and one inside it (outside a larger one).
    int outsideAt, insideAt;
  } cases[] = {
      {"collapsed: radius 10", false, QRect(70, 0, 200, 32), 1, 4},
      {"open: radius 18", true, QRect(0, 0, 340, 72), 3, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig rig;
    rig.model.setPhase({PK::listening, ""});
    rig.model.setTag("Raw");
    rig.model.setLayout(HUDLayout::notch(32, 200, 340));
    rig.model.setExpanded(c.expanded);
    const QImage image = rig.grab(std::string("hud-notch-") + (c.expanded ? "open" : "collapsed"), QRectF(0, 0, 340, 96));
    const QRect shape = c.shape;
    EXPECT_EQ(pixelRect(*rig.item("notch")), shape);

    // Outside the shape nothing; inside it black, but for the corners' edges and, when open, the row.
    const QColor white(Qt::white), black(Qt::black);
    int outside = 0, foreign = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor p = image.pixelColor(x, y);
        if (!shape.contains(x, y)) outside += p != white;
        else if (!isBlend(p, black, white, 2)) ++foreign;
      }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(foreign > 0, c.expanded) << "the content shows only when open";

    // The bottom corners are rounded by the radius, the top ones square.
    const QPoint corner = shape.bottomLeft();
    for (const QPoint& c2 : {corner, shape.bottomRight()}) EXPECT_EQ(image.pixelColor(c2), white);
    EXPECT_GT(image.pixelColor(corner + QPoint(c.outsideAt, -c.outsideAt)).lightness(), 215);
    EXPECT_EQ(image.pixelColor(corner + QPoint(c.insideAt, -c.insideAt)), black);
    EXPECT_EQ(image.pixelColor(shape.topLeft()), black);
    EXPECT_EQ(image.pixelColor(shape.topRight()), black);
  }
}

// ---------------------------------------------------------------------------------------------
// What a screen reader hears of the HUD.

// The phase's text and the notice are read out, in the capsule and in the notch.
TEST(HUDView, AScreenReaderHearsTheStateAndTheNotice) {
  ViewRig rig;
  const std::string notice = "Selected mic unavailable \u2014 using default";
  rig.model.setPhase({PK::message, "Pasted raw text"});
  rig.model.setNotice(notice);
  rig.grab("hud-read-capsule");
  QStringList texts = accessibleTexts(rig.panel.window());
  EXPECT_TRUE(texts.contains("Pasted raw text")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QString::fromStdString(notice))) << texts.join(" | ").toStdString();

  rig.model.setLayout(HUDLayout::notch(32, 200, 340));
  rig.model.setExpanded(true);
  rig.grab("hud-read-notch", QRectF(0, 0, 340, 96));
  texts = accessibleTexts(rig.panel.window());
  EXPECT_TRUE(texts.contains("Pasted raw text")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QString::fromStdString(notice))) << texts.join(" | ").toStdString();
}

}  // namespace
}  // namespace parlune
