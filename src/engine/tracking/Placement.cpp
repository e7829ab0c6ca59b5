/*
 * Places the reference shape in a face box by its eye centres. The shape is scaled so the centres
 * lie 0.4 box widths apart. It is then shifted so their midpoint lands at (x + 0.5 w, y + 0.2 h).
 * For example, centres at (10, 0) and (30, 0) in a box with x = 0 and w = 100 give s = 2 and tx =
 * 50 - 40 = 10. The short overload passes empty index tables to the full one.
 */
#include "engine/tracking/Placement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/tracking/EyeCentres.h"
#include "engine/tracking/LandmarkLayout.h"

namespace {

constexpr int kPlacedLandmarks = zeq::layout::kLandmarks;

}  // namespace

namespace zeq {

bool placeByEyes(const cv::Mat_<float>& reference, const cv::Mat_<int>& firstEyeIndices,
                 const cv::Mat_<int>& secondEyeIndices, int x, int y, int width, int height,
                 cv::Mat_<float>& placed) {
  // The raw pointer walk below needs one contiguous block of total() floats.
  const cv::Mat_<float> ref = reference.isContinuous() ? reference : reference.clone();
  cv::Point_<float> eyeA, eyeB;
  if (ref.empty() || !eyeCentres(ref, firstEyeIndices, secondEyeIndices, eyeA, eyeB)) return false;
  const float* r = ref.ptr<float>();

  const float leftX = x + 0.3f * width;
  const float rightX = x + 0.7f * width;
  const float eyeY = y + 0.2f * height;

  const double targetDx = static_cast<double>(rightX) - leftX;
  const double targetDist = std::sqrt(targetDx * targetDx);
  const double refDx = static_cast<double>(eyeB.x) - eyeA.x;
  const double refDy = static_cast<double>(eyeB.y) - eyeA.y;
  const double refDist = std::sqrt(refDx * refDx + refDy * refDy);
  const float s = static_cast<float>(targetDist / refDist);
  // A zero refDist makes the quotient infinite or NaN, so the check can follow the division.
  if (!(refDist > 0.0) || !std::isfinite(s)) return false;

  // A fresh matrix keeps `placed` apart from `reference`, and `placed` is written only on success.
  cv::Mat_<float> out(ref.rows, ref.cols);
  const std::size_t total = ref.total();
  float* o = out.ptr<float>();
  for (std::size_t i = 0; i < total; ++i) o[i] = r[i] * s;

  const float tx = (leftX + rightX) * 0.5f - (eyeA.x * s + eyeB.x * s) * 0.5f;
  const float ty = (eyeY + eyeY) * 0.5f - (eyeA.y * s + eyeB.y * s) * 0.5f;
  // Rows past the 66 landmarks are scaled but not shifted.
  const int shifted = std::min(static_cast<int>(total / 2), kPlacedLandmarks);
  for (int k = 0; k < shifted; ++k) {
    o[2 * k] += tx;
    o[2 * k + 1] += ty;
  }
  placed = out;
  return true;
}

bool placeByEyes(const cv::Mat_<float>& reference, int x, int y, int width, int height, cv::Mat_<float>& placed) {
  return placeByEyes(reference, cv::Mat_<int>(), cv::Mat_<int>(), x, y, width, height, placed);
}

}  // namespace zeq
