#pragma once

namespace zeq {

// Largest image side anything accepts: far beyond any camera, small enough that
// width * height * 4 cannot overflow an int.
constexpr int kMaxImageSide = 16384;

}  // namespace zeq
