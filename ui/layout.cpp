/*
 * Computes control rectangles from the client size alone, returning a list that the caller applies
 * by control id.
 */
#include "ui/layout.h"

#include <algorithm>

#include "window/control_ids.h"

namespace varnotel {

const std::vector<TopRowSlot> kTopRowSlots = {
    {IDC_LABEL_A, 78, 34, 20},  {IDC_PATH_A, -1, 33, 20},         {IDC_PICK_A, 50, 31, 24},
    {IDC_SWAP, 60, 35, 15},     {IDC_LABEL_B, 84, 34, 20},        {IDC_PATH_B, -1, 33, 20},
    {IDC_PICK_B, 50, 31, 24},   {IDC_MORE_BACKUPS, 48, 33, 22},    {IDC_FULL_CHECKSUMS, 100, 35, 20},
    {IDC_EXCLUDE, 58, 33, 22},
    {IDC_GO, 80, 30, 55},
};

std::vector<ControlRect> LayoutControls(int width, int height, int u) {
  std::vector<ControlRect> rects;
  const int top = 12 * u;
  // The log box ends near this height and the results begin at it: half of a window below 602
  // pixels, otherwise 300.
  const int split = height < 602 ? height / 2 : 300;
  int row_width = width;
  if (split > top - 4) {
    const int body = width - 2 * u;
    rects.push_back({IDC_LOG, u, top, body, split - top - 4});
    // The count of the list stands above it.
    const int count_height = 2 * u + 4;
    rects.push_back({IDC_RESULT_COUNT, u, split, body, count_height});
    rects.push_back({IDC_RESULTS, u, split + count_height + 2, body, height - split - count_height - 2 - u - 30});
    rects.push_back({IDC_COPY_SELECTED, u, height - u - 26, 150, 30});
    rects.push_back({IDC_COPY_ALL, 180, height - u - 26, 150, 30});
    // The copy's counter ends short of the size grip in the corner.
    rects.push_back({IDC_COPY_STATUS, 342, height - u - 26, std::max(0, width - u - 24 - 342), 30});
    rects.push_back({IDC_CLEAR_DB, body - 150, 55, 60, 30});
    row_width = body;
  }
  // The two path slots share what the 608 fixed pixels leave. With width 800 and u = 8 the row is
  // 784 wide, so each gets (784 - 608) / 2 = 88. Only a negative share is replaced, by 10.
  int flexible = (row_width - kFixedTopRowWidth) / 2;
  if (flexible < 0) flexible = 10;
  int x = u;
  for (const TopRowSlot& slot : kTopRowSlots) {
    const int s = slot.width < 0 ? flexible : slot.width;
    rects.push_back({slot.id, x, slot.y, s - 2, slot.height});
    x += s;
  }
  return rects;
}

}  // namespace varnotel
