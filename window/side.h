// The two sides of a search: Directory A (the data) and Directory B (the
// backup).
#pragma once

#include <array>
#include <cstddef>

namespace varnotel {

enum class Side { kA = 0, kB = 1 };

inline constexpr std::array<Side, 2> kBothSides{Side::kA, Side::kB};

// 0 for A, 1 for B: the side's place in per-side arrays.
inline constexpr size_t SideIndex(Side side) { return side == Side::kA ? 0 : 1; }
inline constexpr Side OtherSide(Side side) { return side == Side::kA ? Side::kB : Side::kA; }
inline constexpr char SideLetter(Side side) { return side == Side::kA ? 'A' : 'B'; }

}  // namespace varnotel
