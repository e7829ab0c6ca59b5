#include "plugin/FrameConversion.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "plugin/UnityPluginInterface.h"

namespace zeq {
namespace plugin {

int bytesPerPixel(int format) {
  switch (format) {
    case kRGBA32:
    case kBGRA32:
    case kARGB32:
      return 4;
    case kRGB24:
    case kBGR24:
      return 3;
    case kGrey8:
      return 1;
    default:
      return 0;
  }
}

bool validLayout(const FrameView& frame) {
  const int bpp = bytesPerPixel(frame.format);
  if (bpp == 0 || frame.width < 1 || frame.height < 1) return false;
  return frame.rowBytes >= static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(bpp);
}

void applyImageFlags(int flags, FrameView& frame) {
  frame.bottomUp = (flags & ZEQ_IMAGE_BOTTOM_UP) != 0;
  frame.quarterTurns = (flags & ZEQ_IMAGE_ROTATE_MASK) / ZEQ_IMAGE_ROTATE_90;
  frame.mirror = (flags & ZEQ_IMAGE_MIRROR) != 0;
}

cv::Size uprightSize(const FrameView& frame) {
  return frame.quarterTurns % 2 == 0 ? cv::Size(frame.width, frame.height) : cv::Size(frame.height, frame.width);
}

namespace {

// The stored pixel (top-down rows) that lands on upright pixel (u, v).
cv::Point storedPixel(const FrameView& frame, int u, int v) {
  if (frame.mirror) u = uprightSize(frame).width - 1 - u;
  switch (frame.quarterTurns & 3) {
    case 1:
      return {v, frame.height - 1 - u};
    case 2:
      return {frame.width - 1 - u, frame.height - 1 - v};
    case 3:
      return {frame.width - 1 - v, u};
    default:
      return {u, v};
  }
}

}  // namespace

cv::Rect storedRect(const FrameView& frame, const cv::Rect& upright) {
  if (upright.empty()) return {};
  // The turns and the mirror map rectangles onto rectangles: two opposite
  // corners fix the whole of it.
  const cv::Point a = storedPixel(frame, upright.x, upright.y);
  const cv::Point b = storedPixel(frame, upright.x + upright.width - 1, upright.y + upright.height - 1);
  return cv::Rect(cv::Point(std::min(a.x, b.x), std::min(a.y, b.y)),
                  cv::Point(std::max(a.x, b.x) + 1, std::max(a.y, b.y) + 1));
}

namespace {

// OpenCV's fixed-point weights for 8-bit RGB to grey (14 fractional bits), so
// the one pixel converted by hand matches its vector code exactly.
unsigned char greyOf(int r, int g, int b) {
  return static_cast<unsigned char>((r * 4899 + g * 9617 + b * 1868 + (1 << 13)) >> 14);
}

// ARGB has no OpenCV code. Seen one byte late, a row reads as RGBA for all but
// its last pixel (whose alpha would lie past the row), which is done by hand.
void argbToGrey(const cv::Mat& argb, cv::Mat& out) {
  const int w = argb.cols;
  for (int y = 0; y < argb.rows; ++y) {
    const unsigned char* row = argb.ptr<unsigned char>(y);
    unsigned char* dst = out.ptr<unsigned char>(y);
    if (w > 1) {
      const cv::Mat shifted(1, w - 1, CV_8UC4, const_cast<unsigned char*>(row + 1));
      cv::Mat target(1, w - 1, CV_8UC1, dst);
      cv::cvtColor(shifted, target, cv::COLOR_RGBA2GRAY);
    }
    const unsigned char* last = row + 4 * (w - 1);
    dst[w - 1] = greyOf(last[1], last[2], last[3]);
  }
}

// Converts a block of stored rows (already in the buffer's own order) into
// `out`, which has the block's size.
void convertBlock(const cv::Mat& stored, int format, cv::Mat& out) {
  switch (format) {
    case kRGBA32:
      cv::cvtColor(stored, out, cv::COLOR_RGBA2GRAY);
      break;
    case kBGRA32:
      cv::cvtColor(stored, out, cv::COLOR_BGRA2GRAY);
      break;
    case kARGB32:
      argbToGrey(stored, out);
      break;
    case kRGB24:
      cv::cvtColor(stored, out, cv::COLOR_RGB2GRAY);
      break;
    case kBGR24:
      cv::cvtColor(stored, out, cv::COLOR_BGR2GRAY);
      break;
    default:
      stored.copyTo(out);
      break;
  }
}

int matType(int format) {
  const int bpp = bytesPerPixel(format);
  return bpp == 4 ? CV_8UC4 : bpp == 3 ? CV_8UC3 : CV_8UC1;
}

}  // namespace

void convertToGrey(const FrameView& frame, const cv::Rect& region, cv::Mat& grey, cv::Mat& scratch) {
  const cv::Size size = uprightSize(frame);
  grey.create(size, CV_8UC1);
  const cv::Rect r = region & cv::Rect(cv::Point(), size);
  if (r.empty()) return;
  const cv::Mat whole(frame.height, frame.width, matType(frame.format), const_cast<unsigned char*>(frame.pixels),
                      frame.rowBytes);
  cv::Mat target = grey(r);
  if (frame.quarterTurns == 0 && !frame.mirror) {
    if (!frame.bottomUp) {
      convertBlock(whole(r), frame.format, target);
      return;
    }
    // Top-down rows r.y .. r.y + h - 1 are stored at rows height - r.y - h .. height - r.y - 1:
    // convert them in stored order, then flip only the grey block into place.
    const cv::Rect stored(r.x, frame.height - r.y - r.height, r.width, r.height);
    scratch.create(r.height, r.width, CV_8UC1);
    convertBlock(whole(stored), frame.format, scratch);
    cv::flip(scratch, target, 0);
    return;
  }
  // Turned or mirrored: only the stored block behind the region is converted,
  // then put upright; the colour conversion never sees more pixels than an
  // unturned frame would.
  const cv::Rect source = storedRect(frame, r);
  const cv::Rect rows = frame.bottomUp ? cv::Rect(source.x, frame.height - source.y - source.height, source.width,
                                                  source.height)
                                       : source;
  scratch.create(source.height, source.width, CV_8UC1);
  convertBlock(whole(rows), frame.format, scratch);
  if (frame.bottomUp) cv::flip(scratch, scratch, 0);
  switch (frame.quarterTurns & 3) {
    case 1:
      cv::rotate(scratch, target, cv::ROTATE_90_CLOCKWISE);
      break;
    case 2:
      cv::rotate(scratch, target, cv::ROTATE_180);
      break;
    case 3:
      cv::rotate(scratch, target, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      scratch.copyTo(target);
      break;
  }
  if (frame.mirror) cv::flip(target, target, 1);
}

}  // namespace plugin
}  // namespace zeq
