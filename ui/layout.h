// Where the dialog's controls go for a client size: a pure function, so
// the arithmetic can be checked without a window.
#pragma once

#include <vector>

namespace varnotel {

struct ControlRect {
  int id;
  int x;
  int y;
  int width;
  int height;
};

// The top row's slots: control, slot width (-1: shares what the fixed slots
// leave), y and height, in pixels.
struct TopRowSlot {
  int id;
  int width;
  int y;
  int height;
};
extern const std::vector<TopRowSlot> kTopRowSlots;
inline constexpr int kFixedTopRowWidth = 608;
// The width each path field has at least, where the window can give it.
inline constexpr int kUsefulPathWidth = 88;

// The rectangles for a client area of width x height pixels with horizontal
// dialog base unit u. When the height leaves no room below the top row, the
// log box, the results list and the lower buttons get no rectangle (they
// keep their places).
std::vector<ControlRect> LayoutControls(int width, int height, int u);

}  // namespace varnotel
