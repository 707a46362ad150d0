/*
 * Hosts the download card's QML view in a FloatingPanel, passing the presenter in as the `card`
 * property. It keeps the panel's input region matched to the scene rectangle of the item named
 * "card", redrawing it whenever that item moves, resizes or changes visibility, or when the parent
 * that shakes it moves. Frame, opacity, fades and ordering are forwarded to the FloatingPanel.
 */
#include "Parlune/HUD/DownloadCardWindow.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QRegion>

#include <chrono>
#include <cmath>

#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"

namespace parlune {

DownloadCardWindow::DownloadCardWindow(DownloadCardPresenter& view, QQmlEngine* engine)
    : panel_(std::make_unique<FloatingPanel>(engine)) {
  panel_->setTitle("Parlune");
  panel_->setResizeMode(QQuickView::SizeRootObjectToView);
  // The initial properties are set before `setSource`, so the root item has `card` from the moment
  // it is created.
  panel_->setInitialProperties({{"card", QVariant::fromValue<QObject*>(&view)}});
  panel_->setSource(QUrl("qrc:/Parlune/HUD/DownloadCardView.qml"));
  // When the view fails to load, the first error is logged and the panel takes no clicks. `card_`
  // stays null, and `fittingSize()` returns a default size.
  if (!panel_->rootObject()) {
    Logger("HUD").error("Download card view failed to load: " +
                        (panel_->errors().isEmpty() ? std::string("no root item")
                                                    : panel_->errors().first().toString().toStdString()));
    panel_->setInputRegion(QRegion());
    return;
  }
  // The lookup is by objectName. Without such an item, `updateInputRegion()` treats the card as
  // drawing nothing.
  card_ = panel_->rootObject()->findChild<QQuickItem*>("card");
  if (card_) {
    for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                        &QQuickItem::heightChanged, &QQuickItem::visibleChanged})
      connect(card_, signal, this, &DownloadCardWindow::updateInputRegion);
    // The shake moves the card's parent.
    if (auto* shaker = card_->parentItem()) connect(shaker, &QQuickItem::xChanged, this, &DownloadCardWindow::updateInputRegion);
  }
  // Sets the region once for the state right after loading, before any of the signals fire.
  updateInputRegion();
}

DownloadCardWindow::~DownloadCardWindow() = default;

QQuickItem* DownloadCardWindow::root() const { return panel_->rootObject(); }

// Clicks land only where the card is drawn; with nothing drawn they all go through.
void DownloadCardWindow::updateInputRegion() {
  // `card_` is a QPointer, so an item that has been destroyed also counts as nothing drawn.
  if (!card_ || !card_->isVisible()) {
    panel_->setInputRegion(QRegion());
    return;
  }
  // Maps the card's own rectangle into window coordinates; `toAlignedRect()` then rounds it
  // outward to whole pixels.
  const QRectF area = card_->mapRectToScene(QRectF(0, 0, card_->width(), card_->height()));
  panel_->setInputRegion(QRegion(area.toAlignedRect()));
}

bool DownloadCardWindow::isVisible() const { return panel_->isVisible(); }

QSizeF DownloadCardWindow::fittingSize() const {
  auto* item = root();
  // Without a loaded view there is no implicit size to report.
  if (!item) return {};
  return {item->implicitWidth(), item->implicitHeight()};
}

void DownloadCardWindow::setFrame(const QRectF& frame) { panel_->setGeometry(frame.toAlignedRect()); }

void DownloadCardWindow::setAlpha(double alpha) { panel_->setViewOpacity(alpha); }

void DownloadCardWindow::animateAlpha(double alpha, Scheduler::Duration duration) {
  // The fade runs on the view's opacity, in whole milliseconds.
  panel_->fadeViewOpacity(alpha, std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

void DownloadCardWindow::orderFront() { panel_->orderFront(); }

void DownloadCardWindow::orderOut() { panel_->hide(); }

}  // namespace parlune
