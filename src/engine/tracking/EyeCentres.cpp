/*
 * Computes two eye centres as means of landmark points. When both index lists are valid for the
 * shape, it averages the listed points. Otherwise it falls back to the eye contour spans of the
 * fixed landmark layout, but only if the shape has at least that layout's number of landmarks. It
 * returns false when neither source applies.
 */
#include "engine/tracking/EyeCentres.h"

#include <cstddef>

#include "engine/common/EngineHelpers.h"
#include "engine/tracking/LandmarkLayout.h"

namespace zeq {

namespace {

cv::Point_<float> listedMean(const float* s, const cv::Mat_<int>& indices) {
  float sx = 0.f, sy = 0.f;
  for (int r = 0; r < indices.rows; ++r) {
    const int i = indices(r, 0);
    sx += s[2 * i];
    sy += s[2 * i + 1];
  }
  const float n = static_cast<float>(indices.rows);
  return cv::Point_<float>(sx / n, sy / n);
}

cv::Point_<float> contourMean(const float* s, layout::Span eye) {
  float sx = 0.f, sy = 0.f;
  for (int i = eye.first; i < eye.end(); ++i) {
    sx += s[2 * i];
    sy += s[2 * i + 1];
  }
  const float n = static_cast<float>(eye.count);
  return cv::Point_<float>(sx / n, sy / n);
}

}  // namespace

bool eyeCentres(const cv::Mat_<float>& shape, const cv::Mat_<int>& firstIndices, const cv::Mat_<int>& secondIndices,
                cv::Point_<float>& first, cv::Point_<float>& second) {
  // The point arithmetic below reads through a raw pointer, so it needs contiguous values.
  const cv::Mat_<float> s = shape.isContinuous() ? shape : shape.clone();
  const int n = static_cast<int>(s.total() / 2);
  if (detail::validIndexList(firstIndices, n) && detail::validIndexList(secondIndices, n)) {
    first = listedMean(s.ptr<float>(), firstIndices);
    second = listedMean(s.ptr<float>(), secondIndices);
    return true;
  }
  // The layout spans index fixed landmarks, so a shape with fewer points cannot use them.
  if (n < layout::kLandmarks) return false;
  first = contourMean(s.ptr<float>(), layout::kFirstEye);
  second = contourMean(s.ptr<float>(), layout::kSecondEye);
  return true;
}

}  // namespace zeq
