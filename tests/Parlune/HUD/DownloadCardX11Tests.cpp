#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/HUD/DownloadCard.hpp"
#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/HUD/DownloadCardWindow.hpp"
#include "Parlune/HUD/ScreenProvider.hpp"
#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/FocusedDesktop.hpp"
#include "tests/support/QuickGrab.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"
#include "tests/support/XScreenPixels.hpp"

namespace parlune::testing {
namespace {

using Kind = ModelDownload::Model::Kind;
using Reason = DownloadCardModel::Reason;

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_download_card_x11_tests"));

// The real card, panel and clock over a focused window under openbox, as the card comes up over
// the application being dictated into.
class DownloadCardOverFocusedWindow : public FocusedDesktopTest {
 protected:
  void SetUp() override {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    startDesktop(true, {0, 0, screen.width(), screen.height()});
    if (HasFatalFailure()) return;
    pointer->moveTo(screen.center().x(), screen.center().y());

    card = std::make_unique<DownloadCard>(
        [this] { return download; }, QtScheduler::main(),
        &screens,
        [this](DownloadCardPresenter& view) {
          auto made = std::make_unique<DownloadCardWindow>(view);
          window = made.get();
          return made;
        });
    card->onRetry = [this] { ++retries; };
    card->onUseRawTranscripts = [this] { ++rawChoices; };
  }

  void TearDown() override { card.reset(); }

  // Shows the card and waits until it is on screen and takes clicks where it draws.
  void show(Reason reason) {
    card->show(reason);
    ASSERT_TRUE(window);
    ASSERT_TRUE(probe->waitViewable(window->panel().winId()));
    ASSERT_TRUE(processEventsUntil([&] { return window->panel().isExposed(); }));
    settle();
  }

  // Lets the layout, the fade and a re-centring run, then waits for the frame to take the region.
  void settle() {
    QDeadlineTimer pause(400);
    processEventsUntil([&] { return pause.hasExpired(); });
    ASSERT_TRUE(probe->waitInputRegionOnFrame(window->panel().winId()));
  }

  // The middle of the view's item `name` on the root window.
  QPoint centreOf(const char* name) {
    auto items = findItems(*window->root(), name);
    EXPECT_EQ(items.size(), 1) << name;
    if (items.empty()) return {};
    QQuickItem& item = *items.front();
    const auto [x, y] = probe->rootPosition(window->panel().winId());
    const QPointF local = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    return QPoint(x + int(local.x()), y + int(local.y()));
  }


  std::optional<ModelDownload> download =
      ModelDownload{{Kind::cleanup, "Tesselor"}, std::nullopt, 1600000000, "Connection lost"};
  QtScreenProvider screens;
  std::unique_ptr<DownloadCard> card;
  DownloadCardWindow* window = nullptr;
  int retries = 0;
  int rawChoices = 0;
};

// Openbox alone composites nothing: the card's panel is cut to the card, opaque and without its
// shadow, and around it the screen shows the window below instead of black.
TEST_F(DownloadCardOverFocusedWindow, WithoutACompositorOnlyTheCardCoversTheWindowBelow) {
  constexpr unsigned long below = 0x2a6fdb;
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  SolidWindow under(XApplication::display, screen, below);
  ASSERT_NO_FATAL_FAILURE(show(Reason::hotkeyPressed));
  FloatingPanel& panel = window->panel();
  ASSERT_TRUE(panel.visibleRegion().has_value()) << "cut to its outline";
  const auto bodies = findItems(*window->root(), QStringLiteral("card"));
  ASSERT_EQ(bodies.size(), 1);
  const QRect body = pixelRect(*bodies.front());
  const auto [x, y] = probe->rootPosition(panel.winId());
  const QRect area(x, y, panel.width(), panel.height());
  QImage shot;
  ASSERT_TRUE(processEventsUntil([&] {
    shot = screenPixels(XApplication::display, area);
    return (shot.pixel(body.center()) & 0xffffffu) != below;
  })) << "the card was drawn";
  keepImage(shot, "download-card-without-compositor-x11");
  const QRegion shape = *panel.visibleRegion();
  int foreign = 0;
  for (int py = 0; py < shot.height(); ++py)
    for (int px = 0; px < shot.width(); ++px)
      if (!shape.contains(QPoint(px, py)) && (shot.pixel(px, py) & 0xffffffu) != below) ++foreign;
  EXPECT_EQ(foreign, 0) << "around the card the window below shows";
  // Just inside the body's top edge, clear of its corners: the opaque window colour.
  const QColor fill = shot.pixelColor(body.center().x(), body.top() + 4);
  EXPECT_GT(qGray(fill.rgb()), 150) << "not darkened toward black: " << fill.name().toStdString();
}

// Without a compositor the card's border is the opaque colour its translucent ink gives over the
// card's fill, and no pixel of the cut panel's edge is darker than that: no black ring, in the
// light and the dark theme. Under a compositor the border keeps its translucent ink.
TEST_F(DownloadCardOverFocusedWindow, WithoutACompositorNoEdgeIsDarkerThanTheBorder) {
  constexpr unsigned long below = 0x2a6fdb;
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  SolidWindow under(XApplication::display, screen, below);
  const QPalette original = QGuiApplication::palette();
  const std::shared_ptr<void> restore(nullptr, [&](void*) { QGuiApplication::setPalette(original); });
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(45, 45, 48));
  dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
  dark.setColor(QPalette::Base, QColor(30, 30, 32));
  dark.setColor(QPalette::Text, QColor(235, 235, 235));
  dark.setColor(QPalette::Button, QColor(45, 45, 48));
  dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));

  for (const bool isDark : {false, true}) {
    SCOPED_TRACE(isDark ? "dark" : "light");
    QGuiApplication::setPalette(isDark ? dark : original);
    Style style;
    ASSERT_EQ(style.dark(), isDark);
    ASSERT_NO_FATAL_FAILURE(show(Reason::hotkeyPressed));
    FloatingPanel& panel = window->panel();
    ASSERT_TRUE(panel.visibleRegion().has_value()) << "cut to its outline";
    QQuickItem& root = *window->root();
    QColor ink = style.primary();
    ink.setAlphaF(0.12f);
    const QColor edge = over(ink, style.windowBackground());
    EXPECT_EQ(root.property("edge").value<QColor>().alpha(), 255) << "opaque";
    EXPECT_TRUE(near(root.property("edge").value<QColor>(), edge, 1))
        << root.property("edge").value<QColor>().name().toStdString() << " for " << edge.name().toStdString();
    const auto bodies = findItems(root, QStringLiteral("card"));
    ASSERT_EQ(bodies.size(), 1);
    const QRect body = pixelRect(*bodies.front());
    const auto [x, y] = probe->rootPosition(panel.winId());
    const QRect area(x, y, panel.width(), panel.height());
    // Drawn in the theme in its final state: the fill just inside the top border as it is and,
    // once the fade's frames are past, no outermost pixel darker than the border. A ring that
    // stays dark (as the translucent border gave) never gets there.
    QImage shot;
    const std::vector<QPoint> ring = outermostPixels(*panel.visibleRegion());
    const auto filled = [&] {
      return near(shot.pixelColor(body.center().x(), body.top() + 4), style.windowBackground(), 2);
    };
    processEventsUntil([&] {
      shot = screenPixels(XApplication::display, area);
      return filled() && darkerPixels(shot, ring, edge).empty();
    }, 5000);
    ASSERT_TRUE(filled()) << "the card was drawn in the theme";
    keepImage(shot, std::string("download-card-edges-without-compositor-") + (isDark ? "dark" : "light") + "-x11");
    ASSERT_GT(ring.size(), 400u);
    EXPECT_EQ(describePixels(shot, darkerPixels(shot, ring, edge)), "none")
        << "edge pixels darker than " << edge.name().toStdString();
    const QColor top = shot.pixelColor(body.center().x(), body.top());
    EXPECT_TRUE(near(top, edge, 6)) << "the border along the top: " << top.name().toStdString();
    card->hide();
    ASSERT_TRUE(processEventsUntil([&] { return !probe->isViewable(panel.winId()); }));
  }

  // Under a compositor: today's translucent ink, and no ground behind the card.
  CompositorSelection compositor(XApplication::display);
  QGuiApplication::setPalette(original);
  ASSERT_NO_FATAL_FAILURE(show(Reason::hotkeyPressed));
  QQuickItem& root = *window->root();
  EXPECT_TRUE(root.property("composited").toBool());
  Style style;
  QColor ink = style.primary();
  ink.setAlphaF(0.12f);
  EXPECT_TRUE(near(root.property("edge").value<QColor>(), ink, 1));
  EXPECT_LT(root.property("edge").value<QColor>().alpha(), 255);
  for (QQuickItem* ground : findItems(root, QStringLiteral("edgeGround"))) EXPECT_FALSE(ground->isVisible());
}

TEST_F(DownloadCardOverFocusedWindow, ChoicesActWithoutTakingTheFocus) {
  ASSERT_NO_FATAL_FAILURE(show(Reason::hotkeyPressed));
  ASSERT_TRUE(typedKeyArrives(XK_a));
  expectFocusUntouched();

  const QPoint tryAgain = centreOf("button:Try Again");
  pointer->click(tryAgain.x(), tryAgain.y());
  ASSERT_TRUE(processEventsUntil([&] { return retries == 1; }));
  EXPECT_TRUE(card->isVisible()) << "the card stays up for the next attempt";
  EXPECT_TRUE(target->clicks().empty());
  ASSERT_TRUE(typedKeyArrives(XK_b));
  expectFocusUntouched();

  // The retried download runs: the user may wait.
  download->failure.reset();
  download->progress = 0.3;
  card->refresh();
  ASSERT_NO_FATAL_FAILURE(settle());
  const QPoint wait = centreOf("button:Wait");
  pointer->click(wait.x(), wait.y());
  ASSERT_TRUE(processEventsUntil([&] { return !card->isVisible(); }));
  EXPECT_EQ(rawChoices, 0);
  EXPECT_TRUE(target->clicks().empty());
  ASSERT_TRUE(typedKeyArrives(XK_c));
  expectFocusUntouched();
}

TEST_F(DownloadCardOverFocusedWindow, ClicksOnTheMarginReachTheWindowBelow) {
  ASSERT_NO_FATAL_FAILURE(show(Reason::started));
  const auto [x, y] = probe->rootPosition(window->panel().winId());
  const QRect drawn = pixelRect(*findItems(*window->root(), "card").front());
  pointer->click(x + 6, y + drawn.center().y());
  ASSERT_TRUE(target->waitForClicks(1));
  pointer->click(x + drawn.center().x(), y + drawn.bottom() + 10);
  ASSERT_TRUE(target->waitForClicks(2));
  EXPECT_TRUE(card->isVisible());
  expectFocusUntouched();
}

}  // namespace
}  // namespace parlune::testing
