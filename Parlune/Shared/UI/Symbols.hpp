#pragma once

#include <string_view>
#include <vector>

class QColor;
class QImage;
class QPainter;
class QRectF;

// The symbols of the views and the tray, drawn in code in one colour each, so the application
// ships no icon files and every symbol follows the theme's colours. Names are the symbol names
// the views use ("mic.fill", "checkmark.circle"); each drawing is made on a 16-unit grid and
// scaled to its frame.
namespace parlune::symbols {

// Every name the table draws, in alphabetical order.
const std::vector<std::string_view>& names();
bool exists(std::string_view name);

// Draws `name` in `ink` into the largest square centred in `frame`. Cut-out parts (the check in
// "checkmark.circle.fill") show what is beneath. An unknown name draws nothing and answers false.
bool draw(QPainter& painter, const QRectF& frame, std::string_view name, const QColor& ink);

// The symbol alone on a transparent image of `size` × `size` pixels; transparent for an unknown
// name.
QImage image(std::string_view name, int size, const QColor& ink);

}  // namespace parlune::symbols
