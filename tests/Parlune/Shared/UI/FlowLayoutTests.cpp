/*
 * Checks how FlowLayout packs subview sizes into rows for a given width and spacing, and what
 * overall size it reports. Each expected Row lists its subview indices, its width with spacing
 * only between neighbours, and the height of its tallest subview. A subview wider than the width
 * gets a row to itself, and a missing width puts everything on one row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Parlune/Shared/UI/FlowLayout.hpp"

namespace parlune {
namespace {

using Row = FlowLayout::Row;

TEST(FlowLayout, Rows) {
  struct Case {
    const char* name;
    std::vector<QSizeF> sizes;
    std::optional<qreal> width;
    std::vector<Row> rows;
  };
  // All cases share a spacing of 6. For example, 40 + 6 + 54 = 100 exactly fills a width of 100,
  // while 40 + 6 + 55 = 101 pushes the second subview onto a new row.
  const qreal spacing = 6;
  const Case cases[] = {
      {"no subviews", {}, 100, {}},
      {"one row that exactly fills the width", {{40, 20}, {54, 24}}, 100, {{{0, 1}, 100, 24}}},
      {"one past the width wraps", {{40, 20}, {55, 24}}, 100, {{{0}, 40, 20}, {{1}, 55, 24}}},
      {"a subview wider than the width sits alone",
       {{30, 20}, {150, 22}, {30, 20}},
       100,
       {{{0}, 30, 20}, {{1}, 150, 22}, {{2}, 30, 20}}},
      {"wider than the width as the first subview", {{150, 22}, {30, 20}}, 100, {{{0}, 150, 22}, {{1}, 30, 20}}},
      {"spacing only between neighbours",
       {{30, 10}, {30, 12}, {30, 14}, {30, 10}},
       102,
       {{{0, 1, 2}, 30 + 6 + 30 + 6 + 30, 14}, {{3}, 30, 10}}},
      {"no width: one row", {{300, 10}, {400, 12}}, std::nullopt, {{{0, 1}, 706, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowLayout::rows(c.sizes, c.width, spacing), c.rows);
  }
}

TEST(FlowLayout, SizeThatFits) {
  const std::vector<QSizeF> chips{{40, 20}, {55, 24}, {30, 18}};
  EXPECT_EQ(FlowLayout::sizeThatFits({}, 100, 6), QSizeF(100, 0)) << "the proposed width, no height";
  EXPECT_EQ(FlowLayout::sizeThatFits({}, std::nullopt, 6), QSizeF(0, 0));
  // With a width of 100 the chips form two rows of heights 20 and 24, joined by one spacing to
  // give 50. The reported width stays the proposed 100 rather than the widest row.
  EXPECT_EQ(FlowLayout::sizeThatFits(chips, 100, 6), QSizeF(100, 20 + 6 + 24)) << "rows 40 and 55+6+30";
  // Without a width the three chips share one row 40 + 55 + 30 + 2 × 6 = 137 wide, as tall as the
  // tallest chip, 24.
  EXPECT_EQ(FlowLayout::sizeThatFits(chips, std::nullopt, 6), QSizeF(40 + 55 + 30 + 2 * 6, 24));
}

}  // namespace
}  // namespace parlune
