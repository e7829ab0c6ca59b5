#pragma once
#include <opencv2/core.hpp>

namespace zeq {

// Where a face box puts the reference shape when tracking starts: its two eye
// centres (eyeCentres, with the model's eye index tables when given) go to
// (x + 0.3 w, y + 0.2 h) and (x + 0.7 w, y + 0.2 h); the shape is scaled and
// shifted, never turned, and only its first 66 landmarks are shifted. The
// engine is placed with it, and the trainer starts its photos with it, so both
// see the same first frame. False (placed untouched) when the reference has no
// eye centres or they coincide.
bool placeByEyes(const cv::Mat_<float>& reference, const cv::Mat_<int>& firstEyeIndices,
                 const cv::Mat_<int>& secondEyeIndices, int x, int y, int width, int height,
                 cv::Mat_<float>& placed);
// The same by the two eye contours of the 66-landmark layout.
bool placeByEyes(const cv::Mat_<float>& reference, int x, int y, int width, int height, cv::Mat_<float>& placed);

}  // namespace zeq
