#pragma once
// Host frames in the pixel layouts Unity hands out, turned straight into the
// grey image the tracker reads: no colour copy, no colour flip.

#include <cstddef>

#include <opencv2/core.hpp>

namespace zeq {
namespace plugin {

// Pixel formats of ZEQ_UnityTrackerUpdateImage.
enum PixelFormat { kRGBA32 = 0, kBGRA32 = 1, kARGB32 = 2, kRGB24 = 3, kBGR24 = 4, kGrey8 = 5 };

// A caller's frame as it lies in memory: `rowBytes` between row starts, rows
// stored bottom-up when `bottomUp` is set. The stored picture is turned upright
// by `quarterTurns` x 90 degrees clockwise (0..3) and then, when `mirror` is
// set, mirrored left to right; the tracker sees only the upright picture.
struct FrameView {
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t rowBytes = 0;
  int format = kRGBA32;
  bool bottomUp = false;
  int quarterTurns = 0;
  bool mirror = false;
};

// The frame's settings from the flags of ZEQ_UnityTrackerUpdateImage.
void applyImageFlags(int flags, FrameView& frame);

// Size of the upright picture: the stored one with its sides swapped by a
// quarter or three-quarter turn.
cv::Size uprightSize(const FrameView& frame);

// The stored picture's rectangle (top-down rows) whose pixels make up `upright`,
// a rectangle of the upright picture already inside it.
cv::Rect storedRect(const FrameView& frame, const cv::Rect& upright);

// Bytes per pixel of a format; 0 for an unknown one.
int bytesPerPixel(int format);

// The format is known and every row fits its stride (sides already checked).
bool validLayout(const FrameView& frame);

// Writes the grey value of every pixel inside `region` (coordinates of the
// upright picture, clipped to it) into `grey`, which is (re)created at the
// upright size; pixels outside the region keep whatever `grey` held, so a
// reused buffer costs only the region, turned or not. Grey values equal
// OpenCV's RGB-to-grey conversion of the same colours, whatever the layout.
// `scratch` holds the region as stored before it is flipped or turned into place.
void convertToGrey(const FrameView& frame, const cv::Rect& region, cv::Mat& grey, cv::Mat& scratch);

}  // namespace plugin
}  // namespace zeq
