#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickItemGrabResult>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlune/HUD/DownloadCard.hpp"
#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/HUD/DownloadCardWindow.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/AccessibleTexts.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

using Kind = ModelDownload::Model::Kind;

// The card view in the application's own panel, drawn offscreen with the software renderer.
struct DrawnCard {
  explicit DrawnCard(std::optional<ModelDownload> shown, std::function<void()> resized = {})
      : download(std::move(shown)),
        view(model, [this] { return download; }, scheduler, {{}, {}, {}, std::move(resized)}) {
    testApplication();
    window = std::make_unique<DownloadCardWindow>(view);
  }

  QQuickItem& item(const char* name) {
    auto found = findItems(*window->root(), name);
    EXPECT_EQ(found.size(), 1) << name;
    return *found.front();
  }

  // Draws the panel at the view's own size and keeps the picture under the build folder.
  QImage grab(const std::string& name) {
    const QSizeF size = window->fittingSize();
    window->setFrame(QRectF(0, 0, size.width(), size.height()));
    QImage image = grabWindow(window->panel());
    keepImage(image, "download-card-" + name);
    return image;
  }

  ManualScheduler scheduler;
  DownloadCardModel model;
  std::optional<ModelDownload> download;
  DownloadCardPresenter view;
  std::unique_ptr<DownloadCardWindow> window;
};

ModelDownload speechAt(std::optional<double> progress) {
  return {{Kind::speech, {}}, progress, 600000000, std::nullopt};
}

// The view alone, as it would be composed over the desktop: the offscreen platform's window
// surface has no alpha, so the see-through parts are read from a grab of the root item.
QImage grabItem(QQuickItem& item, const std::string& name) {
  auto result = item.grabToImage();
  if (!result) {
    ADD_FAILURE() << "the item could not be grabbed";
    return {};
  }
  bool ready = false;
  QObject::connect(result.data(), &QQuickItemGrabResult::ready, [&] { ready = true; });
  if (!processEventsUntil([&] { return ready; }, 10000)) {
    ADD_FAILURE() << "the grab never came";
    return {};
  }
  QImage image = result->image().convertToFormat(QImage::Format_ARGB32);
  keepImage(image, "download-card-" + name);
  return image;
}

int opaquePixels(const QImage& image, const QRect& area) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (qAlpha(image.pixel(x, y)) != 0) ++count;
  return count;
}

TEST(DownloadCardView, DrawsTheProgressOfARunningDownload) {
  DrawnCard card(speechAt(0.42));
  const QImage image = card.grab("speech-42");
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(card.window->root());
  EXPECT_EQ(card.window->fittingSize().width(), 420);

  const QRect track = pixelRect(card.item("track"));
  const QRect fill = pixelRect(card.item("fill"));
  ASSERT_GT(track.width(), 300);
  EXPECT_NEAR(double(fill.width()) / track.width(), 0.42, 0.01);
  EXPECT_EQ(fill.left(), track.left());
  // The fill's middle is blue, the track beyond it is not.
  const QColor inFill = image.pixelColor(fill.center());
  EXPECT_GT(inFill.blue(), 200);
  EXPECT_LT(inFill.red(), 40);
  const QColor beyond = image.pixelColor(QPoint(track.right() - 4, track.center().y()));
  EXPECT_LT(beyond.blue() - beyond.red(), 40);

  // The tile in the brand colour, the texts drawn.
  Style style;
  const QRect tile = pixelRect(card.item("tile"));
  EXPECT_TRUE(near(image.pixelColor(tile.left() + 2, tile.center().y()), style.brand())) << "brand tile";
  const QRect title = pixelRect(card.item("title"));
  EXPECT_GT(countNotNear(image, title, style.thickMaterial(), 40), 30) << "title text drawn";
  const QRect amount = pixelRect(card.item("amount"));
  EXPECT_GT(countNotNear(image, amount, style.thickMaterial(), 40), 20) << "amount drawn";

  // The margin is see-through: nothing but the card and its shadow takes a pixel there.
  const QImage alone = grabItem(*card.window->root(), "speech-42-alone");
  ASSERT_EQ(alone.size(), image.size());
  EXPECT_EQ(opaquePixels(alone, QRect(0, 0, alone.width(), 6)), 0);
  EXPECT_EQ(opaquePixels(alone, QRect(0, 0, 6, alone.height())), 0);
  EXPECT_EQ(opaquePixels(alone, QRect(alone.width() - 6, 0, 6, alone.height())), 0);
  EXPECT_EQ(qAlpha(alone.pixel(2, 2)), 0);
  EXPECT_NEAR(qAlpha(alone.pixel(200, 60)), style.thickMaterial().alpha(), 8) << "the card's own material";
}

TEST(DownloadCardView, AFailureTurnsTheTileOrangeAndDropsTheProgress) {
  DrawnCard card(ModelDownload{{Kind::cleanup, "Tesselor"}, std::nullopt, 1600000000, "Connection lost"});
  const QImage image = card.grab("cleanup-failed");
  ASSERT_FALSE(image.isNull());
  Style style;
  const QRect tile = pixelRect(card.item("tile"));
  EXPECT_TRUE(near(image.pixelColor(tile.left() + 2, tile.center().y()), style.orange())) << "orange tile";
  EXPECT_FALSE(card.item("progress").isVisible());
  EXPECT_TRUE(card.item("button:Try Again").isVisible());
  EXPECT_TRUE(card.item("button:Paste Raw Transcripts for Now").isVisible());
}

// A bar without a value is full.
TEST(DownloadCardView, AnUnmeasuredBarIsFull) {
  DrawnCard card(speechAt(std::nullopt));
  card.grab("speech-setting-up");
  EXPECT_EQ(pixelRect(card.item("fill")).width(), pixelRect(card.item("track")).width());
}

// Clicks land on the drawn card only; without a download nothing is drawn and nothing clicked.
TEST(DownloadCardView, TakesClicksOnlyOnTheDrawnCard) {
  DrawnCard card(speechAt(0.42));
  card.grab("input-region");
  const QRect drawn = pixelRect(card.item("card"));
  EXPECT_EQ(drawn.topLeft(), QPoint(20, 20));
  EXPECT_EQ(drawn.width(), 380);
  ASSERT_TRUE(card.window->panel().inputRegion());
  EXPECT_EQ(*card.window->panel().inputRegion(), QRegion(drawn));

  card.download.reset();
  card.view.refresh();
  card.grab("nothing");
  EXPECT_EQ(card.window->fittingSize(), QSizeF(420, 41)) << "a clear 380 × 1 strip in its margin";
  const QImage image = grabItem(*card.window->root(), "nothing-alone");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(opaquePixels(image, image.rect()), 0);
  ASSERT_TRUE(card.window->panel().inputRegion());
  EXPECT_TRUE(card.window->panel().inputRegion()->isEmpty());
}

// A failure message makes the card taller, and the panel hears of it to re-centre.
TEST(DownloadCardView, ReportsItsNewSize) {
  int resized = 0;
  DrawnCard card(speechAt(0.42), [&resized] { ++resized; });
  card.grab("before-failure");
  const double before = card.window->fittingSize().height();
  resized = 0;
  card.download->failure = "The connection was lost while the model was downloading, twice in a row";
  card.download->progress.reset();
  card.view.refresh();
  card.grab("after-failure");
  EXPECT_GT(resized, 0);
  EXPECT_NE(card.window->fittingSize().height(), before);
}

// ---------------------------------------------------------------------------------------------
// What a screen reader hears of the card.

// The title, the subtitle and the running download's amount and percent are all read out.
TEST(DownloadCardView, AScreenReaderHearsTheAmountAndPercent) {
  DrawnCard card(speechAt(0.42));
  card.grab("speech-42-read");
  const QStringList texts = accessibleTexts(card.window->panel());
  for (const char* name : {"title", "subtitle", "amount", "percent"}) {
    const QString shown = card.item(name).property("text").toString();
    ASSERT_FALSE(shown.isEmpty()) << name;
    EXPECT_TRUE(texts.contains(shown)) << name << " \"" << shown.toStdString() << "\" is not read out; read: "
                                       << texts.join(" | ").toStdString();
  }
}

}  // namespace
}  // namespace parlune::testing
