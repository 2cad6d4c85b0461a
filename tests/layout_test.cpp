/*
 * Checks the rectangles LayoutControls returns for a given client width, height and base unit
 * against literal pixel values. Each test indexes the returned list by control id, then compares
 * whole rectangles or single edges.
 */
#include "ui/layout.h"

#include <gtest/gtest.h>

#include <map>

#include "window/control_ids.h"

namespace varnotel {
namespace {

// A repeated id keeps its last rectangle. Looking up an absent id with [] inserts a default
// ControlRect, so absence has to be tested with count().
std::map<int, ControlRect> ById(const std::vector<ControlRect>& rects) {
  std::map<int, ControlRect> map;
  for (const ControlRect& r : rects) map[r.id] = r;
  return map;
}

void ExpectRect(const ControlRect& r, int x, int y, int w, int h) {
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  EXPECT_EQ(r.width, w);
  EXPECT_EQ(r.height, h);
}

TEST(Layout, WorkedExampleAtBaseUnitEight) {
  auto r = ById(LayoutControls(1000, 500, 8));
  // The body stacks down from here: 96 + 150 + a gap of 4 gives 250, half the height, where the
  // count starts.
  ExpectRect(r[IDC_LOG], 8, 96, 984, 150);
  ExpectRect(r[IDC_RESULT_COUNT], 8, 250, 984, 20);
  ExpectRect(r[IDC_RESULTS], 8, 272, 984, 190);
  ExpectRect(r[IDC_COPY_SELECTED], 8, 466, 150, 30);
  ExpectRect(r[IDC_COPY_ALL], 180, 466, 150, 30);
  ExpectRect(r[IDC_COPY_STATUS], 342, 466, 626, 30);  // short of the size grip
  ExpectRect(r[IDC_CLEAR_DB], 834, 55, 60, 30);
  ExpectRect(r[IDC_PATH_A], 86, 33, 186, 20);
  ExpectRect(r[IDC_MORE_BACKUPS], 706, 33, 46, 22);  // beside Directory B's Pick...
  ExpectRect(r[IDC_EXCLUDE], 854, 33, 56, 22);  // beside Full Checksums, before GO
  EXPECT_EQ(r[IDC_GO].x + r[IDC_GO].width, 990);
  EXPECT_EQ(r[IDC_PATH_B].width, 186);
}

// The split is where the list's count starts; the list follows it.
TEST(Layout, TallWindowsSplitAtThreeHundred) {
  EXPECT_EQ(ById(LayoutControls(1000, 602, 8))[IDC_RESULT_COUNT].y, 300);
  // Halving 601 in integers gives 300, the same as the cap that holds 602 / 2 = 301 down.
  EXPECT_EQ(ById(LayoutControls(1000, 601, 8))[IDC_RESULT_COUNT].y, 300);
  EXPECT_EQ(ById(LayoutControls(1000, 598, 8))[IDC_RESULT_COUNT].y, 299);
  EXPECT_EQ(ById(LayoutControls(1000, 598, 8))[IDC_RESULTS].y, 321);
}

TEST(Layout, MinimisedLeavesTheBodyAndSqueezesThePaths) {
  auto r = ById(LayoutControls(0, 0, 8));
  EXPECT_EQ(r.count(IDC_LOG), 0u);
  EXPECT_EQ(r.count(IDC_RESULTS), 0u);
  EXPECT_EQ(r[IDC_PATH_A].width, 8);
  EXPECT_EQ(r[IDC_PATH_B].width, 8);
}

}  // namespace
}  // namespace varnotel
