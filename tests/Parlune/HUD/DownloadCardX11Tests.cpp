#include <gtest/gtest.h>

#include <QGuiApplication>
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
