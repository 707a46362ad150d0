#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>

#include <filesystem>
#include <string>

class QQuickItem;
class QQuickWindow;

// Pictures of Qt Quick windows for the view tests, which run offscreen with the software
// renderer: grab what a window drew, keep it for a look after the run, and read its pixels.
namespace parlune::testing {

// Shows `window` (offscreen nothing appears), lets it render and returns its picture at device
// pixels. Fails the current test and returns a null image when no frame comes.
QImage grabWindow(QQuickWindow& window);

// Keeps `image` as <build folder>/test-output/<name>.png; returns the path.
std::filesystem::path keepImage(const QImage& image, const std::string& name);

// The items under `root` (itself included) named `objectName`, in the order they are drawn;
// unlike findChildren this also finds the items that a Repeater made.
QList<QQuickItem*> findItems(QQuickItem& root, const QString& objectName);

// Where `item` lies in its window's picture, in device pixels.
QRect pixelRect(const QQuickItem& item);

// Every channel, alpha included, within `tolerance`.
bool near(const QColor& a, const QColor& b, int tolerance = 8);
// `colour` composed over an opaque `background`: what the window shows of a translucent colour.
QColor over(const QColor& colour, const QColor& background);
// Whether `pixel` is `ink` drawn over `background` at some coverage, as antialiased edges are.
bool isBlend(const QColor& pixel, const QColor& ink, const QColor& background, int tolerance = 8);

// The pixels of `area` near `colour`, and those that are not.
int countNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 8);
int countNotNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 8);
// The pixels of `area` that are neither `background` nor a blend of `ink` over it.
int countForeign(const QImage& image, const QRect& area, const QColor& ink, const QColor& background,
                 int tolerance = 8);

}  // namespace parlune::testing
